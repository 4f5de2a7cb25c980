#ifndef PIVREL_LOG_LOG_H
#define PIVREL_LOG_LOG_H

#include <cstdint>
#include <string>

// Severity of a record; lower is more severe.
enum PIVREL_LOG_LEVEL : int32_t {
    CRI_LEVEL = 0,
    ERR_LEVEL = 1,
    WAR_LEVEL = 2,
    DBG_LEVEL = 3,
    TRK_LEVEL = 4,
};

enum PIVREL_LOG_TYPE : int32_t {
    RUN_LOG_TYPE = 0,
    DEBUG_LOG_TYPE = 1,
};

enum PIVREL_LOG_WRITE_MODE : int32_t {
    SYNC_WRITE_MODE = 0,
    ASYN_WRITE_MODE = 1,
    LAZY_WRITE_MODE = 2,
};

// The level names printed in log lines, 8 characters each.
extern const char* const PIVREL_LOG_LEVEL_INFO[5];
// "run" and "debug": each log's folder, file and configuration section name.
extern const char* const PIVREL_LOG_TYPE_INFO[2];

struct PIVREL_LOG_TYPE_CONFIG {
    PIVREL_LOG_WRITE_MODE write_mode;
    PIVREL_LOG_LEVEL min_level;
    unsigned long file_size;     // MiB at which the file rolls over
    unsigned long buffer_count;  // records a lazy log keeps
    bool output_to_console;
};

struct PIVREL_LOG_CONFIG {
    PIVREL_LOG_CONFIG() {}
    std::string log_path;
    PIVREL_LOG_TYPE_CONFIG log_type_config[2];
};

// Builds both logs and switches them on. On failure nothing is kept and
// logging stays off.
bool pivrel_log_init(const PIVREL_LOG_CONFIG& config);
// Switches both logs off, writes what is queued and destroys the writers.
void pivrel_log_exit();
void pivrel_log_enable_all();
void pivrel_log_disable_all();
void pivrel_log_enable(PIVREL_LOG_TYPE type);
void pivrel_log_disable(PIVREL_LOG_TYPE type);
void pivrel_log_set_level(PIVREL_LOG_TYPE type, PIVREL_LOG_LEVEL level);
void pivrel_log_set_console(PIVREL_LOG_TYPE type, bool console);

// One record to the run log and to the debug log.
void pivrel_run_log(PIVREL_LOG_LEVEL level, const char* file, const char* function, unsigned long line,
                    const char* format, ...) __attribute__((format(printf, 5, 6)));
// One record to the debug log only.
void pivrel_debug_log(PIVREL_LOG_LEVEL level, const char* file, const char* function, unsigned long line,
                      const char* format, ...) __attribute__((format(printf, 5, 6)));

#endif
