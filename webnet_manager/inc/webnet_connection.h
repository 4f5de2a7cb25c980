#ifndef WEBNET_MANAGER_WEBNET_CONNECTION_H
#define WEBNET_MANAGER_WEBNET_CONNECTION_H

// The records the session manager keeps per controller.
//
// Concurrency. Every writer holds the session manager's recursive mutex. The
// media senders read sessions without it, so what they read is safe to read
// at any moment:
// - flags, permission bytes, channel bits and the key-frame latches are
//   atomics (`controller`, `echo_flag`, the seven `online_switch_t` bytes,
//   `channels`, `webnet_switch_t::key_frame_latch`);
// - each connection slot is read and written with atomic shared-pointer
//   operations (`connection_slot_t`), so a reader holds its own reference to
//   whatever the slot held when it looked, even while the slot is emptied;
// - the per-stream switch list is an immutable snapshot (`switch_list_t`):
//   a writer builds a new list and publishes it whole; a replaced list is
//   freed late, only once no reader is inside, never under a reader's feet.
//   The latch is the one field a reader writes, hence atomic.
// - `webnet_state_t::send_bytes` and `recv_bytes` grow from several transport
//   threads at once and are atomic; the per-connection data's `state` and
//   `webnet_connection` pointers are atomic because a session writes them for
//   a connection from another connection's thread.
// Plain fields (keys, gamepad count, online key, echo value, detail) are only
// touched under the mutex, or set before the session is registered.
//
// Lifetimes. A connection's user data may be deleted only after its session
// has let go of the connection (`clear_connection`, under the mutex), since
// `set_connection` and `clear_connection` write it from other threads while
// a session holds the connection.
// A connection that no slot of a session holds any more never leads to that
// session, so a session deleted late cannot be reached through it.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "webnet_service.h"

namespace BoostWeb {
class WebsocketConnectionBase;
}
class RawTcpConnectionBase;
class EnetChannelBase;

struct webnet_connection_t;

// A permission or switch; it passes a test when it is not OFF, so UNCHANGED
// (never set) counts as on.
enum class switch_t : uint8_t {
    OFF = 0,
    ON = 1,
    UNCHANGED = 2,
};
static_assert(std::atomic<switch_t>::is_always_lock_free, "switch bytes are read without a lock");

// Stores value in target only when it is OFF or ON.
void update_switch(switch_t& target, switch_t value);
void update_switch(std::atomic<switch_t>& target, switch_t value);

// A session's seven permissions. Assignment merges: only the other's OFF and
// ON values are taken.
struct online_switch_t {
    std::atomic<switch_t> audio{switch_t::UNCHANGED};
    std::atomic<switch_t> video{switch_t::UNCHANGED};
    std::atomic<switch_t> cursor{switch_t::UNCHANGED};
    std::atomic<switch_t> control{switch_t::UNCHANGED};
    std::atomic<switch_t> microphone{switch_t::UNCHANGED};
    std::atomic<switch_t> clip_client_to_server{switch_t::UNCHANGED};
    std::atomic<switch_t> clip_server_to_client{switch_t::UNCHANGED};

    online_switch_t() = default;
    online_switch_t(const online_switch_t& other);
    online_switch_t& operator=(const online_switch_t& other);
};
static_assert(sizeof(online_switch_t) == 7, "seven switch bytes");

// Sets each permission that read(name, value) finds under its name ("audio",
// "video", "cursor", "control", "microphone", "clip_client_to_server",
// "clip_server_to_client") to ON or OFF; the others keep their value.
void read_permissions(online_switch_t& switches,
                      const std::function<bool(const char* name, bool& value)>& read);

// One stream's switches of one session. Elements of a published list are
// never changed again except the key-frame latch, which the video fan-out sets.
struct webnet_switch_t {
    bool audio = false;
    bool video = false;
    bool cursor = false;
    bool control = false;
    std::atomic<bool> key_frame_latch{false};
    bool clip_client_to_server = false;
    bool clip_server_to_client = false;
    bool microphone = false;

    webnet_switch_t() = default;
    webnet_switch_t(const webnet_switch_t& other);
    webnet_switch_t& operator=(const webnet_switch_t& other);
    // Each record byte is read as its low bit; the latch starts off and the
    // microphone on.
    explicit webnet_switch_t(const data_switch_t& record);
    // The same seven values; the microphone switch stays as it was.
    webnet_switch_t& operator=(const data_switch_t& record);
};
static_assert(sizeof(webnet_switch_t) == 8, "eight switch bytes");

// The per-stream switch list: replaced whole by writers (under the recursive
// mutex), read without a lock through `reader`.
class switch_list_t {
public:
    using list_t = std::vector<webnet_switch_t>;

    // Holds one published list for as long as it lives; keep it short (one
    // send). Only the elements' key-frame latches may be written through it.
    class reader {
    public:
        explicit reader(const switch_list_t& owner);
        ~reader();
        reader(const reader&) = delete;
        reader& operator=(const reader&) = delete;

        size_t size() const { return list_->size(); }
        bool empty() const { return list_->empty(); }
        webnet_switch_t& operator[](size_t index) const { return (*list_)[index]; }

    private:
        const switch_list_t& owner_;
        list_t* list_;
    };

