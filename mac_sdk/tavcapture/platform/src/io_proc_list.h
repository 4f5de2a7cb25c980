#ifndef TAVCAPTURE_PLATFORM_SRC_IO_PROC_LIST_H
#define TAVCAPTURE_PLATFORM_SRC_IO_PROC_LIST_H

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include "platform/audio_devices.h"

namespace Platform {

// The I/O procedures installed on an audio service's devices, each a `Proc`
// with an `id` and a `device`. Not thread-safe: the service guards it.
template <typename Proc>
class IoProcList {
public:
    using list_t = std::vector<std::shared_ptr<Proc>>;

    void add(std::shared_ptr<Proc> proc) { procs_.push_back(std::move(proc)); }
    // The procedure with that id on that device; null when there is none.
    std::shared_ptr<Proc> find(audio_object_id_t device, audio_io_proc_id_t id) const {
        auto found = position(device, id);
        return found != procs_.end() ? *found : nullptr;
    }
    // Takes that procedure out of the list; null when there is none.
    std::shared_ptr<Proc> take(audio_object_id_t device, audio_io_proc_id_t id) {
        auto found = position(device, id);
        if (found == procs_.end()) {
            return nullptr;
        }
        std::shared_ptr<Proc> proc = *found;
        procs_.erase(found);
        return proc;
    }
    list_t take_all() {
        list_t all;
        all.swap(procs_);
        return all;
    }
    const list_t& all() const { return procs_; }

private:
    typename list_t::const_iterator position(audio_object_id_t device, audio_io_proc_id_t id) const {
        return std::find_if(procs_.begin(), procs_.end(), [&](const std::shared_ptr<Proc>& proc) {
            return proc->id == id && proc->device == device;
        });
    }

    list_t procs_;
};

// Waits for an I/O procedure's thread to end; the thread calling this from
// its own cycle is let go instead, and ends when that cycle returns.
void finish_io_thread(std::thread thread);

}  // namespace Platform

#endif
