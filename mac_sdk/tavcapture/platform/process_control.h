#ifndef TAVCAPTURE_PLATFORM_PROCESS_CONTROL_H
#define TAVCAPTURE_PLATFORM_PROCESS_CONTROL_H

namespace Platform {

// Ends the process: with run_exit_handlers through exit, otherwise at once
// without exit handlers. A replaced function may return.
using terminate_function_t = void (*)(int status, bool run_exit_handlers);

// The application's delegate: told on the main thread when the application
// is asked to terminate, before the process ends.
class ApplicationDelegateBase {
public:
    virtual ~ApplicationDelegateBase() = default;
    virtual void applicationWillTerminate() = 0;
};

// The process as an application: exit handlers, the one termination path and
// the terminate notification. Thread-safe.
class ProcessControl {
public:
    virtual ~ProcessControl() = default;

    // Runs handler when the process ends through exit; a handler added twice
    // still runs once. False when the C library's table is full.
    virtual bool add_exit_handler(void (*handler)()) = 0;
    // Ends the process through the termination function the platform was
    // made with (the one the session manager uses too).
    virtual void terminate(int status, bool run_exit_handlers) = 0;

    // Null: none. The delegate must outlive its registration.
    virtual void set_delegate(ApplicationDelegateBase* delegate) = 0;
    // From now on SIGTERM and SIGINT ask the application to terminate: the
    // main loop tells the delegate, then the process ends with status 0
    // through exit. Later requests while one is under way are ignored.
    virtual bool start_application() = 0;
};

}  // namespace Platform

#endif
