/*
 * Turns SIGTERM and SIGINT into an orderly shutdown on the main loop. start_application installs
 * handlers that write the signal number as one byte into a pipe. A watcher thread reads that pipe
 * and, for the first signal only, posts a task that tells the delegate and then terminates with
 * status 0 and exit handlers. stop_watching restores the previous handlers and joins the watcher,
 * and the destructor calls it. Only one object at a time can own the process-wide pipe.
 */
#include "platform/src/posix_process_control.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include "thread/mutex.h"

namespace Platform {

namespace {

const int SIGNALS[2] = {SIGTERM, SIGINT};
// What the watcher reads to stop, beside signal numbers.
const unsigned char STOP_WATCHING = 0;

// The write end of the owning object's pipe, or -1.
std::atomic<int> signal_pipe{-1};

// Restores errno because the write may change it under the code the signal interrupted.
void on_signal(int number) {
    const int saved = errno;
    const int fd = signal_pipe.load();
    if (fd >= 0) {
        const unsigned char byte = static_cast<unsigned char>(number);
        ssize_t ignored = ::write(fd, &byte, 1);
        (void)ignored;
    }
    errno = saved;
}

// std::exit runs atexit handlers and flushes streams; _exit ends the process at once without them.
void end_process(int status, bool run_exit_handlers) {
    if (run_exit_handlers) {
        std::exit(status);
    }
    _exit(status);
}

}  // namespace

PosixProcessControl::PosixProcessControl(std::shared_ptr<MainLoop> main_loop, terminate_function_t terminate)
    : main_loop_(std::move(main_loop)),
      terminate_(terminate != nullptr ? terminate : &end_process),
      delegate_(nullptr),
      terminating_(false),
      watching_(false),
      pipe_{-1, -1},
      previous_{} {}

PosixProcessControl::~PosixProcessControl() { stop_watching(); }

// The set keeps one handler from being passed to atexit twice, which would make it run twice; the
// set is shared by every object.
bool PosixProcessControl::add_exit_handler(void (*handler)()) {
    static Pivrel::Mutex registered_mutex;
    static std::set<void (*)()> registered;
    Pivrel::MutexLock lock(registered_mutex);
    if (registered.count(handler) != 0) {
        return true;
    }
    if (std::atexit(handler) != 0) {
        return false;
    }
    registered.insert(handler);
    return true;
}

void PosixProcessControl::terminate(int status, bool run_exit_handlers) {
    terminate_(status, run_exit_handlers);
}

void PosixProcessControl::set_delegate(ApplicationDelegateBase* delegate) { delegate_ = delegate; }

bool PosixProcessControl::start_application() {
    Pivrel::MutexLock lock(mutex_);
    if (watching_) {
        return true;
    }
    if (::pipe2(pipe_, O_CLOEXEC) != 0) {
        return false;
    }
    int expected = -1;
    if (!signal_pipe.compare_exchange_strong(expected, pipe_[1])) {
        ::close(pipe_[0]);
        ::close(pipe_[1]);
        pipe_[0] = pipe_[1] = -1;
        return false;  // another object owns the signals
    }
    ::fcntl(pipe_[1], F_SETFL, O_NONBLOCK);
    struct sigaction action {};
    action.sa_handler = &on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int i = 0; i < 2; ++i) {
        ::sigaction(SIGNALS[i], &action, &previous_[i]);
    }
    watcher_ = std::thread(&PosixProcessControl::watch, this, pipe_[0]);
    watching_ = true;
    return true;
}

void PosixProcessControl::watch(int read_end) {
    unsigned char byte = STOP_WATCHING;
    for (;;) {
        const ssize_t got = ::read(read_end, &byte, 1);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got != 1 || byte == STOP_WATCHING) {
            return;
        }
        // Once one request is posted, later signals are read and ignored.
        if (terminating_.exchange(true)) {
            continue;
        }
        std::weak_ptr<PosixProcessControl> self = weak_from_this();
        main_loop_->post([self] {
            if (std::shared_ptr<PosixProcessControl> control = self.lock()) {
                control->on_terminate_request();
            }
        });
    }
}

void PosixProcessControl::on_terminate_request() {
    if (ApplicationDelegateBase* delegate = delegate_.load()) {
        delegate->applicationWillTerminate();
    }
    terminate(0, true);
}

void PosixProcessControl::stop_watching() {
    Pivrel::MutexLock lock(mutex_);
    if (!watching_) {
        return;
    }
    for (int i = 0; i < 2; ++i) {
        ::sigaction(SIGNALS[i], &previous_[i], nullptr);
    }
    // Cleared before the stop byte is written, so no later handler run writes into the pipe once
    // it is closed.
    signal_pipe = -1;
    const unsigned char stop = STOP_WATCHING;
    ssize_t ignored = ::write(pipe_[1], &stop, 1);
    (void)ignored;
    watcher_.join();
    ::close(pipe_[0]);
    ::close(pipe_[1]);
    pipe_[0] = pipe_[1] = -1;
    watching_ = false;
}

}  // namespace Platform
