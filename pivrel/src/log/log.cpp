/*
 * Owns the two process-wide writers, run and debug, and routes each record to them.
 * pivrel_log_init builds one writer per type by its write mode and starts the shared asynchronous
 * writer thread when either writer needs it; only then does it publish both writers and open both
 * types. Logging calls check the open flags, count themselves as active and forward to the
 * published writer. pivrel_log_exit closes the flags, detaches the writers, waits for active calls
 * to end, stops the thread and deletes the writers.
 */
#include "log/log.h"

#include <atomic>
#include <cstdarg>
#include <new>
#include <thread>

#include "log/asyn_log.h"
#include "log/lazy_log.h"
#include "log/sync_log.h"

const char* const PIVREL_LOG_LEVEL_INFO[5] = {"Critical", "   Error", " Warning", "   Debug", "   Track"};
const char* const PIVREL_LOG_TYPE_INFO[2] = {"run", "debug"};

namespace {

using Pivrel::LogBase;

// Zero-initialised before any static constructor runs, so logging from a
// static initialiser finds logging off rather than garbage.
std::atomic<LogBase*> s_log[2];
std::atomic<bool> s_log_type_open[2];
// Remembers whether init acquired the writer thread, so exit releases it only in that case.
std::atomic<bool> s_need_aysn_write_thread;
// Calls that may be using a writer right now; pivrel_log_exit waits for them
// before it destroys the writers.
std::atomic<long> s_active_calls;

// Scoped counter of s_active_calls, held for the whole time a call may touch a writer.
class ActiveCall {
public:
    ActiveCall() { ++s_active_calls; }
    ~ActiveCall() { --s_active_calls; }
    ActiveCall(const ActiveCall&) = delete;
    ActiveCall& operator=(const ActiveCall&) = delete;
};

bool valid_type(PIVREL_LOG_TYPE type) { return type == RUN_LOG_TYPE || type == DEBUG_LOG_TYPE; }

bool valid_mode(PIVREL_LOG_WRITE_MODE mode) {
    return mode == SYNC_WRITE_MODE || mode == ASYN_WRITE_MODE || mode == LAZY_WRITE_MODE;
}

// Returns NULL when the mode is none of the three known ones, since the switch falls through, and
// when construction throws. The type index picks the folder and file name.
LogBase* make_writer(const std::string& path, int type, const PIVREL_LOG_TYPE_CONFIG& config) {
    const std::string name = PIVREL_LOG_TYPE_INFO[type];
    try {
        switch (config.write_mode) {
            case SYNC_WRITE_MODE:
                return new Pivrel::SyncLog(path, name, config.min_level, config.file_size,
                                           config.output_to_console);
            case ASYN_WRITE_MODE:
                return new Pivrel::AsynLog(path, name, config.min_level, config.file_size,
                                           config.output_to_console);
            case LAZY_WRITE_MODE:
                return new Pivrel::LazyLog(path, name, config.min_level, config.file_size,
                                           config.buffer_count, config.output_to_console);
        }
    } catch (...) {
    }
    return NULL;
}

void push_to(PIVREL_LOG_TYPE type, PIVREL_LOG_LEVEL level, const char* file, const char* function,
             unsigned long line, const char* format, va_list args) __attribute__((format(printf, 6, 0)));

void push_to(PIVREL_LOG_TYPE type, PIVREL_LOG_LEVEL level, const char* file, const char* function,
             unsigned long line, const char* format, va_list args) {
    if (!s_log_type_open[type]) {
        return;
    }
    LogBase* log = s_log[type].load();
    if (log == NULL) {
        return;
    }
    // Each writer formats from its own copy, because pivrel_run_log passes one list to two calls
    // and formatting consumes it.
    va_list copy;
    va_copy(copy, args);
    log->push_record(level, file, function, line, format, copy);
    va_end(copy);
}

}  // namespace

