#ifndef PIVREL_THREAD_UNIX_THREAD_H
#define PIVREL_THREAD_UNIX_THREAD_H

#include <pthread.h>

#include <atomic>
#include <string>

#include "utility/uncopy.h"

namespace Pivrel {

typedef void* (*ThreadFunction)(void*);

// A joinable worker thread that is started and stopped explicitly. Its
// function polls running() and returns soon after it turns false.
class UnixJoinThread : private Uncopy {
public:
    UnixJoinThread(ThreadFunction function, void* argument, const char* name);
    ~UnixJoinThread();

    // Changes nothing while the thread runs.
    void set_thread_args(ThreadFunction function, void* argument, const char* name);
    // False when already running, without a function, or when the thread cannot start.
    bool acquire();
    // Clears the running flag and waits for the thread. Called on the thread
    // itself, it detaches instead, since a thread cannot wait for itself.
    void release();
    bool running() const;
    pthread_t thread_id() const;
    std::string thread_name();

private:
    ThreadFunction function_;
    void* argument_;
    std::string name_;
    pthread_t thread_;
    std::atomic<bool> running_;
    UnixMutexLocker<true> lock_;
};

// Starts a detached thread; its handle is not kept.
bool pivrel_create_detached_thread(ThreadFunction function, void* argument);

}  // namespace Pivrel

#endif
