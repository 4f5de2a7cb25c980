// Round trip and burst through the ENet transport against the same done on bare libenet.
#include <benchmark/benchmark.h>
#include <enet/enet.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "enet_manager.h"
#include "ratio_reporter.h"
#include "test_support/noop_enet_service.h"

namespace {

// Packets sent per timed iteration of the burst benchmarks.
constexpr size_t BURST = 1000;
// Differs from ECHO_PACKET, so the echo server only counts burst packets and sends nothing back.
constexpr size_t BURST_PACKET = 1024;
// Only packets of exactly this length are echoed by the server.
constexpr size_t ECHO_PACKET = 64;

// A libenet server on 127.0.0.1 that counts what arrives and echoes packets of ECHO_PACKET bytes.
class EchoServer {
public:
    EchoServer() {
        ENetAddress address{};
        enet_address_set_host_ip(&address, "127.0.0.1");
        // The host can accept up to 4 peers, and zero bandwidth limits mean ENet does not throttle
        // the host.
        host = enet_host_create(&address, 4, ENET_PROTOCOL_MAXIMUM_CHANNEL_COUNT, 0, 0);
        if (!host) {
            throw std::runtime_error("echo server: host create failed");
        }
        worker = std::thread([this] { run(); });
    }
    ~EchoServer() {
        // The worker is stopped and joined before the host is destroyed, because run() keeps
        // calling enet_host_service on it.
        stop = true;
        worker.join();
        enet_host_destroy(host);
    }
    unsigned short port() const { return host->address.port; }
    size_t received() {
        // count is written by the worker thread, so reads take the same mutex.
        std::lock_guard<std::mutex> lock(mutex);
        return count;
    }
    // Blocks without spinning, so a waiting caller takes no processor time from the threads it waits for;
    // it is woken once, when the target is reached.
    void wait_received(size_t target) {
        std::unique_lock<std::mutex> lock(mutex);
        // Records the target so the worker knows when to notify; the wait predicate also covers a
        // count that already reached the target before the wait.
        awaited = target;
        arrived.wait(lock, [&] { return count >= target; });
    }

private:
    void run() {
        ENetEvent event;
        while (!stop) {
            // The 1 ms service timeout bounds how long the loop goes without checking stop.
            if (enet_host_service(host, &event, 1) > 0 && event.type == ENET_EVENT_TYPE_RECEIVE) {
                if (event.packet->dataLength == ECHO_PACKET) {
                    // The echo goes back reliably on the channel it arrived on; enet_packet_create
                    // copies the payload, so the received packet can be destroyed right after.
                    enet_peer_send(
                        event.peer, event.channelID,
                        enet_packet_create(event.packet->data, ECHO_PACKET, ENET_PACKET_FLAG_RELIABLE));
                    // Flushing sends the echo at once instead of at the next service call.
                    enet_host_flush(host);
                }
                enet_packet_destroy(event.packet);
                std::unique_lock<std::mutex> lock(mutex);
                // Every received packet is counted, echoed or not; the notify fires only when the
                // count equals the awaited target exactly, so each wait is woken once, after the
                // lock is released.
                if (++count == awaited) {
                    lock.unlock();
                    arrived.notify_one();
                }
            }
        }
    }
    ENetHost* host = nullptr;
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable arrived;
    size_t count = 0;
    size_t awaited = 0;
    std::thread worker;
};

class CountingService : public NoopEnetService {
public:
    bool on_channel_recv(std::shared_ptr<EnetConnectionBase>, std::shared_ptr<EnetChannelBase>, const void*,
                         unsigned long) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Counts echoes delivered by the transport; the round trip waits on this total.
            ++echoes;
        }
        // Notified after the unlock, so the woken waiter does not block again on the mutex.
        arrived.notify_one();
        return true;
    }

    void wait_echoes(size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        // Returns once the cumulative echo count reaches count, including when it was already
        // there.
        arrived.wait(lock, [&] { return echoes >= count; });
    }

private:
    std::mutex mutex;
    std::condition_variable arrived;
    size_t echoes = 0;
};

// The transport with one outgoing connection and one channel to the echo server.
struct TransportClient {
    explicit TransportClient(EchoServer& server) {
        if (!manager.init(&service, nullptr, nullptr, 0)) {
            throw std::runtime_error("manager init failed");
        }
        // A null connection leaves channel null, so both failures end in the same throw.
        connection = manager.create_connection("127.0.0.1", server.port(), nullptr, nullptr, 0);
        channel = connection ? connection->open_channel() : nullptr;
        if (!channel) {
            throw std::runtime_error("transport connect failed");
        }
    }
    ~TransportClient() {
        // Drops the channel and connection references before manager.exit.
        channel.reset();
        connection.reset();
        manager.exit();
    }
    // Declared before manager, so it is destroyed after it and outlives the manager.
    CountingService service;
    EnetManager manager;
    std::shared_ptr<EnetConnectionBase> connection;
    std::shared_ptr<EnetChannelBase> channel;
};

