#ifndef TAVCAPTURE_PLATFORM_SRC_THREAD_SERIAL_QUEUE_H
#define TAVCAPTURE_PLATFORM_SRC_THREAD_SERIAL_QUEUE_H

#include <memory>
#include <thread>

#include "platform/serial_queue.h"

namespace Platform {

// A serial queue served by a thread of its own. The priority is not applied:
// every queue thread runs at the process's priority.
class ThreadSerialQueue : public SerialQueue {
public:
    ThreadSerialQueue(const std::string& label, queue_priority_t priority);
    ~ThreadSerialQueue() override;
    ThreadSerialQueue(const ThreadSerialQueue&) = delete;
    ThreadSerialQueue& operator=(const ThreadSerialQueue&) = delete;

    void post(work_t work) override;
    void cancel_pending() override;
    bool wait_until_finished() override;
    bool is_current() const override;

    static std::unique_ptr<SerialQueue> make(const std::string& label, queue_priority_t priority);

private:
    struct State;
    static void serve(std::shared_ptr<State> state, std::string label);

    // Shared with the thread, which may outlive this object when its own work destroys it.
    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace Platform

#endif
