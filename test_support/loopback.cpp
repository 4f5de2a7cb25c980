#include "test_support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <random>
#include <string>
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

// Ports handed out come from below the range the system takes ports from
// for bind(0) and outgoing connections, so no other socket takes one between
// the test's choice and its bind; a lock file held for the life of the
// process keeps test processes running side by side from choosing the same.
const unsigned short LOWEST = 20000;
const char* const RESERVATIONS = "/tmp/tavrine-test-ports";

unsigned short first_ephemeral_port() {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    unsigned int first = 0;
    return range >> first && first > LOWEST + 1000u && first <= 65535u ? static_cast<unsigned short>(first)
                                                                       : static_cast<unsigned short>(32768);
}

// Takes the port's lock file: its descriptor, which holds the lock while
// open; -1 when another process holds it or anyone has the port bound for
// TCP or UDP.
int reserve(unsigned short port) {
    ::mkdir(RESERVATIONS, 01777);
    const std::string path = std::string(RESERVATIONS) + "/" + std::to_string(port);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        return -1;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    const int tcp = socket_on(port, false, SOCK_STREAM), udp = socket_on(port, false, SOCK_DGRAM);
    if (tcp >= 0) {
        ::close(tcp);
    }
    if (udp >= 0) {
        ::close(udp);
    }
    if (tcp < 0 || udp < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The first of `count` consecutive reserved ports; 0 when none were found.
unsigned short reserve_run(unsigned short count) {
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    const unsigned int span = first_ephemeral_port() - LOWEST;
    static std::mt19937 random(static_cast<unsigned int>(::getpid()) ^ std::random_device()());
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const unsigned short first =
            static_cast<unsigned short>(LOWEST + random() % (span > count ? span - count : 1));
        std::vector<int> held;
        for (int fd = 0; held.size() < count && fd >= 0;) {
            fd = reserve(static_cast<unsigned short>(first + held.size()));
            if (fd >= 0) {
                held.push_back(fd);
            }
        }
        if (held.size() == count) {
            return first;  // the locks stay for the rest of the process
        }
        for (int fd : held) {
            ::close(fd);
        }
    }
    return 0;
}

}  // namespace

unsigned short free_port() { return reserve_run(1); }

unsigned short free_ports(unsigned short count) { return reserve_run(count); }

unsigned short free_udp_port() { return reserve_run(1); }

int loopback_connect(unsigned short port) { return socket_on(port, true); }

bool port_accepts(unsigned short port) {
    const int fd = loopback_connect(port);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}
