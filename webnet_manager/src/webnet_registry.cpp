/*
 * Owns every registered session and keeps several views of it. There are maps by access key and by
 * online key, and a vector in registration order. A copy of that vector's pointers sits in one of
 * four growing atomic buffers, read by the lock-free snapshot. append and remove bracket their
 * change to the vector with begin_update, publish and then setting the stable flag, and snapshot
 * checks that flag together with the version. Removed sessions wait in a deadline queue until
 * destroy_due deletes them, and their history entry is dropped there when they are out of control.
 */
#include "webnet_registry.h"

#include <algorithm>
#include <thread>

// The capacities are the largest unsigned values of 8, 16, 24 and 32 bits. publish moves to the
// next buffer once the registered count passes the current capacity.
const uint64_t WebnetRegistry::BUFFER_CAPACITIES[WebnetRegistry::BUFFER_COUNT] = {255, 65535, 16777215,
                                                                                  4294967295ull};

namespace {

// A snapshot reader that keeps losing against writers lets them run.
void reader_backoff(unsigned int& attempts) {
    // The first 64 retries spin; each later retry yields, so a reader looping on an unstable
    // snapshot leaves CPU time to the writer holding the manager's mutex.
    if (++attempts > 64) {
        std::this_thread::yield();
    }
}

}  // namespace

// Starts at version 0, stable, with nothing published and only the smallest buffer allocated. The
// larger buffers stay null until publish first needs them.
WebnetRegistry::WebnetRegistry()
    : clock_(&Pivrel::pivrel_monotonic_time),
      next_deadline_(0),
      version_(0),
      stable_(true),
      buffer_index_(0),
      published_count_(0) {
    for (auto& buffer : buffers_) {
        buffer.store(nullptr);
    }
    // This is the only buffer that exists before the first publish, so snapshot can always find a
    // buffer at index 0.
    buffers_[0].store(new entry_t[BUFFER_CAPACITIES[0]]());
}

WebnetRegistry::~WebnetRegistry() {
    // clear deletes the registered and deferred sessions through their unique_ptrs. The buffers,
    // which hold only raw pointers to them, are freed afterward.
    clear();
    for (auto& buffer : buffers_) {
        delete[] buffer.load();
    }
}

// ---- sessions ------------------------------------------------------------------

bool WebnetRegistry::append(std::unique_ptr<webnet_connection_t> session, bool by_online_key) {
    if (!session) {
        return false;
    }
    webnet_connection_t* raw = session.get();
    auto same = [raw](const std::unique_ptr<webnet_connection_t>& held) { return held.get() == raw; };
    // registered_ already owns this object. The argument's ownership is therefore released, not
    // used; letting the unique_ptr delete it here would free a session that is still registered.
    if (std::find_if(registered_.begin(), registered_.end(), same) != registered_.end()) {
        session.release();  // already ours
        return true;
    }
    // At MAX_SESSIONS the session is refused. clear_connection runs first, and the unique_ptr then
    // deletes the session on return.
    if (registered_.size() >= MAX_SESSIONS) {
        session->clear_connection();
        return false;
    }
    if (by_online_key) {
        // A later session with the same online key overwrites the owner. remove erases the entry
        // only while it still names the removed session's access key.
        by_online_key_[raw->online_key] = raw->access_key;
    }
    by_access_key_[raw->access_key] = raw;
    // stable_ goes false and the version changes before the vector does, and stable_ returns only
    // after publish has written every entry. A snapshot overlapping these steps sees one of these
    // and retries.
    begin_update();
    registered_.push_back(std::move(session));
    publish();
    stable_ = true;
    return true;
}

void WebnetRegistry::remove(webnet_connection_t* session) {
    auto found = std::find_if(
        registered_.begin(), registered_.end(),
        [session](const std::unique_ptr<webnet_connection_t>& held) { return held.get() == session; });
    // A null or unregistered pointer returns before anything changes. The search above only
    // compares the address and does not dereference it.
    if (session == nullptr || found == registered_.end()) {
        return;
    }
    // Ownership is moved out before erase, so the session outlives its removal and goes into the
    // deferred queue instead of being deleted.
    std::unique_ptr<webnet_connection_t> owned = std::move(*found);
    begin_update();
    registered_.erase(found);
    publish();
    stable_ = true;

    auto online = by_online_key_.find(session->online_key);
    if (online != by_online_key_.end() && online->second == session->access_key) {
        by_online_key_.erase(online);
    }
    // Both key entries are erased only if they still point at this session, so a newer session
    // already holding the same key keeps its entries.
    auto keyed = by_access_key_.find(session->access_key);
    if (keyed != by_access_key_.end() && keyed->second == session) {
        by_access_key_.erase(keyed);
    }

    // Deadlines come from the monotonic clock and are appended at the back, so the front is always
    // the earliest. next_deadline_ is set only when it was 0; otherwise the earlier pending
    // deadline stays the one deletion_due watches.
    const uint64_t deadline = now_seconds() + DELETION_DELAY;
    deferred_.emplace_back(deadline, std::move(owned));
    if (next_deadline_.load() == 0) {
        next_deadline_ = deadline;
    }
}

