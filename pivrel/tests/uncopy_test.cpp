// test-labels: tsan
#include <list>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "utility/uncopy.h"

namespace {

using Locker = Pivrel::UnixMutexLocker<true>;

// Inheriting privately from Uncopy is enough to make Owned neither copyable nor assignable, while
// it stays default-constructible.
class Owned : private Pivrel::Uncopy {};

TEST(Uncopy, DerivedClassesCanNeitherBeCopiedNorAssigned) {
    EXPECT_FALSE(std::is_copy_constructible<Owned>::value);
    EXPECT_FALSE(std::is_copy_assignable<Owned>::value);
    EXPECT_TRUE(std::is_default_constructible<Owned>::value);
    EXPECT_FALSE(std::is_copy_constructible<Locker>::value);
    EXPECT_FALSE((std::is_copy_assignable<Pivrel::ObjectPool<int, Locker>>::value));
}

// Records what a guard does to its lock; `grant` is what acquire reports.
struct CountingLock {
    // The value acquire returns; false lets a test model a lock that cannot be taken.
    bool grant = true;
    int acquires = 0;
    int releases = 0;
    bool acquire() {
        ++acquires;
        return grant;
    }
    void release() { ++releases; }
};

// The guard tracks whether it holds the lock. Acquire while held and a second release do nothing,
// and the destructor releases only when held, which gives 2 releases for 2 acquisitions.
TEST(Guard, HoldsFromConstructionAndUnlocksExactlyOnce) {
    CountingLock lock;
    {
        Pivrel::Guard<CountingLock> guard(lock);
        EXPECT_EQ(lock.acquires, 1);
        guard.acquire();  // already held: no second lock
        EXPECT_EQ(lock.acquires, 1);
        guard.release();
        guard.release();
        EXPECT_EQ(lock.releases, 1);
        guard.acquire();
        EXPECT_EQ(lock.acquires, 2);
    }
    EXPECT_EQ(lock.releases, 2);
}

// A failed acquire leaves the guard not holding, so neither release nor the destructor reaches the
// lock.
TEST(Guard, FailedAcquisitionIsNeverUnlocked) {
    CountingLock lock;
    lock.grant = false;
    {
        Pivrel::Guard<CountingLock> guard(lock);
        guard.release();
    }
    EXPECT_EQ(lock.releases, 0);
}

// The destructor runs during unwinding, so the lock is released once even when a throw leaves the
// scope.
TEST(Guard, ReleasesWhenAnExceptionLeavesItsScope) {
    CountingLock lock;
    try {
        Pivrel::Guard<CountingLock> guard(lock);
        throw std::runtime_error("leave");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(lock.releases, 1);
}

// Four threads each add 10000 under the guard; any lost update would leave the counter below
// 40000. A nullptr name reads back as an empty string.
TEST(UnixMutexLocker, SerialisesThreadsAndKeepsItsName) {
    Locker lock("counter lock");
    EXPECT_EQ(lock.name(), "counter lock");
    EXPECT_EQ(Locker(nullptr).name(), "");

    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                Pivrel::Guard<Locker> guard(lock);
                ++counter;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(counter, 40000);
    // Free again after all guards are gone.
    EXPECT_TRUE(lock.acquire());
    lock.release();
}

// Counts Registry constructions. The test expects 1 before its first instance call, so the
// Singleton builds its object during static initialisation and reuses it afterwards.
int g_built_before_main = 0;
struct Registry {
    Registry() { ++g_built_before_main; }
    int value = 7;
};

TEST(Singleton, BuiltOnceDuringStartUp) {
    EXPECT_EQ(g_built_before_main, 1);
    Registry& first = Pivrel::Singleton<Registry>::instance();
    first.value = 9;
    EXPECT_EQ(&first, &Pivrel::Singleton<Registry>::instance());
    EXPECT_EQ(Pivrel::Singleton<Registry>::instance().value, 9);
    EXPECT_EQ(g_built_before_main, 1);
}

int g_alive = 0;
struct Tracked {
    Tracked() { ++g_alive; }
    // g_alive counts live objects, so tests can see when the pool creates or destroys one.
    virtual ~Tracked() { --g_alive; }
    int state = 0;
};

struct Unbuildable {
    // Always throws, so the pool never has an object to hand out.
    Unbuildable() { throw std::bad_alloc(); }
};

using Pool = Pivrel::ObjectPool<Tracked, Locker>;

class ObjectPoolTest : public ::testing::Test {
protected:
    // Every test must hand back what it took, because clear then has to destroy every object and
    // leave g_alive at 0.
    void TearDown() override {
        pool.clear();
        EXPECT_EQ(g_alive, 0);
    }
    Tracked* take() {
        Tracked* object = pool.acquire();
        EXPECT_NE(object, nullptr);
        return object;
    }
    Pool pool{"test pool", "test pool locker"};
};

// release takes the pointer by reference and nulls it. The pool hands objects back in release
// order and keeps their state, so x still has state 1.
TEST_F(ObjectPoolTest, HandsObjectsOutFirstInFirstOutWithoutResetting) {
    Tracked* a = take();
    Tracked* b = take();
    EXPECT_EQ(g_alive, 2);
    a->state = 1;
    Tracked* first = a;
    Tracked* second = b;
    pool.release(a);
    pool.release(b);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(pool.size(), 2u);

    Tracked* x = take();
    Tracked* y = take();
    EXPECT_EQ(x, first);
    EXPECT_EQ(y, second);
    EXPECT_EQ(x->state, 1);
    EXPECT_EQ(g_alive, 2);  // nothing new was made
    pool.release(x);
    pool.release(y);
}

TEST_F(ObjectPoolTest, ReleaseOfNullDoesNothing) {
    Tracked* none = nullptr;
    pool.release(none);
    EXPECT_EQ(pool.size(), 0u);
}

TEST_F(ObjectPoolTest, ClearDestroysEveryPooledObject) {
    std::list<Tracked*> out;
    for (int i = 0; i < 3; ++i)
        out.push_back(take());
    // operator<< moves every pointer in out into the pool, which then destroys them on clear.
    pool << out;
    EXPECT_EQ(g_alive, 3);
    pool.clear();
    EXPECT_EQ(g_alive, 0);
    EXPECT_EQ(pool.size(), 0u);
}

TEST_F(ObjectPoolTest, SpliceOperatorsMoveWholeListsInOrder) {
    Tracked* a = take();
    Tracked* b = take();
    Tracked* c = take();
    std::list<Tracked*> mine{c};
    std::list<Tracked*> incoming{a, b};
    pool << incoming;
    EXPECT_TRUE(incoming.empty());
    EXPECT_EQ(pool.size(), 2u);

    // operator>> appends the pool's objects to the end of mine, so {c} followed by {a, b} gives
    // {c, a, b}; putting mine back makes c the next one acquired.
    pool >> mine;
    EXPECT_EQ(pool.size(), 0u);
    EXPECT_EQ(mine, (std::list<Tracked*>{c, a, b}));
    pool << mine;
    EXPECT_EQ(pool.acquire(), c);
    pool.release(c);
}

TEST(ObjectPool, AcquireReturnsNullWhenNoObjectCanBeMade) {
    // Both names may be null, and acquire returns nullptr when constructing the object throws.
    Pivrel::ObjectPool<Unbuildable, Locker> pool(nullptr, nullptr);
    EXPECT_EQ(pool.name(), "");
    EXPECT_EQ(pool.acquire(), nullptr);
}

TEST(ObjectPool, DestructorFreesPooledObjects) {
    {
        Pool pool("p", "l");
        Tracked* a = pool.acquire();
        pool.release(a);
        EXPECT_EQ(g_alive, 1);
    }
    EXPECT_EQ(g_alive, 0);
}

}  // namespace
