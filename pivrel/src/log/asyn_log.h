#ifndef PIVREL_LOG_ASYN_LOG_H
#define PIVREL_LOG_ASYN_LOG_H

#include <list>

#include "log/log_base.h"

namespace Pivrel {

// Appends lines to in-memory blocks; one writer thread, shared by every
// asynchronous log of the process, writes the blocks to the files.
class AsynLog : public LogBase {
public:
    struct LOG_RECORD {
        static const unsigned long kCapacity = 16384;
        // Only `used` bytes of data are ever read: a new block is not zeroed.
        LOG_RECORD() : used(0) {}
        char data[kCapacity];
        unsigned long used;
    };
    typedef ObjectPool<LOG_RECORD, UnixMutexLocker<true> > RecordPool;

    AsynLog(const std::string& log_path, const std::string& name, PIVREL_LOG_LEVEL min_level,
            unsigned long file_size, bool console);
    // Writes whatever is still queued, then frees the blocks.
    virtual ~AsynLog();

    static bool acquire_write_thread();
    // Stops the writer; its last pass writes everything queued.
    static void release_write_thread();
    static void write_file();
    // One pass over all asynchronous logs; true when it wrote a byte.
    // wrote_full, when given, tells whether a full block was among them.
    static bool try_write_file(bool* wrote_full = NULL);
    static void push_asyn_log_object(AsynLog* log);
    static void pop_asyn_log_object(AsynLog* log);

protected:
    virtual void save_record(PIVREL_LOG_LEVEL level, const char* line, unsigned long length);

private:
    // Writes the full blocks, then the current one when no full block
    // arrived meanwhile; true when a byte was written. wrote_full is set
    // when a full block was written.
    bool write_queued(bool& wrote_full);

    RecordPool idle_pool_;
    RecordPool data_pool_;
    LOG_RECORD* current_record_;
    UnixMutexLocker<true> current_record_locker_;
};

}  // namespace Pivrel

#endif
