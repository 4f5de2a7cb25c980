#ifndef TEST_SUPPORT_TEST_CONTROLLER_H
#define TEST_SUPPORT_TEST_CONTROLLER_H

// A controller for tests: speaks the session protocol to a running session
// manager over raw TCP, WebSocket or ENet on 127.0.0.1. Messages are built and
// read byte by byte here, independently of the session manager's records.
//
// One TestController is one transport connection (for ENet, one channel of its
// own peer). It is driven by the test's thread; received messages are queued
// and taken by type, so replies and unrelated notices do not get mixed up.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "test_support/wait_limits.h"

using bytes_t = std::vector<unsigned char>;

// Big-endian field writers and readers for building and checking bodies.
void put_u8(bytes_t& out, uint8_t value);
void put_u16(bytes_t& out, uint16_t value);
void put_u32(bytes_t& out, uint32_t value);
void put_u64(bytes_t& out, uint64_t value);
uint32_t get_u32(const bytes_t& in, size_t offset);
uint64_t get_u64(const bytes_t& in, size_t offset);

class TestController {
public:
    enum class transport_t { raw_tcp, websocket, enet };

    struct message_t {
        uint8_t type = 0;
        bytes_t body;
    };

    // Connects to the session manager's listener for that transport; null
    // when the connection cannot be made within the time. Every time given
    // here is scaled for the build (wait_limits.h). For ENet, the
    // messages go on channel `enet_channel` of a fresh peer.
    static std::unique_ptr<TestController> connect(transport_t transport, unsigned short port,
                                                   int timeout_ms = MUST_HAPPEN_MS, uint8_t enet_channel = 0);
    // A raw-TCP connection to an IPv4 address; null when it cannot be made.
    static std::unique_ptr<TestController> connect_raw_tcp(const std::string& host, unsigned short port);
    virtual ~TestController() = default;

    // One message: the type byte, then the body.
    bool send(uint8_t type, const bytes_t& body);
    // The exact bytes of one message, type byte included (may be empty).
    virtual bool send_raw(const bytes_t& message) = 0;
    // A WebSocket text message (other transports send it as usual).
    virtual bool send_text(const bytes_t& message) { return send_raw(message); }

    // Waits for the next message of that type; earlier messages of other
    // types stay queued.
    bool wait_message(uint8_t type, message_t& out, int timeout_ms = MUST_HAPPEN_MS);
    bool wait_message(uint8_t type, bytes_t& body, int timeout_ms = MUST_HAPPEN_MS);
    // True when no message of that type arrives within the time.
    bool no_message(uint8_t type, int timeout_ms = 200);
    // True once the host has closed the connection (ENet: the peer).
    bool wait_closed(int timeout_ms = MUST_HAPPEN_MS);
    // How the last received message arrived: binary (WebSocket), reliable (ENet).
    virtual bool last_was_binary_or_reliable() const { return true; }

    // The handshake. Each returns false when no reply came in time.
    // exchange_key: the reply's key; the first exchange makes the pending key
    // reply ^ controller_key, as the host does.
    bool exchange_key(uint32_t controller_key, uint32_t& host_key);
    bool exchange_key(uint32_t controller_key = 0x12345678);
    // Masks the credential with the pending key and sends it; access_key is
    // the unmasked key of the reply (0 when refused), reason its last byte.
    bool authenticate(const std::string& credential, uint32_t& access_key, uint8_t& reason,
                      uint8_t access_type = 0, uint32_t version = 0x01020304);
    // The reply's access key (0 when refused).
    bool open_channel(uint32_t access_key, uint8_t channel, uint32_t& reply_key);
    // Key exchange and authentication in one; 0 when anything failed.
    uint32_t login(const std::string& credential = "");

    uint32_t pending_key() const { return pending_key_; }
    static bytes_t mask(const std::string& credential, uint32_t key);

protected:
    TestController() = default;
    // Moves whatever has arrived into the queue, waiting at most wait_ms for
    // the first message; false once the connection is closed and drained.
    virtual bool receive(int wait_ms) = 0;
    virtual bool closed() const = 0;

    std::vector<message_t> queue_;

private:
    uint32_t pending_key_ = 0;
};

#endif
