/*
 * Implements TestController over three transports: raw TCP with its own framing, WebSocket through
 * Boost.Beast, and ENet. Each transport's receive() turns incoming data into message_t entries,
 * made of a leading type byte and the rest as body, and appends them to queue_. wait_message scans
 * queue_ for a type and, when none is there, calls receive until its scaled deadline or until the
 * connection closes. The put_ and get_ helpers write and read big-endian integers. login chains
 * exchange_key, whose pending_key_ masks the credential, with authenticate; open_channel takes the
 * access key that authenticate returns.
 */
#include "test_support/test_controller.h"

#include <arpa/inet.h>
#include <enet/enet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Raw TCP: each message is one frame, "QX" and a 32-bit big-endian length.
class RawTcpController : public TestController {
public:
    ~RawTcpController() override {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    // Takes only a numeric IPv4 address; inet_pton returns 1 only when host parses, so host names
    // are rejected.
    bool open(const std::string& host, unsigned short port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
            return false;
        }
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        return fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }

    // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE,
    // and a partial send counts as failure.
    bool send_raw(const bytes_t& message) override {
        bytes_t frame{'Q', 'X'};
        put_u32(frame, static_cast<uint32_t>(message.size()));
        frame.insert(frame.end(), message.begin(), message.end());
        return ::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
    }

protected:
    // Reads at most one chunk per call; when poll reports nothing ready within wait_ms, it returns
    // true and leaves queue_ unchanged.
    bool receive(int wait_ms) override {
        if (closed_) {
            return false;
        }
        pollfd entry{fd_, POLLIN, 0};
        if (::poll(&entry, 1, wait_ms) <= 0) {
            return true;
        }
        unsigned char chunk[65536];
        ssize_t got = ::recv(fd_, chunk, sizeof(chunk), 0);
        // recv returns 0 on an orderly close and a negative value on error; both end the
        // connection for good.
        if (got <= 0) {
            closed_ = true;
            return false;
        }
        pending_.insert(pending_.end(), chunk, chunk + got);
        // A chunk may end in the middle of a frame; split_frames leaves that tail in pending_ for
        // the next chunk.
        split_frames();
        return true;
    }
    bool closed() const override { return closed_; }

private:
    void split_frames() {
        // The header is six bytes: "QX" and a length that counts the type byte and the body. For
        // example, length 3 followed by t, a, b queues type t with body "ab".
        while (pending_.size() >= 6) {
            size_t length = get_u32(pending_, 2);
            if (pending_[0] != 'Q' || pending_[1] != 'X') {
                closed_ = true;  // the host's framing is broken; nothing more is trustworthy
                return;
            }
            if (pending_.size() < 6 + length) {
                return;
            }
            // A zero-length frame has no type byte and is consumed without queuing anything.
            if (length > 0) {
                queue_.push_back({pending_[6], bytes_t(pending_.begin() + 7, pending_.begin() + 6 + length)});
            }
            pending_.erase(pending_.begin(), pending_.begin() + 6 + length);
        }
    }

    int fd_ = -1;
    bool closed_ = false;
    bytes_t pending_;
};

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

// WebSocket: one I/O thread reads continuously and writes a queue in order.
class WebsocketController : public TestController {
public:
    // The close is posted so it runs on the I/O thread alongside the pending read, which then
    // fails and marks the controller closed; dropping work_ lets io_.run() return so the join can
    // finish.
    ~WebsocketController() override {
        asio::post(io_, [this] {
            boost::beast::error_code ignored;
            ws_.next_layer().close(ignored);
        });
        work_.reset();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    bool open(unsigned short port) {
        try {
            asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
            ws_.next_layer().connect(endpoint);
            ws_.handshake("127.0.0.1:" + std::to_string(port), "/");
        } catch (const std::exception&) {
            return false;
        }
        ws_.binary(true);
        read_next();
        thread_ = std::thread([this] { io_.run(); });
        return true;
    }

    // Both return true as soon as the message is posted; a later write error is not reported to
    // the caller.
    bool send_raw(const bytes_t& message) override { return queue_write(message, false); }
    bool send_text(const bytes_t& message) override { return queue_write(message, true); }
    bool last_was_binary_or_reliable() const override { return last_binary_; }

protected:
    // Moves every message the I/O thread has gathered into queue_ under the lock; last_binary_
    // ends up describing the last one moved.
    bool receive(int wait_ms) override {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait_for(lock, std::chrono::milliseconds(wait_ms), [this] { return !inbox_.empty() || closed_; });
        for (auto& entry : inbox_) {
            last_binary_ = entry.second;
            queue_.push_back(std::move(entry.first));
        }
        inbox_.clear();
        return !closed_;
    }
    bool closed() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        // Reports closed only once the inbox is drained, so messages that arrived before the close
        // are still delivered.
        return closed_ && inbox_.empty();
    }

private:
    bool queue_write(const bytes_t& message, bool text) {
        // outbox_ is touched only on the I/O thread, so it needs no lock. A size of 1 after the
        // push means no write is in flight, so this message starts the chain; Beast allows only
        // one async_write at a time.
        asio::post(io_, [this, message, text] {
            outbox_.push_back({message, text});
            if (outbox_.size() == 1) {
                write_next();
            }
        });
        return true;
    }

