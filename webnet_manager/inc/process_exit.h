#ifndef WEBNET_MANAGER_PROCESS_EXIT_H
#define WEBNET_MANAGER_PROCESS_EXIT_H

namespace process_exit {

// Ends the process with status: with run_exit_handlers false at once through
// _exit (no atexit handlers, no static destructors), otherwise through exit.
// Every self-ending path of the process goes through here, so a test can
// replace the function and observe the ending without dying; a replaced
// function returns and the caller goes on as if the process had ended.
void terminate(int status, bool run_exit_handlers);

typedef void (*terminate_function_t)(int status, bool run_exit_handlers);

// Installs function (null restores the real ending) and returns the previous one.
terminate_function_t set_terminate_function(terminate_function_t function);

}  // namespace process_exit

#endif