    switch_list_t();
    ~switch_list_t();
    switch_list_t(const switch_list_t&) = delete;
    switch_list_t& operator=(const switch_list_t&) = delete;

    reader read() const { return reader(*this); }
    // Writer side: a copy to change, then publish it whole.
    list_t copy() const;
    void publish(list_t next);
    // Frees replaced lists when no reader is inside; publish does it too.
    void reclaim();

private:
    std::atomic<list_t*> current_;
    mutable std::atomic<unsigned int> readers_{0};
    std::vector<list_t*> retired_;  // writers only
};

// Times in nanoseconds of the monotonic raw clock; the byte counts grow from
// several threads at once (fetch_add).
struct webnet_state_t {
    uint64_t authenticate_time = 0;
    uint64_t control_start_time = 0;
    uint64_t control_end_time = 0;
    std::atomic<uint64_t> send_bytes{0};
    std::atomic<uint64_t> recv_bytes{0};

    webnet_state_t() = default;
    webnet_state_t(const webnet_state_t& other);
    webnet_state_t& operator=(const webnet_state_t& other);
};
static_assert(sizeof(webnet_state_t) == 40, "five 64-bit values");

// One entry of the session history.
struct webnet_detail_t {
    std::string token;
    webnet_state_t state;
    bool in_control = false;
};

// The user data of one transport connection (for ENet, of one channel).
struct webnet_connection_data_t {
    uint32_t version = 0;
    uint32_t access_key = 0;
    uint32_t exchange_key = 0;
    std::atomic<webnet_state_t*> state{nullptr};
    std::atomic<webnet_connection_t*> webnet_connection{nullptr};
};

// One connection slot: every access is an atomic shared-pointer operation.
template <typename Connection>
class connection_slot_t {
public:
    std::shared_ptr<Connection> load() const { return std::atomic_load(&connection_); }
    std::shared_ptr<Connection> exchange(std::shared_ptr<Connection> connection) {
        return std::atomic_exchange(&connection_, std::move(connection));
    }

private:
    std::shared_ptr<Connection> connection_;
};

// One authenticated controller's session.
struct webnet_connection_t {
    uint32_t version = 0;
    uint32_t access_key = 0;
    uint32_t exchange_key = 0;
    uint32_t gamepad_count = 0;
    std::string online_key;
    online_switch_t online_switch;
    webnet_detail_t* detail = nullptr;
    std::atomic<bool> controller{false};
    uint32_t echo_value = 0xFFFFFFFF;
    std::atomic<bool> echo_flag{false};
    std::atomic<uint8_t> channels{0};  // bit n: channel n has a connection
    std::array<connection_slot_t<BoostWeb::WebsocketConnectionBase>, CHANNEL_COUNT> websocket_connections;
    std::array<connection_slot_t<RawTcpConnectionBase>, CHANNEL_COUNT> raw_tcp_connections;
    std::array<connection_slot_t<EnetChannelBase>, CHANNEL_COUNT> enet_channels;
    switch_list_t switches;

    webnet_connection_t() = default;
    ~webnet_connection_t() = default;
    webnet_connection_t(const webnet_connection_t&) = delete;
    webnet_connection_t& operator=(const webnet_connection_t&) = delete;

    // Attaches the connection to the channel, replacing this transport's
    // connection there, and points its user data at this session. A displaced
    // connection that holds no other channel of the session forgets it.
    void set_connection(channel_t channel,
                        const std::shared_ptr<BoostWeb::WebsocketConnectionBase>& connection);
    void set_connection(channel_t channel, const std::shared_ptr<RawTcpConnectionBase>& connection);
    void set_connection(channel_t channel, const std::shared_ptr<EnetChannelBase>& connection);

    // Detaches the connection from every channel it holds.
    void clear_connection(const std::shared_ptr<BoostWeb::WebsocketConnectionBase>& connection);
    void clear_connection(const std::shared_ptr<RawTcpConnectionBase>& connection);
    void clear_connection(const std::shared_ptr<EnetChannelBase>& connection);
    // Detaches every connection (they stay open) and leaves control.
    void clear_connection();

    // The main, audio, video or control channel is present.
    bool all_enable() const;
    bool all_disable() const;
    bool check_connection(channel_t channel) const;
    bool check_connection(channel_t channel,
                          const std::shared_ptr<BoostWeb::WebsocketConnectionBase>& connection) const;
    bool check_connection(channel_t channel, const std::shared_ptr<RawTcpConnectionBase>& connection) const;
    bool check_connection(channel_t channel, const std::shared_ptr<EnetChannelBase>& connection) const;

    // Sends one message on the channel: over WebSocket (binary) when held,
    // else raw TCP, else ENet (reliable). A failed send is not retried on
    // another transport.
    bool send_data(channel_t channel, const unsigned char* data, unsigned int length) const;

private:
    template <typename Connection>
    void attach(std::array<connection_slot_t<Connection>, CHANNEL_COUNT>& slots, channel_t channel,
                const std::shared_ptr<Connection>& connection);
    template <typename Connection>
    void detach(std::array<connection_slot_t<Connection>, CHANNEL_COUNT>& slots,
                const std::shared_ptr<Connection>& connection);
    void refresh_channel_bit(size_t index);
    void fill_user_data(webnet_connection_data_t* data);
    void forget_user_data(webnet_connection_data_t* data) const;
};

#endif
