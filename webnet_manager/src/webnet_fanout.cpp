// The media fan-out: every send builds its message once and hands it to each
// registered session that passes the kind's filter; over raw TCP all of them
// share that one copy. No lock is taken here:
// sessions come from the registry's lock-free snapshot, and what a filter
// reads of a session is safe to read while handlers change it.

#include <cstring>
#include <memory>
#include <mutex>

#include "webnet_log.h"
#include "webnet_manager_impl.h"

namespace {

// Any permission value other than OFF counts as granted.
bool granted(const std::atomic<switch_t>& permission) { return permission.load() != switch_t::OFF; }

// Audio and video: the element of their stream.
template <typename Test>
bool stream_switch_on(const webnet_connection_t& session, unsigned int index, Test test) {
    switch_list_t::reader switches = session.switches.read();
    // An index past the session's switch list means the session does not receive that stream.
    return index < switches.size() && test(switches[index]);
}

// Cursor, control, clipboard and screenshots: element 0.
template <typename Test>
bool first_switch_on(const webnet_connection_t& session, Test test) {
    switch_list_t::reader switches = session.switches.read();
    return !switches.empty() && test(switches[0]);
}

// Cursor updates need all three: the session is a controller, its online cursor permission is not
// OFF, and its first switch entry enables the cursor.
bool cursor_receiver(const webnet_connection_t& session) {
    return session.controller.load() && granted(session.online_switch.cursor) &&
           first_switch_on(session, [](const webnet_switch_t& s) { return s.cursor; });
}

bool clipboard_receiver(const webnet_connection_t& session) {
    return session.controller.load() && granted(session.online_switch.clip_server_to_client) &&
           first_switch_on(session, [](const webnet_switch_t& s) { return s.clip_server_to_client; });
}

// A key-flagged message opens the stream for the session; anything else
// reaches it only once the stream is open.
bool video_receiver(const webnet_connection_t& session, unsigned int index, bool key_frame) {
    if (!session.controller.load() || !granted(session.online_switch.video)) {
        return false;
    }
    switch_list_t::reader switches = session.switches.read();
    if (index >= switches.size() || !switches[index].video) {
        return false;
    }
    // The latch is per switch entry, and nothing here clears it. E.g. delta frames sent before a
    // session's first key frame on that index are dropped for that session, and every frame after
    // that key frame passes.
    if (key_frame) {
        switches[index].key_frame_latch.store(true);
        return true;
    }
    return switches[index].key_frame_latch.load();
}

using message_t = std::vector<unsigned char>;
// One message for every recipient: never changed once built.
using shared_message_t = std::shared_ptr<const message_t>;

// Message buffers come back here once every transport is done with them, so
// a stream of frames reuses a few buffers rather than having the allocator
// hand out, trim and fault in fresh memory for each one.
class message_pool_t {
public:
    static constexpr size_t max_buffers = 8;
    // Buffers that grew past 4 MiB are freed rather than pooled, so idle pool memory is at most 8
    // × 4 MiB = 32 MiB.
    static constexpr size_t max_capacity = 4u * 1024 * 1024;

    // Never destroyed: transport threads may return buffers until the process ends.
    static message_pool_t& instance() {
        static message_pool_t* pool = new message_pool_t;
        return *pool;
    }

    // The lock covers only the pop, and a fresh vector is allocated outside it when the pool is
    // empty. The returned pointer's deleter hands the vector to give_back instead of deleting it,
    // on whichever thread drops the last reference.
    std::shared_ptr<message_t> take() {
        std::unique_ptr<message_t> buffer;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!free_.empty()) {
                buffer = std::move(free_.back());
                free_.pop_back();
            }
        }
        if (!buffer) {
            buffer = std::make_unique<message_t>();
        }
        return std::shared_ptr<message_t>(buffer.release(),
                                          [](message_t* done) { instance().give_back(done); });
    }

private:
    void give_back(message_t* done) {
        // Taking ownership first means every early return below deletes the vector: when it is too
        // large, or when the pool already holds max_buffers.
        std::unique_ptr<message_t> buffer(done);
        if (buffer->capacity() > max_capacity) {
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (free_.size() < max_buffers) {
            free_.push_back(std::move(buffer));
        }
    }

    std::mutex mutex_;
    std::vector<std::unique_ptr<message_t>> free_;
};

