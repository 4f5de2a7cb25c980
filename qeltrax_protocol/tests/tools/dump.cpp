// Prints, as hex lines "name bytes", the messages the host builds, so a peer
// using another Protocol Buffers implementation can check it reads them.
#include <cstdio>
#include <string>

#include "local_service.pb.h"

namespace {

void print(const char* name, const std::string& bytes) {
    std::printf("%s ", name);
    for (unsigned char c : bytes)
        std::printf("%02x", c);
    std::printf("\n");
}

}  // namespace

int main() {
    local_service::check check;
    check.set_message_id(0);
    check.set_sign("0123456789abcdef");
    print("check", check.SerializeAsString());

    local_service::register_capturer_port port;
    port.set_message_id(0);
    port.set_free_port(0);
    port.set_professional_port(40001);
    print("register_capturer_port", port.SerializeAsString());

    local_service::connection_count count;
    count.set_count(3);
    print("connection_count", count.SerializeAsString());
    return 0;
}