    void write_next() {
        ws_.text(outbox_.front().second);
        // Each finished write pops its message and starts the next one, which keeps the queue's
        // order.
        ws_.async_write(asio::buffer(outbox_.front().first), [this](boost::beast::error_code error, size_t) {
            outbox_.pop_front();
            if (!error && !outbox_.empty()) {
                write_next();
            }
        });
    }

    void read_next() {
        // The first byte of each WebSocket message is its type. An empty message is dropped, and
        // after an error no further read is armed.
        ws_.async_read(buffer_, [this](boost::beast::error_code error, size_t) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (error) {
                closed_ = true;
                cv_.notify_all();
                return;
            }
            auto data = buffer_.data();
            const auto* bytes = static_cast<const unsigned char*>(data.data());
            if (data.size() > 0) {
                inbox_.push_back({{bytes[0], bytes_t(bytes + 1, bytes + data.size())}, ws_.got_binary()});
            }
            buffer_.consume(buffer_.size());
            cv_.notify_all();
            read_next();
        });
    }

    // Declared first because work_ and ws_ are built from io_, and members are initialised in
    // declaration order.
    asio::io_context io_;
    // Keeps io_.run() from returning while no operation is pending; the destructor resets it.
    std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work_{
        new asio::executor_work_guard<asio::io_context::executor_type>(io_.get_executor())};
    websocket::stream<asio::ip::tcp::socket> ws_{io_};
    boost::beast::flat_buffer buffer_;
    std::deque<std::pair<bytes_t, bool>> outbox_;  // I/O thread only
    std::thread thread_;

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::pair<message_t, bool>> inbox_;
    bool closed_ = false;
    bool last_binary_ = true;
};

// ENet: a client host of its own, serviced by the test's thread.
class EnetController : public TestController {
public:
    explicit EnetController(uint8_t channel) : channel_(channel) {}
    ~EnetController() override {
        if (peer_) {
            enet_peer_disconnect_now(peer_, 0);
        }
        if (host_) {
            enet_host_destroy(host_);
        }
    }

    bool open(unsigned short port, int timeout_ms) {
        // A function-local static, so enet_initialize runs once per process and later controllers
        // reuse its result.
        static const int initialised = enet_initialize();
        if (initialised != 0) {
            return false;
        }
        // A client host with room for one peer and no bandwidth limits.
        host_ = enet_host_create(nullptr, 1, ENET_PROTOCOL_MAXIMUM_CHANNEL_COUNT, 0, 0);
        ENetAddress address{};
        enet_address_set_host_ip(&address, "127.0.0.1");
        address.port = port;
        // Connecting is asynchronous: the loop services the host in 5 ms steps until the connect
        // event, a disconnect or the deadline.
        peer_ = host_ ? enet_host_connect(host_, &address, ENET_PROTOCOL_MAXIMUM_CHANNEL_COUNT, 0) : nullptr;
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        while (peer_ && !connected_ && !closed_ && Clock::now() < deadline) {
            service(5);
        }
        return connected_;
    }

