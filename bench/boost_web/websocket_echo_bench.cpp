// WebSocket echo through BoostWeb over loopback, against a plain TCP echo of the same messages.
// Each client keeps a window of messages in flight; the figure is messages echoed per second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "ratio_reporter.h"
#include "test_support/loopback.h"
#include "test_support/noop_web_service.h"
#include "web_manager.h"

namespace {

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

// Number of messages each client writes before it reads any back, so up to this many are in flight
// on one connection.
constexpr int k_window = 16;
// Number of window exchanges each client makes per timed iteration; with k_window 16, each client
// echoes 8 × 16 = 128 messages per iteration.
constexpr int k_rounds = 8;

class EchoService : public NoopWebService {
public:
    // Drains the receive buffer chunk by chunk, handing each chunk unchanged to the send buffer
    // and then dropping it, so the loop ends only once nothing received is left unechoed.
    bool on_recv(std::shared_ptr<BoostWeb::WebsocketConnectionBase> connection) override {
        while (connection->recv_buffer_has_data()) {
            connection->send_buffer_fill(false, connection->recv_buffer_data(),
                                         connection->recv_buffer_size());
            connection->recv_buffer_drop();
        }
        return true;
    }
};

// Runs every client on a thread of its own and returns the wall time they took together.
template <class Client>
double run_clients(std::vector<std::unique_ptr<Client>>& clients, const std::string& message) {
    // The clock starts before the threads are created, so thread start-up and join are part of the
    // measured time.
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (auto& client : clients) {
        // The lambda holds references to the client pointer and the message; both outlive it
        // because every thread is joined before this function returns.
        threads.emplace_back([&client, &message] {
            for (int round = 0; round < k_rounds; ++round)
                client->exchange(message);
        });
    }
    for (auto& thread : threads)
        thread.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct WebsocketClient {
    WebsocketClient(net::io_context& context, unsigned short port) : ws(context) {
        // Only synchronous operations are used here and in exchange, so the io_context is never
        // run.
        net::connect(ws.next_layer(), tcp::resolver(context).resolve("127.0.0.1", std::to_string(port)));
        // Disables Nagle's algorithm so small frames are not held back waiting for earlier ones to
        // be acknowledged.
        ws.next_layer().set_option(tcp::no_delay(true));
        ws.handshake("127.0.0.1", "/");
        // Binary frames, so the receiving end has no UTF-8 text check to make on the payload.
        ws.binary(true);
        // Whole messages in one frame each, as the plain echo writes them whole.
        ws.auto_fragment(false);
        ws.write_buffer_bytes(64 * 1024);
    }
    // Writes the whole window before the first read, then reads exactly as many messages back.
    void exchange(const std::string& message) {
        for (int i = 0; i < k_window; ++i)
            ws.write(net::buffer(message));
        for (int i = 0; i < k_window; ++i) {
            // Beast's read appends to the dynamic buffer, so it is cleared first; otherwise it
            // would grow by one message on every read.
            buffer.clear();
            ws.read(buffer);
        }
    }
    websocket::stream<tcp::socket> ws;
    boost::beast::flat_buffer buffer;
};

struct TcpClient {
    TcpClient(net::io_context& context, unsigned short port) : socket(context) {
        socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
        socket.set_option(tcp::no_delay(true));
    }
    void exchange(const std::string& message) {
        // TCP keeps no message boundaries, so each read asks for exactly one message's byte count;
        // across the window the 16 reads consume all 16 echoes.
        reply.resize(message.size());
        for (int i = 0; i < k_window; ++i)
            net::write(socket, net::buffer(message));
        for (int i = 0; i < k_window; ++i)
            net::read(socket, net::buffer(reply));
    }
    tcp::socket socket;
    std::string reply;
};

template <class Client>
void measure(benchmark::State& state, unsigned short port) {
    // state.range(0) is the message size in bytes and state.range(1) is the number of concurrent
    // clients, as set by arguments.
    const std::string message(static_cast<size_t>(state.range(0)), 'm');
    net::io_context context;
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < state.range(1); ++i)
        clients.push_back(std::make_unique<Client>(context, port));
    for (auto _ : state)
        state.SetIterationTime(run_clients(clients, message));
    // Items are echoed messages: for 16 clients, each iteration counts 16 × 8 × 16 = 2048.
    state.SetItemsProcessed(state.iterations() * state.range(1) * k_rounds * k_window);
}

void BM_BoostWebEcho(benchmark::State& state) {
    EchoService service;
    BoostWeb::WebManager manager;
    const unsigned short port = free_port();
    BoostWeb::ServiceNode node{"127.0.0.1", port, "", 30, 0, BoostWeb::protocol_ws};
    // On failure the benchmark is skipped and no clients are created; the manager and service stay
    // alive for the whole measure call.
    if (!manager.init(&service, &node, 1, true, nullptr, nullptr, 5)) {
        state.SkipWithError("the library did not start");
        return;
    }
    measure<WebsocketClient>(state, port);
}

// Baseline: a thread per connection echoing fixed-size messages over plain TCP.
void BM_PlainTcpEcho(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    net::io_context context;
    // Port 0 lets the system choose a free port, read back on the next line.
    tcp::acceptor acceptor(context, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    const unsigned short port = acceptor.local_endpoint().port();
    std::vector<std::thread> servers;
    // Accepts one connection per client and gives each its own echo thread; the servers vector is
    // touched only by this thread until it is joined.
    std::thread accepting([&] {
        for (int i = 0; i < state.range(1); ++i) {
            auto socket = std::make_shared<tcp::socket>(acceptor.accept());
            socket->set_option(tcp::no_delay(true));
            servers.emplace_back([socket, size] {
                std::string data(size, 0);
                boost::system::error_code ec;
                // Echoes fixed-size blocks until a read comes up short or fails, which happens
                // once the client end is closed.
                while (net::read(*socket, net::buffer(data), ec) == size && !ec) {
                    net::write(*socket, net::buffer(data), ec);
                }
            });
        }
    });
    {
        const std::string message(size, 'm');
        net::io_context client_context;
        std::vector<std::unique_ptr<TcpClient>> clients;
        for (int i = 0; i < state.range(1); ++i) {
            // Each connect completes from the listen backlog, so it does not wait for the
            // accepting thread.
            clients.push_back(std::make_unique<TcpClient>(client_context, port));
        }
        // Joined before timing so all connections are accepted and all echo threads exist when the
        // loop starts.
        accepting.join();
        for (auto _ : state)
            state.SetIterationTime(run_clients(clients, message));
        state.SetItemsProcessed(state.iterations() * state.range(1) * k_rounds * k_window);
    }
    for (auto& server : servers)
        server.join();
}

void arguments(benchmark::internal::Benchmark* bench) {
    // Two message sizes times two client counts give four runs per benchmark.
    for (int size : {1024, 64 * 1024}) {
        for (int sessions : {1, 16})
            bench->Args({size, sessions});
    }
    // Manual time: the reported time is the wall time each iteration passes to SetIterationTime.
    bench->UseManualTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_PlainTcpEcho)->Apply(arguments);
BENCHMARK(BM_BoostWebEcho)->Apply(arguments);

}  // namespace

// Pairs each BM_BoostWebEcho run with the BM_PlainTcpEcho run carrying the same argument suffix,
// for example the 1024-byte, 16-client runs.
BENCHMARK_MAIN_WITH_RATIOS({"BM_BoostWebEcho", "BM_PlainTcpEcho"});
