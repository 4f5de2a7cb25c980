#ifndef TAVCAPTURE_PLATFORM_SRC_POSIX_PROCESS_CONTROL_H
#define TAVCAPTURE_PLATFORM_SRC_POSIX_PROCESS_CONTROL_H

#include <signal.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/main_loop.h"
#include "platform/process_control.h"
#include "thread/mutex.h"

namespace Platform {

// Exit handlers through atexit; SIGTERM and SIGINT reach a watcher thread
// through a pipe that the signal handler writes, and the watcher hands the
// request to the main loop. One object at a time can own the two signals.
class PosixProcessControl : public ProcessControl, public std::enable_shared_from_this<PosixProcessControl> {
public:
    PosixProcessControl(std::shared_ptr<MainLoop> main_loop, terminate_function_t terminate);
    ~PosixProcessControl() override;
    PosixProcessControl(const PosixProcessControl&) = delete;
    PosixProcessControl& operator=(const PosixProcessControl&) = delete;

    bool add_exit_handler(void (*handler)()) override;
    void terminate(int status, bool run_exit_handlers) override;
    void set_delegate(ApplicationDelegateBase* delegate) override;
    bool start_application() override;

private:
    void watch(int read_end);
    void on_terminate_request();
    void stop_watching();

    std::shared_ptr<MainLoop> main_loop_;
    const terminate_function_t terminate_;
    std::atomic<ApplicationDelegateBase*> delegate_;
    std::atomic<bool> terminating_;
    // Guards the fields below: the signal set-up and its undoing.
    Pivrel::Mutex mutex_;
    bool watching_ GUARDED_BY(mutex_);
    int pipe_[2] GUARDED_BY(mutex_);
    struct sigaction previous_[2] GUARDED_BY(mutex_);
    std::thread watcher_;
};

}  // namespace Platform

#endif