// Bare libenet client, serviced by the benchmark thread itself.
struct BareClient {
    explicit BareClient(EchoServer& server) {
        // A client host: no bound address and room for one peer.
        host = enet_host_create(nullptr, 1, ENET_PROTOCOL_MAXIMUM_CHANNEL_COUNT, 0, 0);
        ENetAddress address{};
        enet_address_set_host_ip(&address, "127.0.0.1");
        address.port = server.port();
        peer = enet_host_connect(host, &address, ENET_PROTOCOL_MAXIMUM_CHANNEL_COUNT, 0);
        ENetEvent event;
        // Waits up to 5 seconds, and only a connect as the first event counts as success.
        if (enet_host_service(host, &event, 5000) <= 0 || event.type != ENET_EVENT_TYPE_CONNECT) {
            throw std::runtime_error("bare connect failed");
        }
    }
    ~BareClient() {
        enet_peer_reset(peer);
        enet_host_destroy(host);
    }
    void send(const void* data, size_t length) {
        enet_peer_send(peer, 0, enet_packet_create(data, length, ENET_PACKET_FLAG_RELIABLE));
        // Services once without waiting so the queued packet goes out now rather than at the next
        // service.
        enet_host_service(host, nullptr, 0);
    }
    // Services with the transport's own 1 ms wait until an echo arrives, or until done says so.
    template <typename Done>
    void service_until(Done done) {
        ENetEvent event;
        while (!done()) {
            // Returns on the first receive; other events are dropped.
            if (enet_host_service(host, &event, 1) > 0 && event.type == ENET_EVENT_TYPE_RECEIVE) {
                enet_packet_destroy(event.packet);
                return;
            }
        }
    }
    ENetHost* host = nullptr;
    ENetPeer* peer = nullptr;
};

void BM_TransportRoundTrip(benchmark::State& state) {
    EchoServer server;
    TransportClient client(server);
    const char payload[ECHO_PACKET] = {};
    size_t sent = 0;
    for (auto _ : state) {
        client.channel->send_data(payload, sizeof(payload), true);
        // sent is cumulative, so each iteration waits until its own echo has arrived.
        client.service.wait_echoes(++sent);
    }
}

void BM_BareEnetRoundTrip(benchmark::State& state) {
    EchoServer server;
    BareClient client(server);
    const char payload[ECHO_PACKET] = {};
    for (auto _ : state) {
        client.send(payload, sizeof(payload));
        // done is always false, so this returns only when an echo arrives.
        client.service_until([] { return false; });
    }
}

void BM_TransportBurst(benchmark::State& state) {
    EchoServer server;
    TransportClient client(server);
    const char payload[BURST_PACKET] = {};
    size_t target = 0;
    for (auto _ : state) {
        // target is cumulative, since the server's count never resets.
        target += BURST;
        for (size_t i = 0; i < BURST; ++i) {
            client.channel->send_data(payload, sizeof(payload), true);
        }
        // Burst packets are not echoed, so completion is judged by the server's count of arrivals.
        server.wait_received(target);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * BURST));
}

void BM_BareEnetBurst(benchmark::State& state) {
    EchoServer server;
    BareClient client(server);
    const char payload[BURST_PACKET] = {};
    size_t target = 0;
    for (auto _ : state) {
        target += BURST;
        for (size_t i = 0; i < BURST; ++i) {
            client.send(payload, sizeof(payload));
        }
        // The bare client must keep servicing its own host for its reliable packets to be sent;
        // service_until can return on any receive, so the loop re-checks the count.
        while (server.received() < target) {
            client.service_until([&] { return server.received() >= target; });
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * BURST));
}

// Real time, because much of the work runs on other threads that the benchmark thread's CPU time
// would miss.
BENCHMARK(BM_BareEnetRoundTrip)->UseRealTime();
BENCHMARK(BM_TransportRoundTrip)->UseRealTime();
BENCHMARK(BM_BareEnetBurst)->UseRealTime();
BENCHMARK(BM_TransportBurst)->UseRealTime();

}  // namespace

// Pairs each transport benchmark with its bare libenet counterpart.
BENCHMARK_MAIN_WITH_RATIOS({"BM_TransportRoundTrip", "BM_BareEnetRoundTrip"},
                           {"BM_TransportBurst", "BM_BareEnetBurst"});
