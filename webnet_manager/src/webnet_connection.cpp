/*
 * Holds the switch value types for sessions and each session's record of its transport
 * connections. Switch updates accept only OFF or ON, so any other switch_t value leaves a field
 * unchanged; stream switches built from wire records keep only each byte's low bit. switch_list_t
 * lets readers use a whole list while a writer publishes a replacement, and frees replaced lists
 * only when it counts no reader. webnet_connection_t keeps one slot per channel for each of three
 * transports, plus a bitmask of occupied channels. attach and detach keep that mask and each
 * connection's user data in step with the slots, and send_data picks the first transport present
 * on a channel.
 */
#include "webnet_connection.h"

#include <utility>

#include "enet_service.h"
#include "raw_tcp_service.h"
#include "web_service.h"

namespace {

// Only OFF and ON count as values to store; every other switch_t value means the field is left
// unchanged.
bool is_switch_value(switch_t value) { return value == switch_t::OFF || value == switch_t::ON; }

// Only bit 0 of a record byte is read, so 0x02 reads as off and 0x03 as on.
bool low_bit(uint8_t byte) { return (byte & 1) != 0; }

// Channel values index the slot arrays, so anything at or above CHANNEL_COUNT is rejected before
// any indexing.
bool valid_channel(channel_t channel) { return static_cast<size_t>(channel) < CHANNEL_COUNT; }

// Each channel index has one bit in the channels mask: index 0 gives 0x01 and index 2 gives 0x04.
uint8_t channel_bit(size_t index) { return static_cast<uint8_t>(1u << index); }

// The static_cast does no check, so every connection handled here must carry a
// webnet_connection_data_t as its user data.
template <typename Connection>
webnet_connection_data_t* user_data_of(const std::shared_ptr<Connection>& connection) {
    return static_cast<webnet_connection_data_t*>(connection->get_user_data());
}

// Compares shared_ptr identity across all slots of one transport, to tell whether a connection
// still fills another channel after losing one slot.
template <typename Connection>
bool holds(const std::array<connection_slot_t<Connection>, CHANNEL_COUNT>& slots,
           const std::shared_ptr<Connection>& connection) {
    for (const auto& slot : slots) {
        if (slot.load() == connection) {
            return true;
        }
    }
    return false;
}

}  // namespace

void update_switch(switch_t& target, switch_t value) {
    if (is_switch_value(value)) {
        target = value;
    }
}

void update_switch(std::atomic<switch_t>& target, switch_t value) {
    if (is_switch_value(value)) {
        target.store(value);
    }
}

// Atomics cannot be copied, so each field is loaded. Unlike assignment below, the copy takes every
// value as it is, including values other than OFF and ON.
online_switch_t::online_switch_t(const online_switch_t& other)
    : audio(other.audio.load()),
      video(other.video.load()),
      cursor(other.cursor.load()),
      control(other.control.load()),
      microphone(other.microphone.load()),
      clip_client_to_server(other.clip_client_to_server.load()),
      clip_server_to_client(other.clip_server_to_client.load()) {}

// Assignment goes through update_switch, so a field whose value in other is neither OFF nor ON
// keeps this object's current value; this is how a partial permission set is applied.
online_switch_t& online_switch_t::operator=(const online_switch_t& other) {
    if (this != &other) {
        update_switch(audio, other.audio.load());
        update_switch(video, other.video.load());
        update_switch(cursor, other.cursor.load());
        update_switch(control, other.control.load());
        update_switch(microphone, other.microphone.load());
        update_switch(clip_client_to_server, other.clip_client_to_server.load());
        update_switch(clip_server_to_client, other.clip_server_to_client.load());
    }
    return *this;
}

// read reports whether the named permission is present and, if so, its value. Absent names leave
// the switch untouched; present ones become ON for true and OFF for false.
void read_permissions(online_switch_t& switches,
                      const std::function<bool(const char* name, bool& value)>& read) {
    const std::pair<const char*, std::atomic<switch_t>*> permissions[] = {
        {"audio", &switches.audio},
        {"video", &switches.video},
        {"cursor", &switches.cursor},
        {"control", &switches.control},
        {"microphone", &switches.microphone},
        {"clip_client_to_server", &switches.clip_client_to_server},
        {"clip_server_to_client", &switches.clip_server_to_client}};
    for (const auto& permission : permissions) {
        bool value = false;
        if (read(permission.first, value)) {
            permission.second->store(value ? switch_t::ON : switch_t::OFF);
        }
    }
}

// Delegates to the assignment below so that the atomic key_frame_latch is copied by load and
// store.
webnet_switch_t::webnet_switch_t(const webnet_switch_t& other) { *this = other; }

webnet_switch_t& webnet_switch_t::operator=(const webnet_switch_t& other) {
    audio = other.audio;
    video = other.video;
    cursor = other.cursor;
    control = other.control;
    key_frame_latch.store(other.key_frame_latch.load());
    clip_client_to_server = other.clip_client_to_server;
    clip_server_to_client = other.clip_server_to_client;
    microphone = other.microphone;
    return *this;
}

