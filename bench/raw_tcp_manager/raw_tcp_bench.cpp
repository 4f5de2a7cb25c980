// Framed raw-TCP throughput over loopback against plain sockets moving the
// same bytes (header and payload) in the same run.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "ratio_reporter.h"
#include "raw_tcp_header.h"
#include "raw_tcp_manager.h"
#include "test_support/noop_raw_tcp_service.h"

namespace {

constexpr size_t bytes_per_iteration = 64u * 1024 * 1024;
// The sender sleeps briefly while a connection has this much queued, leaving
// the processor to the I/O threads as a blocking send would.
constexpr unsigned long send_window = 4u * 1024 * 1024;

class CountingService : public NoopRawTcpService {
public:
    bool on_connect(std::shared_ptr<RawTcpConnectionBase> connection, const void*) override {
        std::lock_guard<std::mutex> lock(mutex);
        connections.push_back(connection);
        changed.notify_all();
        return true;
    }
    bool on_recv(std::shared_ptr<RawTcpConnectionBase>, const void*, unsigned int length) override {
        received += length;
        return true;
    }

    std::vector<std::shared_ptr<RawTcpConnectionBase>> wait_connections(size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(5), [&] { return connections.size() >= n; });
        return connections;
    }

    std::atomic<uint64_t> received{0};

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::shared_ptr<RawTcpConnectionBase>> connections;
};

void BM_Framed(benchmark::State& state) {
    const size_t frame_size = static_cast<size_t>(state.range(0));
    const size_t connection_count = static_cast<size_t>(state.range(1));
    CountingService receiver_service, sender_service;
    RawTcpManager receiver, sender;
    unsigned short port = 0, unused = 0;
    if (!receiver.init(&receiver_service, "127.0.0.1", 0, port) ||
        !sender.init(&sender_service, "", 0, unused)) {
        state.SkipWithError("cannot start the transport");
        return;
    }
    for (size_t i = 0; i < connection_count; ++i) {
        sender.create_connection("127.0.0.1", port, nullptr);
    }
    auto connections = sender_service.wait_connections(connection_count);
    std::string payload(frame_size, 'f');
    const size_t frames = bytes_per_iteration / frame_size;
    uint64_t expected = 0;
    auto round = [&] {
        for (size_t i = 0; i < frames; ++i) {
            auto& conn = connections[i % connection_count];
            while (conn->send_buffer_bytes() > send_window) {
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            }
            conn->send_buffer_fill(payload.data(), payload.size());
        }
        expected += frames * frame_size;
        while (receiver_service.received.load() < expected) {
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    };
    // Untimed: the first round grows the buffers, later ones reuse them.
    round();
    for (auto _ : state) {
        round();
    }
    state.SetBytesProcessed(
        static_cast<int64_t>(state.iterations() * frames * (frame_size + RawTcpHeader::size)));
    connections.clear();
    sender.exit();
    receiver.exit();
}

// Connected socket pairs on loopback: first = sending end, second = receiving end.
std::vector<std::pair<int, int>> socket_pairs(size_t n) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t len = sizeof(address);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &len);
    ::listen(listener, 128);
    std::vector<std::pair<int, int>> pairs;
    for (size_t i = 0; i < n; ++i) {
        int client = ::socket(AF_INET, SOCK_STREAM, 0);
        ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        pairs.emplace_back(client, ::accept(listener, nullptr, nullptr));
    }
    ::close(listener);
    return pairs;
}

// Reads `left` bytes from one socket.
void receive_blocking(int in, size_t left) {
    std::vector<char> buffer(1024 * 1024);
    while (left > 0) {
        ssize_t n = ::recv(in, buffer.data(), std::min(buffer.size(), left), 0);
        if (n <= 0) {
            return;
        }
        left -= static_cast<size_t>(n);
    }
}

// Serves the sockets that have work from this one thread, as the
// transport's single I/O thread serves all its connections: step(i) runs
// whenever socket i is ready for `events` and says whether work is left.
template <typename Step>
void serve_epoll(const std::vector<int>& sockets, const std::vector<size_t>& work, uint32_t events,
                 Step step) {
    int epoll = ::epoll_create1(0);
    size_t open = 0;
    for (size_t i = 0; i < sockets.size(); ++i) {
        if (work[i] == 0) {
            continue;
        }
        epoll_event event{};
        event.events = events;
        event.data.u64 = i;
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, sockets[i], &event);
        ++open;
    }
    epoll_event ready[16];
    while (open > 0) {
        int n = ::epoll_wait(epoll, ready, 16, 1000);
        if (n <= 0) {
            break;
        }
        for (int e = 0; e < n; ++e) {
            const size_t i = ready[e].data.u64;
            if (!step(i)) {
                ::epoll_ctl(epoll, EPOLL_CTL_DEL, sockets[i], nullptr);
                --open;
            }
        }
    }
    ::close(epoll);
}

