#ifndef PIVREL_UTILITY_UNCOPY_H
#define PIVREL_UTILITY_UNCOPY_H

#include <pthread.h>

#include <list>
#include <string>

namespace Pivrel {

// Base of every class that may be neither copied nor assigned.
class Uncopy {
protected:
    Uncopy() {}
    ~Uncopy() {}

public:
    Uncopy(const Uncopy&) = delete;
    Uncopy& operator=(const Uncopy&) = delete;
};

template <bool ProcessPrivate>
class UnixMutexLocker;

// A named, process-private mutex of the default (non-recursive) type.
template <>
class UnixMutexLocker<true> : private Uncopy {
public:
    explicit UnixMutexLocker(const char* name) : name_(name ? name : "") {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_PRIVATE);
        pthread_mutex_init(&mutex_, &attr);
        pthread_mutexattr_destroy(&attr);
    }
    ~UnixMutexLocker() { pthread_mutex_destroy(&mutex_); }

    bool acquire() const { return pthread_mutex_lock(&mutex_) == 0; }
    void release() const { pthread_mutex_unlock(&mutex_); }

    const std::string& name() const { return name_; }

private:
    std::string name_;
    mutable pthread_mutex_t mutex_;
};

// Scoped lock: takes the lock on construction, gives it back on destruction.
template <typename Lock>
class Guard : private Uncopy {
public:
    explicit Guard(Lock& lock) : held_(false), lock_(lock) { acquire(); }
    ~Guard() { release(); }

    void acquire() {
        if (!held_) {
            held_ = lock_.acquire();
        }
    }

    void release() {
        if (held_) {
            lock_.release();
            held_ = false;
        }
    }

private:
    bool held_;
    Lock& lock_;
};

// One process-wide object per type. The static creator makes every
// instantiated singleton build its object among the static initialisers.
template <typename T>
class Singleton {
private:
    struct object_creator {
        object_creator() { Singleton<T>::instance(); }
        void do_nothing() const {}
    };
    static object_creator creator;

public:
    static T& instance() {
        static T obj;
        creator.do_nothing();
        return obj;
    }

    Singleton() = delete;
};

template <typename T>
typename Singleton<T>::object_creator Singleton<T>::creator;

// A locked first-in first-out free list of heap objects. Objects come back
// out in whatever state they went in; users reset what they need.
template <typename T, typename Lock>
class ObjectPool : private Uncopy {
public:
    ObjectPool(const char* name, const char* lock_name) : name_(name ? name : ""), lock_(lock_name) {}
    ~ObjectPool() { clear(); }

    // Returns the object released longest ago, or a new one; null when
    // no object can be made.
    T* acquire() {
        Guard<Lock> guard(lock_);
        if (!objects_.empty()) {
            T* object = objects_.front();
            objects_.pop_front();
            return object;
        }
        try {
            return new T();
        } catch (...) {
            return nullptr;
        }
    }

    void release(T*& object) {
        if (object == nullptr) {
            return;
        }
        Guard<Lock> guard(lock_);
        objects_.push_back(object);
        object = nullptr;
    }

    void clear() {
        Guard<Lock> guard(lock_);
        for (T* object : objects_) {
            delete object;
        }
        objects_.clear();
    }

    unsigned long size() {
        Guard<Lock> guard(lock_);
        return objects_.size();
    }

    // Moves every pooled object to the end of `out`, leaving the pool empty.
    void operator>>(std::list<T*>& out) {
        if (&out == &objects_) {
            return;
        }
        Guard<Lock> guard(lock_);
        out.splice(out.end(), objects_);
    }

    // Moves every object of `in` to the end of the pool, leaving `in` empty.
    void operator<<(std::list<T*>& in) {
        if (&in == &objects_) {
            return;
        }
        Guard<Lock> guard(lock_);
        objects_.splice(objects_.end(), in);
    }

    const std::string& name() const { return name_; }

private:
    std::string name_;
    std::list<T*> objects_;
    Lock lock_;
};

}  // namespace Pivrel

#endif