// microphone is set here because assigning a record never touches it, so a switch built from a
// record starts with microphone on.
webnet_switch_t::webnet_switch_t(const data_switch_t& record) : microphone(true) { *this = record; }

// Assigning a record keeps the current microphone value and always clears key_frame_latch.
webnet_switch_t& webnet_switch_t::operator=(const data_switch_t& record) {
    audio = low_bit(record.audio);
    video = low_bit(record.video);
    cursor = low_bit(record.cursor);
    control = low_bit(record.control);
    key_frame_latch.store(false);
    clip_client_to_server = low_bit(record.clip_client_to_server);
    clip_server_to_client = low_bit(record.clip_server_to_client);
    return *this;
}

// A reader announces itself before it looks at the current list; a writer
// frees a replaced list only after it has swapped in the new one and then
// seen no reader inside, so every later reader finds the new list.
switch_list_t::reader::reader(const switch_list_t& owner) : owner_(owner) {
    // If current_ were loaded before the count rose, a writer could see no reader, free the list
    // just loaded and leave list_ dangling.
    owner_.readers_.fetch_add(1);
    list_ = owner_.current_.load();
}

// Lists retired while this reader lived are freed by a later publish or by the owner's destructor,
// not here.
switch_list_t::reader::~reader() { owner_.readers_.fetch_sub(1); }

// Starts with an empty list, so current_ is never null.
switch_list_t::switch_list_t() : current_(new list_t()) {}

// Owns both the current list and every retired list still waiting for reclaim.
switch_list_t::~switch_list_t() {
    delete current_.load();
    for (list_t* list : retired_) {
        delete list;
    }
}

switch_list_t::list_t switch_list_t::copy() const { return *current_.load(); }

// The old list goes to retired_ rather than being deleted, since a reader may still hold it.
// retired_ is a plain vector, so publishes must not overlap; the control code calls this under its
// mutex.
void switch_list_t::publish(list_t next) {
    retired_.push_back(current_.exchange(new list_t(std::move(next))));
    reclaim();
}

// Frees nothing while any reader is counted, so retired lists pile up until a publish finds the
// count at zero, and then all of them go at once.
void switch_list_t::reclaim() {
    if (retired_.empty() || readers_.load() != 0) {
        return;
    }
    for (list_t* list : retired_) {
        delete list;
    }
    retired_.clear();
}

// Copying goes through assignment so that the atomic byte counters are copied by load and store.
webnet_state_t::webnet_state_t(const webnet_state_t& other) { *this = other; }

webnet_state_t& webnet_state_t::operator=(const webnet_state_t& other) {
    authenticate_time = other.authenticate_time;
    control_start_time = other.control_start_time;
    control_end_time = other.control_end_time;
    send_bytes.store(other.send_bytes.load());
    recv_bytes.store(other.recv_bytes.load());
    return *this;
}

// Gives the connection the session's version and keys, a pointer to the session state (null when
// detail is absent) and a pointer back to this session. Null data is ignored.
void webnet_connection_t::fill_user_data(webnet_connection_data_t* data) {
    if (data == nullptr) {
        return;
    }
    data->version = version;
    data->access_key = access_key;
    data->exchange_key = exchange_key;
    data->state.store(detail != nullptr ? &detail->state : nullptr);
    data->webnet_connection.store(this);
}

// Clears only while the data still points at this session, so a connection already taken over by
// another session is left alone. The copied keys stay.
void webnet_connection_t::forget_user_data(webnet_connection_data_t* data) const {
    if (data == nullptr || data->webnet_connection.load() != this) {
        return;
    }
    data->state.store(nullptr);
    data->webnet_connection.store(nullptr);
}

// The bit stays set while any of the three transports still fills the channel, so removing a raw
// TCP connection keeps the bit when a websocket sits on the same channel.
void webnet_connection_t::refresh_channel_bit(size_t index) {
    const bool present = websocket_connections[index].load() || raw_tcp_connections[index].load() ||
                         enet_channels[index].load();
    if (present) {
        channels.fetch_or(channel_bit(index));
    } else {
        channels.fetch_and(static_cast<uint8_t>(~channel_bit(index)));
    }
}

template <typename Connection>
void webnet_connection_t::attach(std::array<connection_slot_t<Connection>, CHANNEL_COUNT>& slots,
                                 channel_t channel, const std::shared_ptr<Connection>& connection) {
    // Null connections and out-of-range channels are ignored.
    if (!connection || !valid_channel(channel)) {
        return;
    }
    const size_t index = static_cast<size_t>(channel);
    std::shared_ptr<Connection> displaced = slots[index].exchange(connection);
    channels.fetch_or(channel_bit(index));
    fill_user_data(user_data_of(connection));
    // A connection pushed out of its last slot must not lead to this session
    // any more: the session may be deleted while the connection lives on.
    if (displaced && displaced != connection && !holds(slots, displaced)) {
        forget_user_data(user_data_of(displaced));
    }
}

