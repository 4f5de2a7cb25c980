// Clipboard payloads as a controller sends them, into the capture host's
// clipboard receive: two form bytes (0 0 plain text, 0 1 LZ4 with the
// text's big-endian size) and the text or its block. Besides the payload
// itself, the text after its first two bytes is sent in both forms, which
// must be taken alike and leave the same text on the pasteboard.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <lz4.h>

#include "TavCapture/ClipboardSync.h"
#include "support/simulated_machine.h"

namespace {

using bytes = std::vector<unsigned char>;

// What receiving the payload leaves on the pasteboard, which held
// `before`, and whether it was taken.
struct outcome_t {
    bool taken;
    std::string text;
    bool operator==(const outcome_t& other) const { return taken == other.taken && text == other.text; }
};

outcome_t receive(ClipboardSync& clipboard, const bytes& payload) {
    Platform::Pasteboard& pasteboard = *simulated_machine().pasteboard;
    pasteboard.clear();
    pasteboard.write_text("before");
    outcome_t outcome{clipboard.receive(payload.data(), int32_t(payload.size())), {}};
    if (!pasteboard.text(outcome.text) || outcome.text.find('\0') != std::string::npos) {
        std::abort();
    }
    return outcome;
}

bytes packed(const unsigned char* text, size_t size) {
    bytes payload{0, 1, uint8_t(size >> 24), uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size)};
    std::vector<char> block(LZ4_compressBound(int(size)));
    const int length =
        LZ4_compress_default(reinterpret_cast<const char*>(text), block.data(), int(size), int(block.size()));
    if (length <= 0) {
        std::abort();
    }
    payload.insert(payload.end(), block.begin(), block.begin() + length);
    return payload;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Only receives, which never sends: no sender. Lives until the process ends.
    static ClipboardSync* clipboard = new ClipboardSync(simulated_machine().pasteboard, nullptr);
    receive(*clipboard, bytes(data, data + size));
    if (size <= 2) {
        return 0;
    }
    bytes plain{0, 0};
    plain.insert(plain.end(), data + 2, data + size);
    if (!(receive(*clipboard, plain) == receive(*clipboard, packed(data + 2, size - 2)))) {
        std::abort();
    }
    return 0;
}
