#ifndef ENET_MANAGER_TESTS_RECORDING_SERVICE_H
#define ENET_MANAGER_TESTS_RECORDING_SERVICE_H

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "enet_service.h"
#include "test_support/wait_limits.h"

// Records every callback as a short text, with the thread it ran on.
// Channels are named by the first packet they deliver ("?" before that).
//   "accept <port>", "connect", "open", "recv <data>", "close <name>", "disconnect"
class RecordingService : public EnetServiceBase {
public:
    using RecvHook = std::function<void(const std::shared_ptr<EnetConnectionBase>&,
                                        const std::shared_ptr<EnetChannelBase>&, const std::string&)>;

    // Refusals: the next N accepts, connects or channel opens answer false.
    std::atomic<int> refuse_accepts{0};
    std::atomic<int> refuse_connects{0};
    std::atomic<int> refuse_opens{0};
    // Runs inside on_channel_recv, after the record.
    void set_on_recv(RecvHook hook);

    bool on_connection_connect(std::shared_ptr<EnetConnectionBase> connection, const void* user) override;
    bool on_connection_accept(std::shared_ptr<EnetConnectionBase> connection, unsigned short port) override;
    void on_connection_close(std::shared_ptr<EnetConnectionBase> connection) override;
    bool on_channel_open(std::shared_ptr<EnetConnectionBase> connection,
                         std::shared_ptr<EnetChannelBase> channel) override;
    bool on_channel_recv(std::shared_ptr<EnetConnectionBase> connection,
                         std::shared_ptr<EnetChannelBase> channel, const void* data,
                         unsigned long length) override;
    void on_channel_close(std::shared_ptr<EnetConnectionBase> connection,
                          std::shared_ptr<EnetChannelBase> channel) override;

    std::vector<std::string> events() const;
    std::vector<std::thread::id> threads() const;
    // Waits until the event has been recorded (the limit is scaled for the build).
    bool wait_for(const std::string& event, int timeout_ms = MUST_HAPPEN_MS) const;
    std::shared_ptr<EnetConnectionBase> connection() const;
    std::shared_ptr<EnetChannelBase> channel(const std::string& name) const;
    const void* connect_user() const;

private:
    void record(const std::string& event);
    static bool take(std::atomic<int>& refusals);

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<std::string> log;
    std::vector<std::thread::id> log_threads;
    std::shared_ptr<EnetConnectionBase> last_connection;
    std::map<std::string, std::shared_ptr<EnetChannelBase>> named;
    std::map<const EnetChannelBase*, std::string> names;
    const void* user = nullptr;
    RecvHook on_recv;
};

#endif
