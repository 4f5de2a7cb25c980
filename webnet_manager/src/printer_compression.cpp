// One-shot zstd compression of printer data blocks.

#include <zstd.h>

#include "webnet_printer.h"

bool zstd_compress_data(std::vector<unsigned char>& input, std::vector<unsigned char>& output, int level) {
    output.clear();
    if (input.empty()) {
        return true;
    }
    output.resize(ZSTD_compressBound(input.size()));
    const size_t size = ZSTD_compress(output.data(), output.size(), input.data(), input.size(), level);
    if (ZSTD_isError(size) || size >= input.size()) {
        // Sent as it is: compression would not make it smaller.
        output.swap(input);
        input.clear();
        return true;
    }
    output.resize(size);
    return true;
}

bool zstd_decompress_data(const unsigned char* data, size_t length, std::vector<unsigned char>& output,
                          uint32_t raw_length) {
    output.clear();
    if (data == nullptr || length == 0) {
        return length == 0 && raw_length == 0;
    }
    if (raw_length == 0) {
        return true;
    }
    // Nothing is allocated for what is past the bound, not a zstd frame, or
    // declares another size. A frame that declares none, as streaming
    // compressors write it, must fit the announced size.
    const unsigned long long declared = ZSTD_getFrameContentSize(data, length);
    if (raw_length > PRINTER_MAX_RAW_LENGTH || declared == ZSTD_CONTENTSIZE_ERROR ||
        (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != raw_length)) {
        return false;
    }
    output.resize(raw_length);
    const size_t size = ZSTD_decompress(output.data(), output.size(), data, length);
    if (ZSTD_isError(size) || size != raw_length) {
        output.clear();
        return false;
    }
    return true;
}