shared_message_t pack(av_type_t type, const void* record, unsigned int record_size, const unsigned char* data,
                      unsigned int size) {
    // The pooled deleter travels with the pointer when it becomes a pointer to const.
    std::shared_ptr<message_t> message = message_pool_t::instance().take();
    WebnetManagerImpl::package_data(*message, type, record, record_size, data, size);
    return message;
}

// Packs the message once the first session takes it, so a frame no session
// receives is never copied.
template <typename Record>
auto build(av_type_t type, const Record& record, const unsigned char* data, unsigned int size) {
    // Captures the record by value but data only as a pointer, so the payload must stay valid
    // until fan_out returns; each sender here calls fan_out before returning. encode runs on a
    // copy, which leaves the caller's record as given.
    return [type, record, data, size] {
        Record encoded = record;
        encoded.encode();
        return pack(type, &encoded, sizeof(encoded), data, size);
    };
}

// A message already packed.
auto built(const message_t& message) {
    // Captures the message by reference, so it must outlive fan_out. Each call copies it into a
    // new vector outside the pool.
    return [&message] { return std::make_shared<const message_t>(message); };
}

// Raw TCP queues the one message for every session without copying it
// again (same bytes on the wire); the other transports take their own copy.
void send_message(const webnet_connection_t& session, channel_t channel, const shared_message_t& message) {
    // The channel's value indexes the per-channel connection arrays. The shared buffer goes to raw
    // TCP only when the channel is connected and has no websocket; in every other case send_data
    // gets a pointer and size.
    const size_t index = static_cast<size_t>(channel);
    if (session.check_connection(channel) && !session.websocket_connections[index].load()) {
        if (auto raw_tcp = session.raw_tcp_connections[index].load()) {
            raw_tcp->send_buffer_share(message);
            return;
        }
    }
    session.send_data(channel, message->data(), static_cast<unsigned int>(message->size()));
}

packet_data_t packet_record(unsigned long long pts, unsigned int index, unsigned int size) {
    packet_data_t record{};
    record.pts = pts;
    record.index = index;
    record.length = size;
    return record;
}

}  // namespace

template <typename Build, typename Filter>
void WebnetManagerImpl::fan_out(channel_t channel, Build build, Filter filter) {
    // build runs at most once per call, at the first session the filter accepts, and not at all
    // when none does. Null entries in the snapshot are skipped.
    std::vector<webnet_connection_t*> sessions;
    get_fast_webnet_connection(sessions);
    shared_message_t message;
    for (webnet_connection_t* session : sessions) {
        if (session != nullptr && filter(*session)) {
            if (!message) {
                message = build();
            }
            send_message(*session, channel, message);
        }
    }
}

void WebnetManagerImpl::send_to_sessions(const std::vector<unsigned char>& message, bool controllers_only) {
    // With controllers_only false, every session gets the message, controller or not.
    fan_out(channel_t::MAIN, built(message), [controllers_only](const webnet_connection_t& session) {
        return !controllers_only || session.controller.load();
    });
}

bool WebnetManagerImpl::send_audio_data(const unsigned char* data, unsigned int size, unsigned long long pts,
                                        unsigned int index) {
    // Audio recipients are chosen per stream: the index selects the switch entry whose audio flag
    // must be set.
    if (data == nullptr || size == 0) {
        return false;
    }
    const auto message = build(av_type_t::AUDIO_DATA, packet_record(pts, index, size), data, size);
    fan_out(channel_t::AUDIO, message, [index](const webnet_connection_t& session) {
        return session.controller.load() && granted(session.online_switch.audio) &&
               stream_switch_on(session, index, [](const webnet_switch_t& s) { return s.audio; });
    });
    return true;
}

bool WebnetManagerImpl::send_video_data(const unsigned char* data, unsigned int size, unsigned long long pts,
                                        unsigned int index, bool key_frame) {
    if (data == nullptr || size == 0) {
        return false;
    }
    video_data_t record{};
    record.pts = pts;
    record.index = index;
    record.length = size;
    // key_frame goes into the record for the receiver and also into the filter, where it opens the
    // stream's latch.
    record.key_frame = key_frame ? 1 : 0;
    const auto message = build(av_type_t::VIDEO_DATA, record, data, size);
    fan_out(channel_t::VIDEO, message, [index, key_frame](const webnet_connection_t& session) {
        return video_receiver(session, index, key_frame);
    });
    return true;
}