bool pivrel_log_init(const PIVREL_LOG_CONFIG& config) {
    // Tears down any earlier setup first, so a second init replaces it instead of leaking writers.
    pivrel_log_exit();
    const PIVREL_LOG_TYPE_CONFIG* types = config.log_type_config;
    if (!valid_mode(types[RUN_LOG_TYPE].write_mode) || !valid_mode(types[DEBUG_LOG_TYPE].write_mode)) {
        return false;
    }
    LogBase* made[2] = {NULL, NULL};
    bool need_thread = false;
    for (int type = RUN_LOG_TYPE; type <= DEBUG_LOG_TYPE; ++type) {
        made[type] = make_writer(config.log_path, type, types[type]);
        need_thread = need_thread || types[type].write_mode == ASYN_WRITE_MODE;
    }
    // If either writer is missing or the thread cannot be acquired, both writers are rolled back;
    // deleting NULL does nothing.
    if (made[0] == NULL || made[1] == NULL || (need_thread && !Pivrel::AsynLog::acquire_write_thread())) {
        delete made[0];
        delete made[1];
        return false;
    }
    // The flag and pointers are stored before the types open, so a call that sees a type open
    // finds its writer.
    s_need_aysn_write_thread = need_thread;
    s_log[RUN_LOG_TYPE] = made[0];
    s_log[DEBUG_LOG_TYPE] = made[1];
    pivrel_log_enable_all();
    return true;
}

void pivrel_log_exit() {
    pivrel_log_disable_all();
    // Detaching first makes later calls load NULL and return; only calls already holding a pointer
    // are waited for.
    LogBase* logs[2] = {s_log[RUN_LOG_TYPE].exchange(NULL), s_log[DEBUG_LOG_TYPE].exchange(NULL)};
    // A writer outlives every call that may still be inside it.
    while (s_active_calls != 0) {
        std::this_thread::yield();
    }
    // The thread stops while both writers still exist; its last pass writes whatever is queued.
    if (s_need_aysn_write_thread) {
        Pivrel::AsynLog::release_write_thread();
        s_need_aysn_write_thread = false;
    }
    delete logs[0];
    delete logs[1];
}

void pivrel_log_enable_all() {
    pivrel_log_enable(RUN_LOG_TYPE);
    pivrel_log_enable(DEBUG_LOG_TYPE);
}

void pivrel_log_disable_all() {
    pivrel_log_disable(RUN_LOG_TYPE);
    pivrel_log_disable(DEBUG_LOG_TYPE);
}

void pivrel_log_enable(PIVREL_LOG_TYPE type) {
    if (valid_type(type)) {
        s_log_type_open[type] = true;
    }
}

void pivrel_log_disable(PIVREL_LOG_TYPE type) {
    if (valid_type(type)) {
        s_log_type_open[type] = false;
    }
}

void pivrel_log_set_level(PIVREL_LOG_TYPE type, PIVREL_LOG_LEVEL level) {
    ActiveCall active;
    // valid_type keeps an out-of-range value from indexing s_log.
    LogBase* log = valid_type(type) ? s_log[type].load() : NULL;
    if (log != NULL) {
        log->set_min_level(level);
    }
}

void pivrel_log_set_console(PIVREL_LOG_TYPE type, bool console) {
    ActiveCall active;
    LogBase* log = valid_type(type) ? s_log[type].load() : NULL;
    if (log != NULL) {
        log->set_console_output_switch(console);
    }
}

void pivrel_run_log(PIVREL_LOG_LEVEL level, const char* file, const char* function, unsigned long line,
                    const char* format, ...) {
    // With both types closed, the call returns before it is counted. Otherwise push_to checks each
    // type's own flag, so a closed run log still lets the debug copy through.
    if (!s_log_type_open[RUN_LOG_TYPE] && !s_log_type_open[DEBUG_LOG_TYPE]) {
        return;
    }
    ActiveCall active;
    va_list args;
    va_start(args, format);
    push_to(RUN_LOG_TYPE, level, file, function, line, format, args);
    push_to(DEBUG_LOG_TYPE, level, file, function, line, format, args);
    va_end(args);
}

void pivrel_debug_log(PIVREL_LOG_LEVEL level, const char* file, const char* function, unsigned long line,
                      const char* format, ...) {
    if (!s_log_type_open[DEBUG_LOG_TYPE]) {
        return;
    }
    ActiveCall active;
    va_list args;
    va_start(args, format);
    push_to(DEBUG_LOG_TYPE, level, file, function, line, format, args);
    va_end(args);
}