    bool send_raw(const bytes_t& message) override {
        if (!connected_ || closed_) {
            return false;
        }
        ENetPacket* packet = enet_packet_create(message.data(), message.size(), ENET_PACKET_FLAG_RELIABLE);
        // ENet takes ownership of the packet only when the send succeeds, so a failed send
        // destroys it here.
        if (enet_peer_send(peer_, channel_, packet) < 0) {
            enet_packet_destroy(packet);
            return false;
        }
        enet_host_flush(host_);
        return true;
    }
    bool last_was_binary_or_reliable() const override { return last_reliable_; }

protected:
    bool receive(int wait_ms) override {
        service(wait_ms);
        return !closed_;
    }
    bool closed() const override { return closed_; }

private:
    void service(int wait_ms) {
        ENetEvent event;
        // Only the first wait blocks for wait_ms; later iterations use 0 to drain events that are
        // already queued without waiting again.
        while (!closed_ && enet_host_service(host_, &event, static_cast<enet_uint32>(wait_ms)) > 0) {
            wait_ms = 0;
            if (event.type == ENET_EVENT_TYPE_CONNECT) {
                connected_ = true;
            } else if (event.type == ENET_EVENT_TYPE_DISCONNECT) {
                closed_ = true;
                // Cleared so the destructor does not disconnect a peer that is already gone.
                peer_ = nullptr;
            } else if (event.type == ENET_EVENT_TYPE_RECEIVE) {
                const unsigned char* data = event.packet->data;
                if (event.packet->dataLength > 0) {
                    queue_.push_back({data[0], bytes_t(data + 1, data + event.packet->dataLength)});
                    last_reliable_ = (event.packet->flags & ENET_PACKET_FLAG_RELIABLE) != 0;
                }
                enet_packet_destroy(event.packet);
            }
        }
    }

    uint8_t channel_;
    ENetHost* host_ = nullptr;
    ENetPeer* peer_ = nullptr;
    bool connected_ = false;
    bool closed_ = false;
    bool last_reliable_ = true;
};

}  // namespace

void put_u8(bytes_t& out, uint8_t value) { out.push_back(value); }

void put_u16(bytes_t& out, uint16_t value) {
    out.push_back(static_cast<unsigned char>(value >> 8));
    out.push_back(static_cast<unsigned char>(value));
}

// Big-endian; for example, 0x01020304 becomes the bytes 01 02 03 04.
void put_u32(bytes_t& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<unsigned char>(value >> shift));
    }
}

void put_u64(bytes_t& out, uint64_t value) {
    put_u32(out, static_cast<uint32_t>(value >> 32));
    put_u32(out, static_cast<uint32_t>(value));
}

// in.at throws std::out_of_range when fewer than four bytes follow offset.
uint32_t get_u32(const bytes_t& in, size_t offset) {
    return (uint32_t(in.at(offset)) << 24) | (uint32_t(in.at(offset + 1)) << 16) |
           (uint32_t(in.at(offset + 2)) << 8) | uint32_t(in.at(offset + 3));
}

uint64_t get_u64(const bytes_t& in, size_t offset) {
    return (uint64_t(get_u32(in, offset)) << 32) | get_u32(in, offset + 4);
}

std::unique_ptr<TestController> TestController::connect(transport_t transport, unsigned short port,
                                                        int timeout_ms, uint8_t enet_channel) {
    // Raw TCP ignores timeout_ms and enet_channel; only ENet waits for its connection and uses the
    // channel.
    switch (transport) {
        case transport_t::raw_tcp:
            return connect_raw_tcp("127.0.0.1", port);
        case transport_t::websocket: {
            std::unique_ptr<WebsocketController> controller(new WebsocketController);
            return controller->open(port) ? std::move(controller) : nullptr;
        }
        case transport_t::enet: {
            std::unique_ptr<EnetController> controller(new EnetController(enet_channel));
            return controller->open(port, scaled_ms(timeout_ms)) ? std::move(controller) : nullptr;
        }
    }
    return nullptr;
}

std::unique_ptr<TestController> TestController::connect_raw_tcp(const std::string& host,
                                                                unsigned short port) {
    std::unique_ptr<RawTcpController> controller(new RawTcpController);
    return controller->open(host, port) ? std::move(controller) : nullptr;
}

bool TestController::send(uint8_t type, const bytes_t& body) {
    bytes_t message{type};
    message.insert(message.end(), body.begin(), body.end());
    return send_raw(message);
}

