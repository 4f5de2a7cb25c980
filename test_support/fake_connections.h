/*
 * Each fake joins one transport's connection interface with FakeEnd, whose fields hold the state
 * tests inspect: the user pointer, the accept, closed, text and reliable flags, and the sent
 * buffers. Every send path goes through FakeEnd::record, so tests read the traffic from sent() and
 * choose the send result by setting accept. Address queries leave their outputs untouched, and the
 * websocket receive queries report an empty queue and buffer.
 */
#ifndef TEST_SUPPORT_FAKE_CONNECTIONS_H
#define TEST_SUPPORT_FAKE_CONNECTIONS_H

// Connection ends of the three transports that record what is sent on them
// and can refuse it; safe to send on from several threads.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "enet_service.h"
#include "raw_tcp_service.h"
#include "web_service.h"

struct FakeEnd {
    using Bytes = std::vector<unsigned char>;

    void* user = nullptr;
    // Returned by every send; setting it false makes sends fail while they are still recorded.
    std::atomic<bool> accept{true};
    // Set by close and never cleared here.
    std::atomic<bool> closed{false};
    // text starts true and reliable starts false; each holds only the flag of the most recent
    // websocket or ENet send.
    std::atomic<bool> text{true};
    std::atomic<bool> reliable{false};

    bool record(const void* data, unsigned long length);
    std::vector<Bytes> sent() const;

private:
    mutable std::mutex mutex_;
    std::vector<Bytes> sent_;
};

class FakeWebsocket : public BoostWeb::WebsocketConnectionBase, public FakeEnd {
public:
    void set_user_data(void* data) override { user = data; }
    void* get_user_data() const override { return user; }
    void get_host_address(std::string&, unsigned short&) const override {}
    void get_peer_address(std::string&, unsigned short&) const override {}
    size_t recv_queue_size() override { return 0; }
    bool recv_buffer_has_data() override { return false; }
    bool recv_buffer_data_is_text() override { return false; }
    const char* recv_buffer_data() override { return nullptr; }
    size_t recv_buffer_size() override { return 0; }
    bool recv_buffer_drop() override { return false; }
    size_t send_queue_size() override { return 0; }
    // The text flag is overwritten before recording, so it describes only the latest buffer.
    bool send_buffer_fill(bool is_text, const void* data, size_t length) override {
        text = is_text;
        return record(data, length);
    }
    void close() override { closed = true; }
};

class FakeRawTcp : public RawTcpConnectionBase, public FakeEnd {
public:
    void set_user_data(void* data) override { user = data; }
    void* get_user_data() override { return user; }
    void get_host_address(std::string&, unsigned short&) override {}
    void get_peer_address(std::string&, unsigned short&) override {}
    bool send_buffer_fill(const void* data, unsigned long length) override { return record(data, length); }
    void close() override { closed = true; }
    unsigned long send_buffer_bytes() override { return 0; }
};

class FakeEnet : public EnetChannelBase, public FakeEnd {
public:
    void set_user_data(void* data) override { user = data; }
    void* get_user_data() override { return user; }
    bool send_data(const void* data, unsigned long length, bool is_reliable) override {
        reliable = is_reliable;
        return record(data, length);
    }
    void close() override { closed = true; }
    // Reopening always fails, and no connection object is offered.
    bool reopen() override { return false; }
    std::shared_ptr<EnetConnectionBase> get_connection() override { return nullptr; }
};

#endif
