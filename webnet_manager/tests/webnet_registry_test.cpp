/*
 * Drives a WebnetRegistry on one thread with a fake clock, checking its published snapshots across
 * two buffers, key and online-key lookups, deferred deletion of removed sessions and the history
 * collection. The fixture creates sessions with increasing access keys and hands their ownership
 * to the registry, keeping only raw pointers to compare against snapshots. Time moves only when a
 * test assigns fake_seconds, so removal deadlines and ticks are exact: a removal at 1000 is due at
 * 1061 and not before.
 */
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "webnet_registry.h"

namespace {

// Seconds reported by fake_clock; SetUp resets it to 1000 so every test's removal deadlines start
// from the same point.
std::atomic<uint64_t> fake_seconds{1000};

Pivrel::MonotonicTime fake_clock() { return Pivrel::MonotonicTime(fake_seconds.load(), 0); }

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake_seconds = 1000;
        // The clock must be installed before any append or remove, otherwise removal deadlines
        // would be taken from another clock.
        registry.set_clock(&fake_clock);
    }
    // Keys start at 1 and rise, so no session gets key 0, which find treats as absent; the online
    // key is registered only when non-empty.
    webnet_connection_t* add(const std::string& online_key = "") {
        auto session = std::make_unique<webnet_connection_t>();
        session->access_key = ++last_key;
        session->online_key = online_key;
        webnet_connection_t* raw = session.get();
        EXPECT_TRUE(registry.append(std::move(session), !online_key.empty()));
        return raw;
    }
    // The history entry gets authenticate time 1; in_control decides whether it outlives the
    // session's deletion.
    webnet_connection_t* add_with_history(const std::string& token, bool in_control) {
        webnet_connection_t* session = add();
        session->detail = registry.add_history(token, 1);
        session->detail->in_control = in_control;
        return session;
    }
    // The returned flag is dropped here, so "nothing published" reads as an empty vector.
    std::vector<webnet_connection_t*> snapshot() {
        std::vector<webnet_connection_t*> out;
        registry.snapshot(out);
        return out;
    }

    WebnetRegistry registry;
    uint32_t last_key = 0;
};

// 255 sessions fit buffer 0 and the 256th moves to buffer 1; removing 200 of the 256 leaves 56 but
// keeps index 1, and only clear returns to 0.
TEST_F(RegistryTest, The256thSessionMovesTheSnapshotToTheNextBufferAndRemovalNeverMovesBack) {
    std::vector<webnet_connection_t*> sessions;
    for (int i = 0; i < 255; ++i) {
        sessions.push_back(add());
    }
    EXPECT_EQ(registry.buffer_index(), 0u);
    EXPECT_EQ(snapshot(), sessions);
    sessions.push_back(add());
    EXPECT_EQ(registry.buffer_index(), 1u);
    EXPECT_EQ(snapshot(), sessions);

    for (int i = 0; i < 200; ++i) {
        registry.remove(sessions.front());
        sessions.erase(sessions.begin());
    }
    EXPECT_EQ(registry.buffer_index(), 1u);
    EXPECT_EQ(snapshot(), sessions);
    registry.clear();
    EXPECT_EQ(registry.buffer_index(), 0u);
    EXPECT_TRUE(snapshot().empty());
}

TEST_F(RegistryTest, RepeatedOrUnknownChangesLeaveTheSnapshotAlone) {
    webnet_connection_t* first = add();
    webnet_connection_t* second = add();
    const uint64_t version = registry.version();

    // Handing over a session the registry already owns takes nothing twice.
    EXPECT_TRUE(registry.append(std::unique_ptr<webnet_connection_t>(first), false));
    // A null session is refused, while re-appending an owned one reports success without changing
    // the version.
    EXPECT_FALSE(registry.append(nullptr, false));
    webnet_connection_t stranger;
    stranger.access_key = first->access_key;
    registry.remove(&stranger);
    registry.remove(nullptr);
    EXPECT_EQ(registry.version(), version);
    EXPECT_EQ(snapshot(), (std::vector<webnet_connection_t*>{first, second}));
    EXPECT_EQ(registry.find(first->access_key), first);

    // Removal keeps the others' order; removing the last publishes nothing.
    registry.remove(first);
    EXPECT_EQ(snapshot(), std::vector<webnet_connection_t*>{second});
    registry.remove(second);
    // Prefilled with a stale pointer to show that a false return also empties the output.
    std::vector<webnet_connection_t*> out{second};
    EXPECT_FALSE(registry.snapshot(out));
    EXPECT_TRUE(out.empty());
}

