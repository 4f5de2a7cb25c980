// Session messages from a controller, through the session manager's
// dispatcher. The first input byte chooses how far the controller gets
// before the fuzzed messages: bit 0 logs in (key exchange, authentication,
// every channel opened); the rest are messages, each a 16-bit big-endian
// length and then the message's bytes (type byte first).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

#include "support/session_host.h"
#include "test_support/fake_connections.h"

namespace {

// The body of the host's last reply of that type, waiting up to a second
// for replies a worker thread sends.
bool reply(const FakeRawTcp& connection, uint8_t type, bytes_t& body) {
    for (int i = 0; i < 1000; ++i) {
        for (const FakeEnd::Bytes& message : connection.sent()) {
            if (!message.empty() && message[0] == type) {
                body.assign(message.begin() + 1, message.end());
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

bool deliver(SessionHost& host, const std::shared_ptr<FakeRawTcp>& connection, uint8_t type,
             const bytes_t& body) {
    bytes_t message{type};
    message.insert(message.end(), body.begin(), body.end());
    return host.manager.on_recv(connection, message.data(), static_cast<unsigned int>(message.size()));
}

bool log_in(SessionHost& host, const std::shared_ptr<FakeRawTcp>& connection) {
    const uint32_t controller_key = 0x12345678;
    bytes_t body;
    put_u32(body, controller_key);
    bytes_t answer;
    if (!deliver(host, connection, 0x41, body) || !reply(*connection, 0x41, answer) || answer.size() != 4) {
        return false;
    }
    const uint32_t pending_key = get_u32(answer, 0) ^ controller_key;
    body.clear();
    put_u32(body, 0);
    put_u32(body, 0x01020304);
    put_u32(body, 0);
    body.insert(body.end(), {0, 0, 0, 0});
    if (!deliver(host, connection, 0x42, body) || !reply(*connection, 0x42, answer) || answer.size() != 17) {
        return false;
    }
    const uint32_t access_key = get_u32(answer, 0) ^ pending_key;
    for (uint8_t channel = 0; channel < 5; ++channel) {
        body.clear();
        put_u64(body, 0);
        put_u32(body, access_key);
        body.insert(body.end(), {channel, 0, 0, 0});
        if (!deliver(host, connection, 0x43, body)) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SessionHost& host = session_host();
    if (size == 0) {
        return 0;
    }
    auto connection = std::make_shared<FakeRawTcp>();
    if (!host.manager.on_accept(connection, 0)) {
        return 0;
    }
    bool open = (data[0] & 1) == 0 || log_in(host, connection);
    size_t offset = 1;
    while (open && size - offset >= 2) {
        const size_t length =
            std::min<size_t>((size_t(data[offset]) << 8) | data[offset + 1], size - offset - 2);
        offset += 2;
        open = host.manager.on_recv(connection, data + offset, static_cast<unsigned int>(length));
        offset += length;
    }
    host.manager.on_close(connection);
    return 0;
}
