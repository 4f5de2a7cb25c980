#ifndef PIVREL_UTILITY_LOG_SWITCH_H
#define PIVREL_UTILITY_LOG_SWITCH_H

#include <string>

#include "log/log.h"
#include "utility/uncopy.h"

namespace Pivrel {

// Starts the process's logging once and ends it on destruction; used as
// Singleton<LogSwitch>, so logging ends, with every queued record written,
// when the process exits normally.
class LogSwitch : private Uncopy {
public:
    LogSwitch();
    ~LogSwitch();

    // Once initialised, further calls of either form return true and change
    // nothing; a failed init leaves the switch ready to try again.
    bool init(const PIVREL_LOG_CONFIG& config);
    // Reads the log configuration file (null or empty: "../../config/log.ini");
    // when it cannot be read or any key is missing or invalid, every setting
    // takes its default.
    bool init(const char* path);
    void exit();

    void enable(PIVREL_LOG_TYPE type);
    void disable(PIVREL_LOG_TYPE type);
    void enable_all();
    void disable_all();
    void set_min_level(PIVREL_LOG_TYPE type, PIVREL_LOG_LEVEL level);
    void set_console_output_switch(PIVREL_LOG_TYPE type, bool console);

private:
    bool m_initialised;
};

}  // namespace Pivrel

// Reads a log configuration file: "log_path" before any section, and for the
// sections "run" and "debug" the keys "write_mode", "min_level", "file_size",
// "buffer_count" and "output_to_console". False at the first key that is
// missing or invalid; fields read before it keep their values.
bool pivrel_log_load_config(const std::string& path, PIVREL_LOG_CONFIG& config);

// The logging configuration the system's programs use in code: both logs
// in folders under log_path, written synchronously, minimum level DBG_LEVEL,
// files rolling over at 10 MiB, 50 records, nothing on the console.
void pivrel_log_fill_config(const std::string& log_path, PIVREL_LOG_CONFIG& config);

#endif