webnet_connection_t* WebnetRegistry::find(uint32_t access_key) const {
    auto found = by_access_key_.find(access_key);
    return found == by_access_key_.end() ? nullptr : found->second;
}

uint32_t WebnetRegistry::online_key_owner(const std::string& online_key) const {
    auto found = by_online_key_.find(online_key);
    return found == by_online_key_.end() ? 0 : found->second;
}

void WebnetRegistry::release_connections() {
    for (auto& entry : by_access_key_) {
        entry.second->clear_connection();
    }
    by_access_key_.clear();
    by_online_key_.clear();
}

void WebnetRegistry::clear() {
    buffer_index_ = 0;
    published_count_ = 0;
    by_access_key_.clear();
    by_online_key_.clear();
    registered_.clear();
    deferred_.clear();
    next_deadline_ = 0;
    version_ = 0;
    stable_ = true;
}

// ---- deferred deletion ---------------------------------------------------------

uint64_t WebnetRegistry::now_seconds() const { return clock_.load()().first; }

void WebnetRegistry::set_clock(clock_function_t clock) {
    // A null clock would be called by now_seconds, so null falls back to the monotonic raw clock.
    clock_ = clock != nullptr ? clock : &Pivrel::pivrel_monotonic_time;
}

bool WebnetRegistry::deletion_due(uint64_t now) const {
    const uint64_t next = next_deadline_.load();
    // The comparison is strict: with a next deadline of 100, now = 100 is not due and now = 101
    // is.
    return next != 0 && now > next;
}

void WebnetRegistry::destroy_due(uint64_t now) {
    if (!deletion_due(now)) {
        return;
    }
    // Once a deletion is due, every queued deadline up to and including now goes. For example, now
    // = 101 deletes deadlines 100 and 101 and keeps 102.
    while (!deferred_.empty() && deferred_.front().first <= now) {
        std::unique_ptr<webnet_connection_t> session = std::move(deferred_.front().second);
        deferred_.pop_front();
        if (session) {
            // The detail address is taken while the session still exists. prune_history then only
            // compares that address with history entries and reads the entry's in_control flag.
            const webnet_detail_t* detail = session->detail;
            session.reset();
            prune_history(detail);
        }
    }
    // The next deadline becomes the new front's, or 0 when the queue is empty, so deletion_due
    // reports nothing until remove queues another.
    next_deadline_ = deferred_.empty() ? 0 : deferred_.front().first;
}

// ---- history ---------------------------------------------------------------------

webnet_detail_t* WebnetRegistry::add_history(const std::string& token, uint64_t authenticate_time) {
    history_.emplace_back();
    webnet_detail_t* detail = &history_.back();
    detail->token = token;
    detail->state.authenticate_time = authenticate_time;
    return detail;
}

void WebnetRegistry::clear_history() { history_.clear(); }

void WebnetRegistry::collect_states(std::map<std::string, webnet_state_t>& states) const {
    for (const webnet_detail_t& detail : history_) {
        // Only entries that are in control and have a nonzero authenticate time are reported.
        // Because the map is keyed by token, the later of two entries with the same token wins.
        if (detail.in_control && detail.state.authenticate_time != 0) {
            states[detail.token] = detail.state;
        }
    }
}

void WebnetRegistry::prune_history(const webnet_detail_t* detail) {
    // A deleted session that is out of control can no longer be reported, so
    // its entry goes; otherwise connect/close cycles would grow the history.
    if (detail == nullptr || detail->in_control) {
        return;
    }
    // The history is a std::list, so the address add_history returned stays valid and can be
    // matched here by a linear search.
    for (auto entry = history_.begin(); entry != history_.end(); ++entry) {
        if (&*entry == detail) {
            history_.erase(entry);
            return;
        }
    }
}