TEST_F(RegistryTest, KeysFindTheRegisteredSessionUntilItIsRemovedOrReleased) {
    webnet_connection_t* holder = add("shared");
    webnet_connection_t* plain = add();
    EXPECT_EQ(registry.find(holder->access_key), holder);
    EXPECT_EQ(registry.online_key_owner("shared"), holder->access_key);
    EXPECT_EQ(registry.online_key_owner(""), 0u);  // not registered by online key
    EXPECT_EQ(registry.find(0), nullptr);

    // A newcomer with the same online key takes it; removing the old holder
    // leaves it with the newcomer.
    webnet_connection_t* newcomer = add("shared");
    EXPECT_EQ(registry.online_key_owner("shared"), newcomer->access_key);
    registry.remove(holder);
    EXPECT_EQ(registry.find(holder->access_key), nullptr);
    EXPECT_EQ(registry.online_key_owner("shared"), newcomer->access_key);
    registry.remove(newcomer);
    EXPECT_EQ(registry.online_key_owner("shared"), 0u);

    std::vector<uint32_t> visited;
    registry.for_each([&visited](webnet_connection_t* session) { visited.push_back(session->access_key); });
    EXPECT_EQ(visited, std::vector<uint32_t>{plain->access_key});

    // Releasing forgets the keys; the session stays published until cleared.
    plain->controller = true;
    registry.release_connections();
    EXPECT_EQ(registry.find(plain->access_key), nullptr);
    EXPECT_FALSE(plain->controller.load());
    EXPECT_EQ(snapshot(), std::vector<webnet_connection_t*>{plain});
}

TEST_F(RegistryTest, RemovedSessionsAreDeletedAtTheFirstTickPastTheirDeadlineOldestFirst) {
    webnet_connection_t* first = add_with_history("first", false);
    webnet_connection_t* second = add_with_history("second", true);
    webnet_connection_t* kept = add_with_history("kept", false);

    registry.remove(first);  // deadline 1060
    fake_seconds = 1010;
    registry.remove(second);  // deadline 1070

    struct Tick {
        uint64_t now;
        bool due;
        size_t pending;
        size_t history;
    };
    const Tick ticks[] = {
        {1059, false, 2, 3}, {1060, false, 2, 3},  // not yet: the deadline must be passed
        {1061, true, 1, 2},                        // first deleted, its history entry pruned
        {1070, false, 1, 2}, {1071, true, 0, 2},   // second deleted; in control, so its entry stays
        {2000, false, 0, 2},
    };
    // Each tick asks deletion_due before destroy_due, so "due" is the state before that tick's
    // deletions; at 1061 the history drops from 3 to 2 because first was not in control.
    for (const Tick& tick : ticks) {
        SCOPED_TRACE(tick.now);
        EXPECT_EQ(registry.deletion_due(tick.now), tick.due);
        registry.destroy_due(tick.now);
        EXPECT_EQ(registry.pending_deletions(), tick.pending);
        EXPECT_EQ(registry.history_size(), tick.history);
    }
    EXPECT_EQ(snapshot(), std::vector<webnet_connection_t*>{kept});
}

TEST_F(RegistryTest, CollectedStatesAreTheAuthenticatedEntriesInControl) {
    std::map<std::string, webnet_state_t> states;
    registry.collect_states(states);
    EXPECT_TRUE(states.empty());

    registry.add_history("a", 5)->in_control = true;
    registry.add_history("b", 5);                     // not in control
    registry.add_history("c", 0)->in_control = true;  // never authenticated
    registry.add_history("a", 9)->in_control = true;  // later entry replaces
    // Only in-control entries with a non-zero authenticate time count, one per token: "b" and "c"
    // drop out and "a" reports 9 from its later entry.
    registry.collect_states(states);
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states["a"].authenticate_time, 9u);

    registry.clear_history();
    EXPECT_EQ(registry.history_size(), 0u);
}

}  // namespace
