// zstd printer data as a controller sends it: the announced raw length, then
// the compressed block. What is accepted has exactly the announced length.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "webnet_printer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) {
        return 0;
    }
    const uint32_t raw_length =
        (uint32_t(data[0]) << 24) | (uint32_t(data[1]) << 16) | (uint32_t(data[2]) << 8) | data[3];
    std::vector<unsigned char> output;
    if (zstd_decompress_data(data + 4, size - 4, output, raw_length) && output.size() != raw_length) {
        std::abort();
    }
    // What is compressed comes back unchanged.
    std::vector<unsigned char> input(data + 4, data + size);
    const std::vector<unsigned char> original = input;
    std::vector<unsigned char> packed;
    if (!zstd_compress_data(input, packed, 3)) {
        std::abort();
    }
    std::vector<unsigned char> unpacked;
    if (packed.size() < original.size()) {
        if (!zstd_decompress_data(packed.data(), packed.size(), unpacked, original.size()) ||
            unpacked != original) {
            std::abort();
        }
    } else if (packed != original) {
        std::abort();
    }
    return 0;
}