// Queued messages are checked before the deadline, so a message that is already waiting is
// returned even with a timeout of 0. The first message of the type is taken, and messages of other
// types stay queued in order for later waits.
bool TestController::wait_message(uint8_t type, message_t& out, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(scaled_ms(timeout_ms));
    for (;;) {
        for (auto it = queue_.begin(); it != queue_.end(); ++it) {
            if (it->type == type) {
                out = std::move(*it);
                queue_.erase(it);
                return true;
            }
        }
        if (Clock::now() >= deadline || closed()) {
            return false;
        }
        receive(std::min(remaining_ms(deadline), 20));
    }
}

bool TestController::wait_message(uint8_t type, bytes_t& body, int timeout_ms) {
    message_t message;
    if (!wait_message(type, message, timeout_ms)) {
        return false;
    }
    body = std::move(message.body);
    return true;
}

// True when no message of this type arrives in time; if one does arrive, it is consumed.
bool TestController::no_message(uint8_t type, int timeout_ms) {
    message_t ignored;
    return !wait_message(type, ignored, timeout_ms);
}

bool TestController::wait_closed(int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(scaled_ms(timeout_ms));
    // With a timeout of 0, this only checks the present state and never calls receive.
    while (!closed()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        receive(std::min(remaining_ms(deadline), 20));
    }
    return true;
}

bool TestController::exchange_key(uint32_t controller_key, uint32_t& host_key) {
    bytes_t body;
    put_u32(body, controller_key);
    bytes_t reply;
    if (!send(0x41, body) || !wait_message(0x41, reply) || reply.size() != 4) {
        return false;
    }
    host_key = get_u32(reply, 0);
    // Only the first exchange sets pending_key_, to host_key ^ controller_key; later exchanges
    // return host_key without changing it.
    if (pending_key_ == 0) {
        pending_key_ = host_key ^ controller_key;
    }
    return true;
}

bool TestController::exchange_key(uint32_t controller_key) {
    uint32_t host_key = 0;
    return exchange_key(controller_key, host_key);
}

bytes_t TestController::mask(const std::string& credential, uint32_t key) {
    bytes_t out;
    for (size_t i = 0; i < credential.size(); ++i) {
        // Byte i is XORed with key byte i % 4, most significant first; for key 0x11223344, the
        // fifth character uses 0x11 again.
        uint8_t key_byte = static_cast<uint8_t>(key >> (24 - 8 * (i % 4)));
        out.push_back(static_cast<unsigned char>(credential[i]) ^ key_byte);
    }
    return out;
}

bool TestController::authenticate(const std::string& credential, uint32_t& access_key, uint8_t& reason,
                                  uint8_t access_type, uint32_t version) {
    // Uses pending_key_, so exchange_key must run first.
    bytes_t masked = mask(credential, pending_key_);
    bytes_t body;
    // The body is four zero bytes, the version, the masked length, the access type padded to four
    // bytes, and then the masked credential.
    put_u32(body, 0);
    put_u32(body, version);
    put_u32(body, static_cast<uint32_t>(masked.size()));
    body.insert(body.end(), {access_type, 0, 0, 0});
    body.insert(body.end(), masked.begin(), masked.end());
    bytes_t reply;
    if (!send(0x42, body) || !wait_message(0x42, reply) || reply.size() != 17) {
        return false;
    }
    // The reply is 17 bytes: the access key masked with pending_key_ in bytes 0 to 3, and the
    // reason in byte 16.
    access_key = get_u32(reply, 0) ^ pending_key_;
    reason = reply[16];
    return true;
}

bool TestController::open_channel(uint32_t access_key, uint8_t channel, uint32_t& reply_key) {
    bytes_t body;
    // The body is eight zero bytes, the access key, and the channel padded to four bytes; the
    // 16-byte reply carries reply_key at offset 8.
    put_u64(body, 0);
    put_u32(body, access_key);
    body.insert(body.end(), {channel, 0, 0, 0});
    bytes_t reply;
    if (!send(0x43, body) || !wait_message(0x43, reply) || reply.size() != 16) {
        return false;
    }
    reply_key = get_u32(reply, 8);
    return true;
}

// 0 stands for any failure, which is how tavrine_controller tests the result.
uint32_t TestController::login(const std::string& credential) {
    uint32_t access_key = 0;
    uint8_t reason = 0;
    if (!exchange_key() || !authenticate(credential, access_key, reason)) {
        return 0;
    }
    return access_key;
}
