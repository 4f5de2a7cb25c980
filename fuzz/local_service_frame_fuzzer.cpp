// Frames from the local service on its link, in pieces of any size. The
// first byte is the size of the pieces.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

#include "process_exit.h"
#include "service_connection.h"
#include "support/memory_tcp_connection.h"
#include "test_support/recording_service.h"
#include "test_support/fake_local_service.h"

namespace {

std::atomic<int> endings{0};

void count_ending(int, bool) { ++endings; }

}  // namespace

// Each input gets a fresh link whose own connection attempt has failed, so
// the fuzzer's connection is the only one it hears from and nothing is
// left over from an earlier input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static RecordingService* host = [] {
        process_exit::set_terminate_function(count_ending);
        EXTERN_CONFIG_PATH = write_service_config("{\"service_port\": 1}");
        return new RecordingService();  // lives until the process ends
    }();
    if (size == 0) {
        return 0;
    }
    service_connection link;
    const int before = endings;
    if (!link.init(host, 40001, 0)) {
        std::abort();
    }
    while (endings == before) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    const size_t piece = data[0] == 0 ? size : data[0];
    auto tcp = std::make_shared<MemoryTcpConnection>();
    link.on_connect(tcp, nullptr);
    for (size_t offset = 1; offset < size; offset += piece) {
        const size_t length = offset + piece <= size ? piece : size - offset;
        tcp->append(data + offset, length);
        if (!link.on_recv(tcp)) {
            break;
        }
    }
    link.set_connection_count(1);
    return 0;
}
