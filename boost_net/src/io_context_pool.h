#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/thread.hpp>

namespace BoostNet {

// Says whether the pool's contexts still exist. Connections may outlive
// their manager; they post work only while the gate is open, under its lock.
struct IoGate {
    std::mutex mutex;
    bool open = true;
};

// A connection placed on the pool. When the pool ends, the I/O objects of
// connections still alive are released while their context exists, so a
// connection the user keeps never touches a freed context.
class IoSessionBase {
public:
    virtual ~IoSessionBase() = default;
    virtual void abandon() = 0;
};

// A fixed set of I/O contexts, each run by one thread of its own.
class IOServicePool {
public:
    IOServicePool();
    ~IOServicePool();
    IOServicePool(const IOServicePool&) = delete;
    IOServicePool& operator=(const IOServicePool&) = delete;

    bool init(unsigned long n);
    boost::asio::io_context& get();
    unsigned long size() const;
    void exit();
    void run(bool join);

    const std::shared_ptr<IoGate>& gate() const { return io_gate; }
    void track(const std::shared_ptr<IoSessionBase>& session);

private:
    using Work = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

    void release_sessions();

    std::vector<std::unique_ptr<boost::asio::io_context>> io_contexts;
    std::vector<std::unique_ptr<Work>> works;
    std::vector<std::unique_ptr<boost::system::error_code>> errors;
    boost::thread_group threads;
    std::atomic<uint64_t> next;
    unsigned long thread_count;

    std::shared_ptr<IoGate> io_gate;
    std::mutex sessions_mutex;
    std::vector<std::weak_ptr<IoSessionBase>> sessions;
    size_t sessions_prune_at;
};

}  // namespace BoostNet