bool WebnetManagerImpl::send_cursor_data(const cursor_data_t& cursor, const unsigned char* data,
                                         unsigned int size) {
    // A null payload is allowed only with size 0, which sends the cursor record alone.
    if (data == nullptr && size != 0) {
        return false;
    }
    fan_out(channel_t::CONTROL, build(av_type_t::CURSOR_DATA, cursor, data, size), cursor_receiver);
    return true;
}

bool WebnetManagerImpl::send_cursor_shape(shape_t shape) {
    cursor_shape_t record{};
    record.shape = shape;
    // Shape changes carry the record with no payload.
    fan_out(channel_t::CONTROL, build(av_type_t::CURSOR_SHAPE, record, nullptr, 0), cursor_receiver);
    return true;
}

bool WebnetManagerImpl::send_png_cursor_data(const png_cursor_data_t& cursor, const unsigned char* png,
                                             unsigned int size) {
    if (png == nullptr && size != 0) {
        return false;
    }
    fan_out(channel_t::CONTROL, build(av_type_t::PNG_CURSOR_DATA, cursor, png, size), cursor_receiver);
    return true;
}

bool WebnetManagerImpl::send_control_data(const unsigned char* data, unsigned int size,
                                          unsigned long long pts) {
    if (data == nullptr || size == 0) {
        return false;
    }
    // Control data always uses stream index 0 in its record and is filtered on switch entry 0.
    const auto message = build(av_type_t::CONTROL_DATA, packet_record(pts, 0, size), data, size);
    fan_out(channel_t::CONTROL, message, [](const webnet_connection_t& session) {
        return session.controller.load() && granted(session.online_switch.control) &&
               first_switch_on(session, [](const webnet_switch_t& s) { return s.control; });
    });
    return true;
}

bool WebnetManagerImpl::send_clipboard_data(const unsigned char* data, unsigned int size) {
    WEBNET_LOG(DBG_LEVEL, "WebnetManagerImpl::send_clipboard_data");
    if (data == nullptr || size == 0) {
        return false;
    }
    clipboard_data_t record{};
    record.length = size;
    fan_out(channel_t::CLIPBOARD, build(av_type_t::CLIPBOARD_DATA, record, data, size),
            [](const webnet_connection_t& session) {
                // The log runs once for each session that will receive the clipboard.
                if (!clipboard_receiver(session)) {
                    return false;
                }
                WEBNET_LOG(DBG_LEVEL, "webnet_connection->send_data(channel_t::CLIPBOARD");
                return true;
            });
    return true;
}

bool WebnetManagerImpl::send_screenshot_data(const screenshot_params_t& request, bool flag,
                                             const unsigned char* data, unsigned int size,
                                             unsigned int access_key) {
    if (data == nullptr && size != 0) {
        return false;
    }
    screenshot_params_t params = request;
    params.length = size;
    params.flag = flag ? 1 : 0;
    fan_out(channel_t::CLIPBOARD, build(av_type_t::SCREENSHOT_PARAMS, params, data, size),
            [access_key](const webnet_connection_t& session) {
                // Only the session with the matching access key can get the screenshot, and only
                // if it also passes the clipboard filter. It travels on the clipboard channel.
                return session.access_key == access_key && clipboard_receiver(session);
            });
    return true;
}

bool WebnetManagerImpl::send_exit_notification(const unsigned char* data, unsigned int size) {
    if (data == nullptr || size == 0) {
        return false;
    }
    fan_out(
        channel_t::MAIN, [data, size] { return pack(av_type_t::EXIT_NOTIFICATION, nullptr, 0, data, size); },
        [](const webnet_connection_t&) { return true; });
    return true;
}

bool WebnetManagerImpl::is_send_video_data_enable() const {
    std::vector<webnet_connection_t*> sessions;
    get_fast_webnet_connection(sessions);
    for (const webnet_connection_t* session : sessions) {
        // Returns false as soon as any controller with video permission has echo_flag set. With no
        // such session, including no sessions at all, it returns true.
        if (session != nullptr && session->controller.load() && granted(session->online_switch.video) &&
            session->echo_flag.load()) {
            return false;
        }
    }
    return true;
}
