/*
 * Joins an I/O thread, but detaches it when called on that thread itself, where a join would
 * throw.
 */
#include "platform/src/io_proc_list.h"

namespace Platform {

void finish_io_thread(std::thread thread) {
    if (!thread.joinable()) {
        return;
    }
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
    } else {
        thread.join();
    }
}

}  // namespace Platform
