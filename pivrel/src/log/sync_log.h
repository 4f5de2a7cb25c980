#ifndef PIVREL_LOG_SYNC_LOG_H
#define PIVREL_LOG_SYNC_LOG_H

#include "log/log_base.h"

namespace Pivrel {

// Writes and flushes each line at once, on the logging thread.
class SyncLog : public LogBase {
public:
    SyncLog(const std::string& log_path, const std::string& name, PIVREL_LOG_LEVEL min_level,
            unsigned long file_size, bool console);
    virtual ~SyncLog();

protected:
    virtual void save_record(PIVREL_LOG_LEVEL level, const char* line, unsigned long length);
};

}  // namespace Pivrel

#endif
