/*
 * Ends the process through a replaceable function. terminate calls the current function, which by
 * default is end_process. set_terminate_function swaps it atomically and returns the one it
 * replaced.
 */
#include "process_exit.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace process_exit {

namespace {

void end_process(int status, bool run_exit_handlers) {
    if (run_exit_handlers) {
        // std::exit runs atexit handlers and static destructors; _exit skips them.
        std::exit(status);
    }
    _exit(status);
}

std::atomic<terminate_function_t> current_function{&end_process};

}  // namespace

void terminate(int status, bool run_exit_handlers) { current_function.load()(status, run_exit_handlers); }

terminate_function_t set_terminate_function(terminate_function_t function) {
    // A null function restores the default. The previous function is returned, or null when it was
    // the default, so passing the result back restores the earlier state.
    terminate_function_t previous = current_function.exchange(function ? function : &end_process);
    return previous == &end_process ? nullptr : previous;
}

}  // namespace process_exit
