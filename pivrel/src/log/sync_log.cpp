/*
 * Writes each accepted line to the file at once on the calling thread through LogBase::write,
 * keeping nothing in memory.
 */
#include "log/sync_log.h"

namespace Pivrel {

SyncLog::SyncLog(const std::string& log_path, const std::string& name, PIVREL_LOG_LEVEL min_level,
                 unsigned long file_size, bool console)
    : LogBase(log_path, name, min_level, file_size, console) {}

SyncLog::~SyncLog() {}

void SyncLog::save_record(PIVREL_LOG_LEVEL, const char* line, unsigned long length) { write(line, length); }

}  // namespace Pivrel
