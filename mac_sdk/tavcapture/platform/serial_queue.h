#ifndef TAVCAPTURE_PLATFORM_SERIAL_QUEUE_H
#define TAVCAPTURE_PLATFORM_SERIAL_QUEUE_H

#include <functional>
#include <memory>
#include <string>

namespace Platform {

// How urgent a queue's work is; a backend may map it to a thread priority.
enum class queue_priority_t {
    background,
    utility,
    user_initiated,
    user_interactive,
};

// Ordered work on one thread of its own, one item at a time. Every operation
// may be called from any thread. Destroying the queue runs what is still
// queued and then ends its thread; destroyed by its own work, it lets the
// thread finish the queue on its own.
class SerialQueue {
public:
    using work_t = std::function<void()>;

    virtual ~SerialQueue() = default;

    virtual void post(work_t work) = 0;
    // Drops the work that has not started; the item running goes on.
    virtual void cancel_pending() = 0;
    // Waits until the running item and everything queued have run. False,
    // without waiting, on the queue's own thread, which cannot wait for itself.
    virtual bool wait_until_finished() = 0;
    virtual bool is_current() const = 0;
};

// Makes a serial queue; `label` names its thread.
using serial_queue_maker_t =
    std::function<std::unique_ptr<SerialQueue>(const std::string& label, queue_priority_t priority)>;

}  // namespace Platform

#endif
