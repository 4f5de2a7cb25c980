/*
 * Runs a set of boost::asio io_contexts, each on its own thread with a Work object built from its
 * executor, and hands them out round-robin. It also keeps weak references to registered sessions
 * so that live ones can be abandoned at shutdown. init is called once with a nonzero count; exit
 * resets the Work objects and stops every context. The destructor then joins the threads, closes
 * io_gate, abandons sessions and frees the contexts last.
 */
#include "io_context_pool.h"

#include <algorithm>

namespace BoostNet {

IOServicePool::IOServicePool()
    : next(0), thread_count(0), io_gate(std::make_shared<IoGate>()), sessions_prune_at(64) {}

// Threads are stopped and joined before the gate closes and sessions are abandoned, so no handler
// is running on a pool thread while that happens.
IOServicePool::~IOServicePool() {
    exit();
    run(true);
    {
        std::lock_guard<std::mutex> lock(io_gate->mutex);
        io_gate->open = false;
    }
    release_sessions();
    // Freeing a context drops its pending handlers and the session
    // references they hold.
    errors.clear();
    works.clear();
    io_contexts.clear();
}

bool IOServicePool::init(unsigned long n) {
    // Rejects a zero count, and rejects any later call once a thread has started. If a thread
    // fails to start, it returns false and leaves the threads already started running.
    if (n == 0 || thread_count != 0) {
        return false;
    }
    for (unsigned long i = 0; i < n; ++i) {
        io_contexts.push_back(std::make_unique<boost::asio::io_context>());
        boost::asio::io_context* ctx = io_contexts.back().get();
        works.push_back(std::make_unique<Work>(ctx->get_executor()));
        errors.push_back(std::make_unique<boost::system::error_code>());
        boost::system::error_code* ec = errors.back().get();
        try {
            // The context and error code outlive the thread, because io_contexts and errors are
            // cleared only after join_all in the destructor.
            threads.create_thread([ctx, ec] { ctx->run(*ec); });
        } catch (const std::exception&) {
            return false;
        }
        ++thread_count;
    }
    return true;
}

boost::asio::io_context& IOServicePool::get() {
    // Round-robin selection: with 4 contexts, successive calls return contexts 0, 1, 2, 3, 0.
    uint64_t value = next.fetch_add(1);
    return *io_contexts[value % io_contexts.size()];
}

unsigned long IOServicePool::size() const { return io_contexts.size(); }

void IOServicePool::exit() {
    for (auto& work : works) {
        work->reset();
    }
    for (auto& ctx : io_contexts) {
        ctx->stop();
    }
}

void IOServicePool::run(bool join) {
    if (join) {
        threads.join_all();
    }
}

void IOServicePool::track(const std::shared_ptr<IoSessionBase>& session) {
    std::lock_guard<std::mutex> lock(sessions_mutex);
    // Expired entries are pruned only when the list reaches sessions_prune_at. The next threshold
    // becomes twice the survivors, but at least 64: 64 entries with 40 still live leave 40 and set
    // the next prune at 80.
    if (sessions.size() >= sessions_prune_at) {
        sessions.erase(std::remove_if(sessions.begin(), sessions.end(),
                                      [](const std::weak_ptr<IoSessionBase>& s) { return s.expired(); }),
                       sessions.end());
        sessions_prune_at = std::max<size_t>(64, sessions.size() * 2);
    }
    sessions.push_back(session);
}

void IOServicePool::release_sessions() {
    std::vector<std::weak_ptr<IoSessionBase>> all;
    {
        std::lock_guard<std::mutex> lock(sessions_mutex);
        // The list is swapped out so that abandon() runs without holding sessions_mutex.
        all.swap(sessions);
    }
    for (auto& weak : all) {
        if (std::shared_ptr<IoSessionBase> session = weak.lock()) {
            session->abandon();
        }
    }
}

}  // namespace BoostNet
