/*
 * Runs posted work one item at a time on a thread of its own. The object and the thread share a
 * State: post and cancel_pending change the deque under its mutex and signal the condition
 * variable, serve pops one item and runs it with the mutex released, and wait_until_finished waits
 * until the deque is empty and nothing is running. The destructor sets stopping, and serve returns
 * only once the deque is empty.
 */
#include "platform/src/thread_serial_queue.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "thread/mutex.h"

namespace Platform {

struct ThreadSerialQueue::State {
    // Guards the fields below; never held while work runs or is destroyed.
    Pivrel::Mutex mutex;
    std::condition_variable changed;
    std::deque<work_t> queue GUARDED_BY(mutex);
    bool busy GUARDED_BY(mutex) = false;
    bool stopping GUARDED_BY(mutex) = false;
    std::thread::id thread;
};

ThreadSerialQueue::ThreadSerialQueue(const std::string& label, queue_priority_t /*priority*/)
    : state_(std::make_shared<State>()) {
    // The mutex is held until the thread's id is stored, so serve cannot lock it and run work
    // before is_current can recognise its thread.
    Pivrel::UniqueLock lock(state_->mutex);
    thread_ = std::thread(&ThreadSerialQueue::serve, state_, label);
    state_->thread = thread_.get_id();
}

ThreadSerialQueue::~ThreadSerialQueue() {
    {
        Pivrel::MutexLock lock(state_->mutex);
        state_->stopping = true;
        state_->changed.notify_all();
    }
    // When work on the queue's own thread destroys the queue, it cannot join itself, so the thread
    // is detached and keeps State alive through its own copy.
    if (is_current()) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

std::unique_ptr<SerialQueue> ThreadSerialQueue::make(const std::string& label, queue_priority_t priority) {
    return std::unique_ptr<SerialQueue>(new ThreadSerialQueue(label, priority));
}

void ThreadSerialQueue::serve(std::shared_ptr<State> state, std::string label) {
    // Thread names are limited to 15 characters plus the terminator, so longer labels are cut.
    pthread_setname_np(pthread_self(), label.substr(0, 15).c_str());
    Pivrel::UniqueLock lock(state->mutex);
    for (;;) {
        state->changed.wait(
            lock.native(), [&]() REQUIRES(state->mutex) { return !state->queue.empty() || state->stopping; });
        if (state->queue.empty()) {
            return;
        }
        work_t work = std::move(state->queue.front());
        state->queue.pop_front();
        state->busy = true;
        lock.unlock();
        work();
        // The finished work is destroyed before the mutex is locked again, so destructors of its
        // captures may post without deadlocking.
        work = nullptr;
        lock.lock();
        state->busy = false;
        state->changed.notify_all();
    }
}

void ThreadSerialQueue::post(work_t work) {
    Pivrel::MutexLock lock(state_->mutex);
    state_->queue.push_back(std::move(work));
    state_->changed.notify_all();
}

void ThreadSerialQueue::cancel_pending() {
    std::deque<work_t> dropped;
    Pivrel::MutexLock lock(state_->mutex);
    dropped.swap(state_->queue);
    state_->changed.notify_all();
    // `dropped` goes after the lock (declared before it): its captures may post again.
}

bool ThreadSerialQueue::wait_until_finished() {
    // On the queue's own thread the wait would never end, so it returns false at once.
    if (is_current()) {
        return false;
    }
    Pivrel::UniqueLock lock(state_->mutex);
    state_->changed.wait(lock.native(),
                         [&]() REQUIRES(state_->mutex) { return state_->queue.empty() && !state_->busy; });
    return true;
}

bool ThreadSerialQueue::is_current() const { return std::this_thread::get_id() == state_->thread; }

}  // namespace Platform
