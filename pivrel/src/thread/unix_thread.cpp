/*
 * Wraps one pthread that can be started, stopped and started again. acquire creates the thread
 * from the stored function and argument, release clears running_ and joins it, and set_thread_args
 * changes them only while stopped, each under a Guard on lock_. The destructor calls release, so
 * destroying the object waits for the thread. pivrel_create_detached_thread is a separate path
 * that keeps no handle.
 */
#include "thread/unix_thread.h"

namespace Pivrel {

UnixJoinThread::UnixJoinThread(ThreadFunction function, void* argument, const char* name)
    : function_(function),
      argument_(argument),
      name_(name ? name : ""),
      thread_(),
      running_(false),
      lock_("thread locker") {}

UnixJoinThread::~UnixJoinThread() { release(); }

void UnixJoinThread::set_thread_args(ThreadFunction function, void* argument, const char* name) {
    Guard<UnixMutexLocker<true> > guard(lock_);
    if (running_) {
        return;
    }
    function_ = function;
    argument_ = argument;
    name_ = name ? name : "";
}

bool UnixJoinThread::acquire() {
    Guard<UnixMutexLocker<true> > guard(lock_);
    if (running_ || function_ == NULL) {
        return false;
    }
    // The flag is set before pthread_create so the new thread, which polls running(), sees true
    // from its first check; it is put back to false if creation fails.
    running_ = true;
    if (pthread_create(&thread_, NULL, function_, argument_) != 0) {
        running_ = false;
        return false;
    }
    return true;
}

void UnixJoinThread::release() {
    Guard<UnixMutexLocker<true> > guard(lock_);
    if (!running_) {
        return;
    }
    // The flag is cleared before the join so the thread's loop sees false and returns, which lets
    // the join finish.
    running_ = false;
    if (pthread_equal(thread_, pthread_self())) {
        pthread_detach(thread_);
    } else {
        pthread_join(thread_, NULL);
    }
}

bool UnixJoinThread::running() const { return running_; }

pthread_t UnixJoinThread::thread_id() const { return pthread_self(); }

std::string UnixJoinThread::thread_name() { return name_; }

bool pivrel_create_detached_thread(ThreadFunction function, void* argument) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        return false;
    }
    bool ok = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0;
    pthread_t thread;
    ok = ok && pthread_create(&thread, &attr, function, argument) == 0;
    // The attributes are destroyed whether or not the thread started, and the result is true only
    // when every step succeeded.
    return pthread_attr_destroy(&attr) == 0 && ok;
}

}  // namespace Pivrel