template <typename Connection>
void webnet_connection_t::detach(std::array<connection_slot_t<Connection>, CHANNEL_COUNT>& slots,
                                 const std::shared_ptr<Connection>& connection) {
    if (!connection) {
        return;
    }
    // A connection may fill several channels, so every slot is scanned and each freed channel's
    // bit is recomputed.
    for (size_t index = 0; index < CHANNEL_COUNT; ++index) {
        if (slots[index].load() == connection) {
            slots[index].exchange(nullptr);
            refresh_channel_bit(index);
        }
    }
    // The user data is cleared even when no slot held the connection, as long as it still points
    // at this session.
    forget_user_data(user_data_of(connection));
}

// The three set_connection overloads differ only in which slot array attach works on.
void webnet_connection_t::set_connection(
    channel_t channel, const std::shared_ptr<BoostWeb::WebsocketConnectionBase>& connection) {
    attach(websocket_connections, channel, connection);
}

void webnet_connection_t::set_connection(channel_t channel,
                                         const std::shared_ptr<RawTcpConnectionBase>& connection) {
    attach(raw_tcp_connections, channel, connection);
}

void webnet_connection_t::set_connection(channel_t channel,
                                         const std::shared_ptr<EnetChannelBase>& connection) {
    attach(enet_channels, channel, connection);
}

void webnet_connection_t::clear_connection(
    const std::shared_ptr<BoostWeb::WebsocketConnectionBase>& connection) {
    detach(websocket_connections, connection);
}

void webnet_connection_t::clear_connection(const std::shared_ptr<RawTcpConnectionBase>& connection) {
    detach(raw_tcp_connections, connection);
}

void webnet_connection_t::clear_connection(const std::shared_ptr<EnetChannelBase>& connection) {
    detach(enet_channels, connection);
}

// Drops every connection of every transport and cuts each one's link to this session, then clears
// the mask and the controller flag.
void webnet_connection_t::clear_connection() {
    for (size_t index = 0; index < CHANNEL_COUNT; ++index) {
        if (auto connection = websocket_connections[index].exchange(nullptr)) {
            forget_user_data(user_data_of(connection));
        }
        if (auto connection = raw_tcp_connections[index].exchange(nullptr)) {
            forget_user_data(user_data_of(connection));
        }
        if (auto connection = enet_channels[index].exchange(nullptr)) {
            forget_user_data(user_data_of(connection));
        }
    }
    channels.store(0);
    controller.store(false);
}

// True when at least one of MAIN, AUDIO, VIDEO and CONTROL is present, not all four; for example,
// a session with only CONTROL connected passes.
bool webnet_connection_t::all_enable() const {
    return check_connection(channel_t::MAIN) || check_connection(channel_t::AUDIO) ||
           check_connection(channel_t::VIDEO) || check_connection(channel_t::CONTROL);
}

bool webnet_connection_t::all_disable() const { return channels.load() == 0; }

// Reads the mask only, so the answer reflects the last attach, detach or refresh rather than the
// slots themselves.
bool webnet_connection_t::check_connection(channel_t channel) const {
    return valid_channel(channel) && (channels.load() & channel_bit(static_cast<size_t>(channel))) != 0;
}

// An identity test: true only when this exact connection fills the channel's websocket slot.
bool webnet_connection_t::check_connection(
    channel_t channel, const std::shared_ptr<BoostWeb::WebsocketConnectionBase>& connection) const {
    return connection && valid_channel(channel) &&
           websocket_connections[static_cast<size_t>(channel)].load() == connection;
}

bool webnet_connection_t::check_connection(channel_t channel,
                                           const std::shared_ptr<RawTcpConnectionBase>& connection) const {
    return connection && valid_channel(channel) &&
           raw_tcp_connections[static_cast<size_t>(channel)].load() == connection;
}

bool webnet_connection_t::check_connection(channel_t channel,
                                           const std::shared_ptr<EnetChannelBase>& connection) const {
    return connection && valid_channel(channel) &&
           enet_channels[static_cast<size_t>(channel)].load() == connection;
}

// When several transports fill the same channel, websocket comes before raw TCP, which comes
// before ENet. If every slot is empty by the time it is loaded, false is returned.
bool webnet_connection_t::send_data(channel_t channel, const unsigned char* data, unsigned int length) const {
    if (!check_connection(channel)) {
        return false;
    }
    const size_t index = static_cast<size_t>(channel);
    if (auto websocket = websocket_connections[index].load()) {
        return websocket->send_buffer_fill(false, data, length);
    }
    if (auto raw_tcp = raw_tcp_connections[index].load()) {
        return raw_tcp->send_buffer_fill(data, length);
    }
    if (auto enet = enet_channels[index].load()) {
        return enet->send_data(data, length, true);
    }
    return false;
}
