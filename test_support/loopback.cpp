#include "test_support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace {

int socket_on(unsigned short port, bool do_connect, int type = SOCK_STREAM) {
    const int fd = ::socket(AF_INET, type, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const int result = do_connect ? ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address))
                                  : ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    if (result != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

unsigned short bound_port(int type) {
    const int fd = socket_on(0, false, type);
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

}  // namespace

unsigned short free_port() { return bound_port(SOCK_STREAM); }

unsigned short free_ports(unsigned short count) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const unsigned short first = free_port();
        if (first == 0 || first > 65535 - count) {
            continue;
        }
        std::vector<int> held;  // bound together, so no port of the run is counted twice
        for (unsigned short i = 0; i < count; ++i) {
            const int fd = socket_on(static_cast<unsigned short>(first + i), false);
            if (fd < 0) {
                break;
            }
            held.push_back(fd);
        }
        for (int fd : held) {
            ::close(fd);
        }
        if (held.size() == count) {
            return first;
        }
    }
    return 0;
}

unsigned short free_udp_port() { return bound_port(SOCK_DGRAM); }

int loopback_connect(unsigned short port) { return socket_on(port, true); }

bool port_accepts(unsigned short port) {
    const int fd = loopback_connect(port);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}