// ---- the snapshot ------------------------------------------------------------------

void WebnetRegistry::begin_update() {
    // Both are sequentially consistent stores made before any entry changes. A reader that read
    // the old version while stable will see a different version at its second check and retry.
    stable_ = false;
    ++version_;
    // The entries written next must not become visible before the flag.
    std::atomic_thread_fence(std::memory_order_release);
}

void WebnetRegistry::publish() {
    uint32_t index = buffer_index_.load(std::memory_order_relaxed);
    // The buffer grows by one step at a time. With 255 sessions index 0 suffices; the 256th
    // registered session moves to index 1, which has 65535 slots. Only clear sets the index back
    // to 0.
    if (BUFFER_CAPACITIES[index] < registered_.size()) {
        ++index;
        if (buffers_[index].load(std::memory_order_relaxed) == nullptr) {
            // Each buffer is allocated once and kept until the destructor, so a reader still
            // copying from an older index reads allocated memory.
            buffers_[index].store(new entry_t[BUFFER_CAPACITIES[index]](), std::memory_order_release);
        }
        buffer_index_.store(index, std::memory_order_relaxed);
    }
    entry_t* buffer = buffers_[index].load(std::memory_order_relaxed);
    const uint32_t count = static_cast<uint32_t>(registered_.size());
    // The count is stored before the entries are rewritten. It is snapshot's version, stable and
    // double-copy checks, not this order, that reject a copy taken in between.
    published_count_.store(count, std::memory_order_relaxed);
    for (uint32_t i = 0; i < count; ++i) {
        buffer[i].store(registered_[i].get(), std::memory_order_relaxed);
    }
}

bool WebnetRegistry::snapshot(std::vector<webnet_connection_t*>& out) const {
    out.clear();
    std::vector<webnet_connection_t*> first;
    std::vector<webnet_connection_t*> second;
    for (unsigned int attempts = 0;; reader_backoff(attempts)) {
        // The version is read first, so any update that begins after this point has changed it by
        // the time of the second check.
        const uint64_t version = version_.load();
        if (!stable_.load()) {
            continue;
        }
        const uint32_t index = buffer_index_.load(std::memory_order_relaxed);
        const uint32_t count = published_count_.load(std::memory_order_relaxed);
        // With nothing published, snapshot returns false without copying. The same happens after
        // clear, which sets the count to 0.
        if (count == 0) {
            return false;
        }
        // Relaxed loads can pair an index from one update with a count from another. A pair that
        // does not fit its buffer is retried rather than read past the buffer's end.
        if (index >= BUFFER_COUNT || count > BUFFER_CAPACITIES[index]) {
            continue;
        }
        entry_t* buffer = buffers_[index].load(std::memory_order_acquire);
        if (buffer == nullptr) {
            continue;
        }
        copy_entries(buffer, count, first);
        // The copy must be complete before the version is checked again.
        std::atomic_thread_fence(std::memory_order_acquire);
        // A change of version, stability or buffer index since the first reads discards the copy.
        if (version_.load() != version || !stable_.load() ||
            buffer_index_.load(std::memory_order_relaxed) != index) {
            continue;
        }
        const uint32_t count_again = published_count_.load(std::memory_order_relaxed);
        if (count_again == 0) {
            return false;
        }
        // A count that changed between the two reads means another update came in, so the copy is
        // retried.
        if (count_again != count) {
            continue;
        }
        copy_entries(buffer, count, second);
        // The second copy must match the first entry for entry. Only then, with the version
        // unchanged, is the result handed out through a swap, without copying it again.
        if (first != second) {
            continue;
        }
        out.swap(second);
        return true;
    }
}

void WebnetRegistry::copy_entries(entry_t* buffer, uint32_t count, std::vector<webnet_connection_t*>& copy) {
    // resize reuses the vector's storage across retries; every slot up to count is overwritten by
    // the loop below.
    copy.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
        copy[i] = buffer[i].load(std::memory_order_relaxed);
    }
}

// ---- introspection ---------------------------------------------------------------

uint32_t WebnetRegistry::buffer_index() const { return buffer_index_.load(); }

uint64_t WebnetRegistry::version() const { return version_.load(); }

size_t WebnetRegistry::pending_deletions() const { return deferred_.size(); }

size_t WebnetRegistry::history_size() const { return history_.size(); }
