/*
 * Acts as the local service's peer over loopback TCP. The constructor listens on a system-chosen
 * port, accept_link takes one connection at a time, and read_frame and send_raw move bytes on it.
 * Frames carry an 8-byte header: "QX", version, type and a big-endian 32-bit length. frame()
 * builds such a header and read_frame parses one. Every wait polls with the timeout scaled by
 * scaled_ms.
 */
#include "test_support/fake_local_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>

namespace {

// True only when poll reports the descriptor ready; a timeout or a poll error gives false.
bool wait_readable(int fd, int timeout_ms) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, scaled_ms(timeout_ms)) == 1;
}

}  // namespace

// Binding port 0 lets the system pick a free port, which getsockname reads back. If socket, bind,
// listen or getsockname fails, port_ stays 0.
FakeLocalService::FakeLocalService() : listener_(-1), link_(-1), port_(0) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::listen(listener_, 4) == 0 &&
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port_ = ntohs(address.sin_port);
    }
}

FakeLocalService::~FakeLocalService() {
    close_link();
    close_listener();
}

bool FakeLocalService::accept_link(int timeout_ms) {
    if (listener_ < 0 || !wait_readable(listener_, timeout_ms)) {
        return false;
    }
    // The old link is closed only once a new connection is pending, so a timeout keeps the
    // previous link.
    close_link();
    link_ = ::accept(listener_, nullptr, nullptr);
    if (link_ >= 0) {
        int on = 1;
        ::setsockopt(link_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    }
    return link_ >= 0;
}

// Loops because recv may return fewer bytes than asked. Each chunk gets its own full timeout, so
// the total wait can exceed timeout_ms. A return of 0 (peer closed) or an error fails.
bool FakeLocalService::read_exact(char* data, size_t size, int timeout_ms) {
    size_t done = 0;
    while (done < size) {
        if (!wait_readable(link_, timeout_ms)) {
            return false;
        }
        const ssize_t got = ::recv(link_, data + done, size - done, 0);
        if (got <= 0) {
            return false;
        }
        done += static_cast<size_t>(got);
    }
    return true;
}

// A bad magic fails, and the 8 header bytes already read are gone. Length bytes 00 00 01 02 give
// 258.
bool FakeLocalService::read_frame(Frame& frame, int timeout_ms) {
    unsigned char header[8];
    if (link_ < 0 || !read_exact(reinterpret_cast<char*>(header), sizeof(header), timeout_ms) ||
        header[0] != 'Q' || header[1] != 'X') {
        return false;
    }
    frame.version = header[2];
    frame.type = header[3];
    const uint32_t length = (uint32_t(header[4]) << 24) | (uint32_t(header[5]) << 16) |
                            (uint32_t(header[6]) << 8) | uint32_t(header[7]);
    frame.payload.assign(length, '\0');
    // The payload always waits MUST_HAPPEN_MS, so timeout_ms bounds only the wait for the header.
    return length == 0 || read_exact(&frame.payload[0], length, MUST_HAPPEN_MS);
}

// Discards any data the peer still sends. True only when recv sees end of stream or an error;
// false when no link exists or nothing arrives within timeout_ms.
bool FakeLocalService::wait_closed(int timeout_ms) {
    char byte;
    while (link_ >= 0 && wait_readable(link_, timeout_ms)) {
        if (::recv(link_, &byte, 1, 0) <= 0) {
            return true;
        }
    }
    return false;
}

// MSG_NOSIGNAL stops a send to a closed peer from raising SIGPIPE; a partial send counts as
// failure.
bool FakeLocalService::send_raw(const std::string& bytes) {
    return link_ >= 0 &&
           ::send(link_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

void FakeLocalService::close_link() {
    if (link_ >= 0) {
        ::close(link_);
        link_ = -1;
    }
}

void FakeLocalService::close_listener() {
    if (listener_ >= 0) {
        ::close(listener_);
        listener_ = -1;
    }
}

// The length is written big-endian, so a 258-byte payload gets 00 00 01 02.
std::string FakeLocalService::frame(uint8_t type, const std::string& payload, uint8_t version) {
    const uint32_t length = static_cast<uint32_t>(payload.size());
    std::string bytes = {'Q',
                         'X',
                         static_cast<char>(version),
                         static_cast<char>(type),
                         static_cast<char>(length >> 24),
                         static_cast<char>(length >> 16),
                         static_cast<char>(length >> 8),
                         static_cast<char>(length)};
    return bytes + payload;
}

// Each call makes a new folder through mkdtemp, and the counter numbers the file name. An empty
// string means the folder could not be made; a failed write is not reported.
std::string write_service_config(const std::string& body) {
    static std::atomic<int> counter{0};
    char folder[] = "/tmp/webnet_config_XXXXXX";
    if (::mkdtemp(folder) == nullptr) {
        return std::string();
    }
    const std::string path = std::string(folder) + "/config" + std::to_string(counter++) + ".json";
    std::ofstream(path) << body;
    return path;
}
