/*
 * Implements the service callbacks by appending a text record and the caller's thread id under one
 * mutex, then waking every waiter. The callbacks also keep the last connection, the connect user
 * pointer and each channel's name, which is taken from its first received packet, so tests can
 * look up a channel by that text. Accept, connect and open each answer false while their refusal
 * counter is above zero, and every refusal is used only once.
 */
#include "recording_service.h"

#include <algorithm>
#include <chrono>

// The counter is decremented only while it is positive, and compare_exchange_weak reloads left on
// failure. A counter of 1 becomes 0 and the call returns true; a counter of 0 returns false with
// no write, so concurrent callers get at most as many refusals as were set.
bool RecordingService::take(std::atomic<int>& refusals) {
    int left = refusals.load();
    while (left > 0 && !refusals.compare_exchange_weak(left, left - 1)) {
    }
    return left > 0;
}

bool RecordingService::on_connection_connect(std::shared_ptr<EnetConnectionBase> connection,
                                             const void* data) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The connection and user are stored before the record, so a test that sees "connect" can
        // already fetch them.
        last_connection = connection;
        user = data;
    }
    record("connect");
    return !take(refuse_connects);
}

bool RecordingService::on_connection_accept(std::shared_ptr<EnetConnectionBase> connection,
                                            unsigned short port) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        last_connection = connection;
    }
    record("accept " + std::to_string(port));
    return !take(refuse_accepts);
}

void RecordingService::on_connection_close(std::shared_ptr<EnetConnectionBase>) { record("disconnect"); }

bool RecordingService::on_channel_open(std::shared_ptr<EnetConnectionBase>,
                                       std::shared_ptr<EnetChannelBase> channel) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        // emplace leaves an existing entry for this pointer unchanged.
        names.emplace(channel.get(), "?");
    }
    record("open");
    return !take(refuse_opens);
}

bool RecordingService::on_channel_recv(std::shared_ptr<EnetConnectionBase> connection,
                                       std::shared_ptr<EnetChannelBase> channel, const void* data,
                                       unsigned long length) {
    const std::string text(static_cast<const char*>(data), length);
    RecvHook hook;
    {
        std::lock_guard<std::mutex> lock(mutex);
        hook = on_recv;
        // operator[] adds an empty name for a channel that on_channel_open never saw, so that
        // channel is still named by its first packet.
        std::string& name = names[channel.get()];
        if (name.empty() || name == "?") {
            name = text;
            // A later channel whose first packet has the same text replaces this one in the
            // lookup.
            named[text] = channel;
        }
    }
    record("recv " + text);
    // The hook is copied under the lock but called after the lock is released, so it can call back
    // into the service without deadlocking.
    if (hook) {
        hook(connection, channel, text);
    }
    return true;
}

void RecordingService::on_channel_close(std::shared_ptr<EnetConnectionBase>,
                                        std::shared_ptr<EnetChannelBase> channel) {
    std::string name;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto found = names.find(channel.get());
        name = found == names.end() ? "?" : found->second;
    }
    record("close " + name);
}

void RecordingService::set_on_recv(RecvHook hook) {
    std::lock_guard<std::mutex> lock(mutex);
    on_recv = std::move(hook);
}

void RecordingService::record(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex);
    log.push_back(event);
    log_threads.push_back(std::this_thread::get_id());
    // notify_all is used because several waiters may be waiting for different events.
    changed.notify_all();
}

std::vector<std::string> RecordingService::events() const {
    std::lock_guard<std::mutex> lock(mutex);
    return log;
}

std::vector<std::thread::id> RecordingService::threads() const {
    std::lock_guard<std::mutex> lock(mutex);
    return log_threads;
}

bool RecordingService::wait_for(const std::string& event, int timeout_ms) const {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate searches the whole log, so an event recorded before the call returns at once.
    return changed.wait_for(lock, std::chrono::milliseconds(scaled_ms(timeout_ms)),
                            [&] { return std::find(log.begin(), log.end(), event) != log.end(); });
}

std::shared_ptr<EnetConnectionBase> RecordingService::connection() const {
    std::lock_guard<std::mutex> lock(mutex);
    return last_connection;
}

std::shared_ptr<EnetChannelBase> RecordingService::channel(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex);
    auto found = named.find(name);
    return found == named.end() ? nullptr : found->second;
}

const void* RecordingService::connect_user() const {
    std::lock_guard<std::mutex> lock(mutex);
    return user;
}
