#ifndef TEST_SUPPORT_FAKE_LOCAL_SERVICE_H
#define TEST_SUPPORT_FAKE_LOCAL_SERVICE_H

#include <cstdint>
#include <string>

#include "test_support/wait_limits.h"

// The local service's side of the link: a plain TCP listener on 127.0.0.1
// that accepts one connection and reads and writes raw bytes, so tests can
// send well-formed and broken frames alike.
class FakeLocalService {
public:
    struct Frame {
        uint8_t version = 0;
        uint8_t type = 0;
        std::string payload;
    };

    FakeLocalService();
    ~FakeLocalService();
    FakeLocalService(const FakeLocalService&) = delete;
    FakeLocalService& operator=(const FakeLocalService&) = delete;

    unsigned short port() const { return port_; }
    // Waits up to timeout_ms (scaled for the build, as every time here) for
    // the link to connect; a previous link is closed.
    bool accept_link(int timeout_ms = MUST_HAPPEN_MS);
    // The next whole frame; false when none came within timeout_ms or the link closed.
    bool read_frame(Frame& frame, int timeout_ms = MUST_HAPPEN_MS);
    // True when the peer closes the link within timeout_ms.
    bool wait_closed(int timeout_ms = MUST_HAPPEN_MS);
    bool send_raw(const std::string& bytes);
    void close_link();
    void close_listener();

    // One frame as the link expects it: magic "QX", version, type, length.
    static std::string frame(uint8_t type, const std::string& payload, uint8_t version = 1);

private:
    bool read_exact(char* data, size_t size, int timeout_ms);

    int listener_;
    int link_;
    unsigned short port_;
};

// A JSON configuration file naming the service's port, in a fresh folder.
std::string write_service_config(const std::string& body);

#endif
