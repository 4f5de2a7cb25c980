// The raw-TCP frame reader over bytes a peer sent, in pieces of any size:
// every frame it delivers must lie inside what was received.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "raw_tcp_connection.h"
#include "support/memory_tcp_connection.h"

namespace {

class CheckingService : public RawTcpServiceBase {
public:
    const unsigned char* begin = nullptr;
    const unsigned char* end = nullptr;

    bool on_connect(std::shared_ptr<RawTcpConnectionBase>, const void*) override { return true; }
    bool on_accept(std::shared_ptr<RawTcpConnectionBase>, unsigned short) override { return true; }
    bool on_recv(std::shared_ptr<RawTcpConnectionBase>, const void* data, unsigned int length) override {
        const auto* bytes = static_cast<const unsigned char*>(data);
        if (length > 0 && (bytes < begin || bytes + length > end)) {
            std::abort();
        }
        // A frame whose first byte is 0xFF asks to close, as a handler's refusal does.
        return length == 0 || bytes[0] != 0xFF;
    }
    bool on_send(std::shared_ptr<RawTcpConnectionBase>) override { return true; }
    void on_error(std::shared_ptr<RawTcpConnectionBase>, const char*, const char*, int,
                  const char*) override {}
    void on_close(std::shared_ptr<RawTcpConnectionBase>) override {}
};

}  // namespace

// The first byte is the size of the pieces the bytes arrive in.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const size_t piece = data[0] == 0 ? size : data[0];
    auto tcp = std::make_shared<MemoryTcpConnection>();
    CheckingService service;
    auto connection = std::make_shared<RawTcpConnection>(&service, tcp);
    for (size_t offset = 1; offset < size; offset += piece) {
        const size_t length = offset + piece <= size ? piece : size - offset;
        tcp->append(data + offset, length);
        service.begin = reinterpret_cast<const unsigned char*>(tcp->recv_buffer_data());
        service.end = service.begin + tcp->recv_buffer_size();
        if (RawTcpConnection::frame_ready(*tcp) && !connection->on_recv()) {
            break;
        }
    }
    connection->send_buffer_fill(data, size);
    return 0;
}