// Reads `per_socket[i]` bytes from each socket on this one thread.
void receive_epoll(const std::vector<int>& sockets, std::vector<size_t> per_socket) {
    std::vector<char> buffer(1024 * 1024);
    serve_epoll(sockets, per_socket, EPOLLIN, [&](size_t i) {
        ssize_t got = ::recv(sockets[i], buffer.data(), std::min(buffer.size(), per_socket[i]), 0);
        per_socket[i] = got <= 0 ? 0 : per_socket[i] - static_cast<size_t>(got);
        return per_socket[i] != 0;
    });
}

// Writes `frames[i]` copies of frame to each socket from this one thread.
void send_epoll(const std::vector<int>& sockets, std::vector<size_t> frames, const std::string& frame) {
    for (int socket : sockets) {
        ::fcntl(socket, F_SETFL, ::fcntl(socket, F_GETFL) | O_NONBLOCK);
    }
    std::vector<size_t> offset(sockets.size(), 0);
    serve_epoll(sockets, frames, EPOLLOUT, [&](size_t i) {
        ssize_t sent = 0;
        while (frames[i] > 0 &&
               (sent = ::send(sockets[i], frame.data() + offset[i], frame.size() - offset[i], 0)) > 0) {
            offset[i] += static_cast<size_t>(sent);
            if (offset[i] == frame.size()) {
                offset[i] = 0;
                --frames[i];
            }
        }
        if (sent < 0 && errno != EAGAIN) {
            frames[i] = 0;
        }
        return frames[i] != 0;
    });
}

enum class Plain {
    blocking,      // a sending and a receiving thread per connection
    epoll_reader,  // a sending thread per connection, one thread reading all
    epoll_both,    // one thread sending to all, one thread reading all
};

// Plain sockets moving the frames the transport moves; the frames are
// shared out among the connections alike.
void plain_sockets(benchmark::State& state, Plain mode) {
    const size_t frame_size = static_cast<size_t>(state.range(0));
    const size_t connection_count = static_cast<size_t>(state.range(1));
    auto pairs = socket_pairs(connection_count);
    std::string frame(frame_size + RawTcpHeader::size, 'f');
    const size_t frames = bytes_per_iteration / frame_size;
    for (auto _ : state) {
        std::vector<std::thread> threads;
        std::vector<int> sending, receiving;
        std::vector<size_t> shares, bytes;
        for (size_t c = 0; c < connection_count; ++c) {
            size_t share = frames / connection_count + (c < frames % connection_count ? 1 : 0);
            int out = pairs[c].first;
            if (mode != Plain::epoll_both) {
                threads.emplace_back([&frame, out, share] {
                    for (size_t i = 0; i < share; ++i) {
                        size_t done = 0;
                        while (done < frame.size()) {
                            done +=
                                static_cast<size_t>(::send(out, frame.data() + done, frame.size() - done, 0));
                        }
                    }
                });
            }
            sending.push_back(out);
            shares.push_back(share);
            receiving.push_back(pairs[c].second);
            bytes.push_back(share * frame.size());
            if (mode == Plain::blocking) {
                threads.emplace_back(receive_blocking, pairs[c].second, share * frame.size());
            }
        }
        if (mode == Plain::epoll_both) {
            threads.emplace_back(send_epoll, sending, shares, std::cref(frame));
        }
        if (mode != Plain::blocking) {
            threads.emplace_back(receive_epoll, receiving, bytes);
        }
        for (auto& thread : threads) {
            thread.join();
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frames * frame.size()));
    for (auto& pair : pairs) {
        ::close(pair.first);
        ::close(pair.second);
    }
}

void BM_PlainSocket(benchmark::State& state) { plain_sockets(state, Plain::blocking); }

void BM_EpollReceiver(benchmark::State& state) { plain_sockets(state, Plain::epoll_reader); }

void BM_EpollSenderAndReceiver(benchmark::State& state) { plain_sockets(state, Plain::epoll_both); }

void with_connections(benchmark::internal::Benchmark* b, std::initializer_list<int64_t> counts) {
    for (int64_t frame : {64 * 1024, 1024 * 1024}) {
        for (int64_t connections : counts) {
            b->Args({frame, connections});
        }
    }
    b->ArgNames({"frame", "conns"})->UseRealTime()->Unit(benchmark::kMillisecond);
}

void arguments(benchmark::internal::Benchmark* b) { with_connections(b, {1, 16}); }

void sixteen(benchmark::internal::Benchmark* b) { with_connections(b, {16}); }

}  // namespace

BENCHMARK(BM_Framed)->Apply(arguments);
BENCHMARK(BM_PlainSocket)->Apply(arguments);
BENCHMARK(BM_EpollReceiver)->Apply(sixteen);
BENCHMARK(BM_EpollSenderAndReceiver)->Apply(sixteen);

// One connection: against a plain blocking socket. Sixteen: against one
// thread reading all sixteen sockets with epoll (the transport has one I/O
// thread), fed by a thread per socket or, as the sending transport's one I/O
// thread feeds them, by one thread writing all sixteen; and for reference
// against a thread per socket on both ends.
BENCHMARK_MAIN_WITH_RATIOS({"BM_Framed", "BM_PlainSocket"}, {"BM_Framed", "BM_EpollReceiver"},
                           {"BM_Framed", "BM_EpollSenderAndReceiver"});
