#ifndef WEBNET_MANAGER_WEBNET_REGISTRY_H
#define WEBNET_MANAGER_WEBNET_REGISTRY_H

// The session registry: owns every authenticated session from registration
// until its deferred deletion, finds sessions by access key and by online
// key, keeps the session history, and publishes the registered sessions in
// registration order to readers that take no lock.
//
// Concurrency. Every member but `snapshot` runs with the session manager's
// recursive mutex held, so there is one writer at a time; the registry takes
// no lock of its own and calls nothing outside itself but the sessions'
// `clear_connection`. `snapshot` takes no lock: the version counter and the
// stable flag are sequentially consistent atomics; the buffer entries, the
// current buffer index and the published count are relaxed atomics, so a
// reader may see a mix of old and new values, which the version, flag,
// index, count and double-copy checks reject. `deletion_due` reads only the
// atomic next deadline.
//
// Lifetimes. A removed session stays allocated for DELETION_DELAY seconds,
// so a pointer a reader took from a snapshot stays valid at least that long.
// Snapshot buffers are allocated at full capacity when first needed and
// freed only with the registry, so a reader copying from an older buffer
// reads valid memory.

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "time/time.h"
#include "webnet_connection.h"

class WebnetRegistry {
public:
    typedef Pivrel::MonotonicTime (*clock_function_t)();

    // Sessions beyond this many are refused, so the snapshot's fourth buffer
    // (2^32 - 1 entries) is never needed.
    static const uint32_t MAX_SESSIONS = 16777215;
    static const uint32_t BUFFER_COUNT = 4;
    static const uint64_t BUFFER_CAPACITIES[BUFFER_COUNT];
    static const uint64_t DELETION_DELAY = 60;  // seconds a removed session is kept

    WebnetRegistry();
    // Deletes every session, registered or removed.
    ~WebnetRegistry();
    WebnetRegistry(const WebnetRegistry&) = delete;
    WebnetRegistry& operator=(const WebnetRegistry&) = delete;

    // ---- sessions ----
    // Registers the session under its access key, and under its online key
    // when by_online_key, and publishes it. False for null, and when the
    // registry is full: the session then lets go of its connections and is
    // deleted. A session already registered stays as it is (true).
    bool append(std::unique_ptr<webnet_connection_t> session, bool by_online_key);
    // Unregisters the session and queues it for deletion DELETION_DELAY
    // seconds from now; a session not registered is left alone.
    void remove(webnet_connection_t* session);
    // Null when no session has the key.
    webnet_connection_t* find(uint32_t access_key) const;
    // The access key of the session holding the online key; 0 when none.
    uint32_t online_key_owner(const std::string& online_key) const;
    // visit(webnet_connection_t*) for every registered session, by access key.
    template <typename Visit>
    void for_each(Visit visit) const {
        for (const auto& entry : by_access_key_) {
            visit(entry.second);
        }
    }
    // Every registered session lets go of its connections and leaves
    // control; the keys are forgotten. The sessions stay published until clear.
    void release_connections();
    // Deletes every session, registered or removed, and publishes none.
    void clear();

    // ---- deferred deletion ----
    // Whole seconds of the monotonic raw clock.
    uint64_t now_seconds() const;
    // A removed session's deadline has passed: now is later than the oldest.
    bool deletion_due(uint64_t now) const;
    // When a deletion is due, deletes the removed sessions whose deadline is
    // not later than now, oldest first.
    void destroy_due(uint64_t now);
    // Tests replace the clock; null restores the monotonic raw clock.
    void set_clock(clock_function_t clock);

    // ---- history ----
    // A new entry at the end; its address stays valid until the entry goes.
    webnet_detail_t* add_history(const std::string& token, uint64_t authenticate_time);
    void clear_history();
    // The entries in control and authenticated, under their tokens; a later
    // entry with the same token replaces an earlier one.
    void collect_states(std::map<std::string, webnet_state_t>& states) const;

    // ---- lock-free reader ----
    // The sessions registered at one consistent moment; false when none.
    bool snapshot(std::vector<webnet_connection_t*>& out) const;

    // ---- introspection, for tests and diagnostics ----
    uint32_t buffer_index() const;
    uint64_t version() const;
    size_t pending_deletions() const;
    size_t history_size() const;

private:
    typedef std::atomic<webnet_connection_t*> entry_t;

    void begin_update();
    void publish();
    static void copy_entries(entry_t* buffer, uint32_t count, std::vector<webnet_connection_t*>& copy);
    void prune_history(const webnet_detail_t* detail);

    // Writers' side.
    std::map<uint32_t, webnet_connection_t*> by_access_key_;
    std::map<std::string, uint32_t> by_online_key_;
    std::vector<std::unique_ptr<webnet_connection_t>> registered_;                   // registration order
    std::list<std::pair<uint64_t, std::unique_ptr<webnet_connection_t>>> deferred_;  // oldest first
    std::list<webnet_detail_t> history_;
    std::atomic<clock_function_t> clock_;
    std::atomic<uint64_t> next_deadline_;  // 0 when nothing is queued

    // The published snapshot.
    std::atomic<uint64_t> version_;
    std::atomic<bool> stable_;
    std::atomic<entry_t*> buffers_[BUFFER_COUNT];
    std::atomic<uint32_t> buffer_index_;
    std::atomic<uint32_t> published_count_;
};

#endif
