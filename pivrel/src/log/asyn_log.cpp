#include "log/asyn_log.h"

#include <cstring>

#include "thread/unix_thread.h"
#include "time/time.h"

namespace Pivrel {

namespace {

typedef Guard<UnixMutexLocker<true> > Lock;

// The shared writer's state, built on first use and never destroyed, so that
// neither the order of static construction across files nor a log switched
// off during process exit can find it gone.
struct AsynStatics {
    AsynStatics() : s_write_file_thread(NULL, NULL, NULL), s_asyn_log_obj_locker("") {}
    UnixJoinThread s_write_file_thread;
    std::list<AsynLog*> s_asyn_log_obj_list;
    UnixMutexLocker<true> s_asyn_log_obj_locker;
};

AsynStatics& statics() {
    static AsynStatics* s_statics = new AsynStatics;
    return *s_statics;
}

void* write_file_entry(void*) {
    AsynLog::write_file();
    return NULL;
}

}  // namespace

AsynLog::AsynLog(const std::string& log_path, const std::string& name, PIVREL_LOG_LEVEL min_level,
                 unsigned long file_size, bool console)
    : LogBase(log_path, name, min_level, file_size, console),
      idle_pool_("idle pool of asyn log", "idle pool locker of asyn log"),
      data_pool_("data pool of asyn log", "data pool locker of asyn log"),
      current_record_(idle_pool_.acquire()),
      current_record_locker_("current record locker of asyn log") {
    if (current_record_ != NULL) {
        current_record_->used = 0;
    }
    push_asyn_log_object(this);
}

AsynLog::~AsynLog() {
    pop_asyn_log_object(this);
    bool wrote_full = false;
    write_queued(wrote_full);
    Lock guard(current_record_locker_);
    idle_pool_.release(current_record_);
}

void AsynLog::save_record(PIVREL_LOG_LEVEL, const char* line, unsigned long length) {
    Lock guard(current_record_locker_);
    if (current_record_ == NULL) {
        current_record_ = idle_pool_.acquire();
        if (current_record_ == NULL) {
            return;
        }
        current_record_->used = 0;
    }
    if (length > LOG_RECORD::kCapacity) {
        length = LOG_RECORD::kCapacity;
    }
    if (current_record_->used + length > LOG_RECORD::kCapacity) {
        data_pool_.release(current_record_);
        current_record_ = idle_pool_.acquire();
        if (current_record_ == NULL) {
            return;
        }
        current_record_->used = 0;
    }
    std::memcpy(current_record_->data + current_record_->used, line, length);
    current_record_->used += length;
}

bool AsynLog::write_queued(bool& wrote_full) {
    bool wrote = false;
    std::list<LOG_RECORD*> full;
    data_pool_ >> full;
    for (LOG_RECORD* record : full) {
        write(record->data, record->used);
        wrote = wrote || record->used > 0;
    }
    wrote_full = wrote_full || !full.empty();
    idle_pool_ << full;

    LOG_RECORD* filled = NULL;
    {
        Lock guard(current_record_locker_);
        // Full blocks that arrived meanwhile go first, on the next pass.
        if (current_record_ == NULL || data_pool_.size() != 0) {
            return wrote;
        }
        // A block with lines is swapped for an empty one and written without
        // the lock, so threads that log meanwhile do not wait for the file;
        // their lines follow in the next pass. An empty block is written as
        // it is: the empty write still flushes and checks the rollover.
        LOG_RECORD* fresh = current_record_->used > 0 ? idle_pool_.acquire() : NULL;
        if (fresh == NULL) {
            write(current_record_->data, current_record_->used);
            wrote = wrote || current_record_->used > 0;
            current_record_->used = 0;
            return wrote;
        }
        fresh->used = 0;
        filled = current_record_;
        current_record_ = fresh;
    }
    write(filled->data, filled->used);
    filled->used = 0;
    idle_pool_.release(filled);
    return true;
}

bool AsynLog::acquire_write_thread() {
    AsynStatics& s = statics();
    s.s_write_file_thread.set_thread_args(write_file_entry, &s.s_asyn_log_obj_list,
                                          "write file thread of asyn log");
    return s.s_write_file_thread.acquire();
}

void AsynLog::release_write_thread() { statics().s_write_file_thread.release(); }

// Full blocks are written as soon as they queue up. A pass that found only
// the block being filled is followed by a short pause, so the writer does not
// contend for that block with every line a busy thread logs; an idle writer
// looks every 10 ms. Either way a line reaches its file within about 10 ms.
void AsynLog::write_file() {
    UnixJoinThread& thread = statics().s_write_file_thread;
    while (thread.running()) {
        bool wrote_full = false;
        const bool wrote = try_write_file(&wrote_full);
        if (!wrote_full) {
            pivrel_ms_sleep(wrote ? 1 : 10);
        }
    }
    try_write_file();
}

bool AsynLog::try_write_file(bool* wrote_full) {
    AsynStatics& s = statics();
    Lock guard(s.s_asyn_log_obj_locker);
    bool wrote = false;
    bool full = false;
    for (AsynLog* log : s.s_asyn_log_obj_list) {
        wrote = log->write_queued(full) || wrote;
    }
    if (wrote_full != NULL) {
        *wrote_full = full;
    }
    return wrote;
}

void AsynLog::push_asyn_log_object(AsynLog* log) {
    if (log == NULL) {
        return;
    }
    AsynStatics& s = statics();
    Lock guard(s.s_asyn_log_obj_locker);
    s.s_asyn_log_obj_list.push_back(log);
}

void AsynLog::pop_asyn_log_object(AsynLog* log) {
    if (log == NULL) {
        return;
    }
    AsynStatics& s = statics();
    Lock guard(s.s_asyn_log_obj_locker);
    s.s_asyn_log_obj_list.remove(log);
}

}  // namespace Pivrel
