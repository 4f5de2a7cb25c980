/*
 * Checks that every session record type from webnet_service.h has its expected wire size, and that
 * its encode and decode methods convert exactly its multi-byte fields between big-endian wire
 * order and host order. Each record is described once in a static table of RecordCase entries. A
 * single test walks that table, starting from an image where byte i holds i and comparing against
 * the same image with the listed fields reversed. Two further tests check that build_header_list
 * writes a big-endian packet_data_t entry before each header, and reads the clock once per entry.
 */
#include <algorithm>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "webnet_service.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Fields = std::vector<std::pair<size_t, size_t>>;  // offset, width

// The wire image every case starts from: byte i holds i, so a big-endian
// field at offset o reads o, o+1, ... from its high byte down.
Bytes wire_image(size_t size) {
    // The cast keeps only the low byte, so images longer than 256 bytes would repeat values; the
    // largest record here is 52 bytes.
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<unsigned char>(i);
    }
    return bytes;
}

// Gives the value a correctly converted field must hold, because the image stores consecutive
// offsets; for example be(4, 4) is 0x04050607 and be(20, 2) is 0x1415.
uint64_t be(size_t offset, size_t width) {
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) {
        value = (value << 8) | static_cast<uint64_t>(offset + i);
    }
    return value;
}

// The first stored byte of a uint16_t holding 1 is 1 only when the low byte comes first in memory.
bool little_endian_host() {
    const uint16_t probe = 1;
    unsigned char first = 0;
    std::memcpy(&first, &probe, 1);
    return first == 1;
}

// What a correct conversion makes of the wire image: each listed field
// reversed on a little-endian host, every other byte as it was.
Bytes host_image(const Bytes& wire, const Fields& fields) {
    // On a big-endian host the copy is returned unchanged, so conversion there is expected to
    // leave every byte in place. Each field must lie inside the image, and overlapping fields
    // would be reversed twice.
    Bytes host = wire;
    if (little_endian_host()) {
        for (const auto& field : fields) {
            std::reverse(host.begin() + field.first, host.begin() + field.first + field.second);
        }
    }
    return host;
}

// size is sizeof the record and wire_size is the size the protocol expects; the test requires them
// to match. fields lists the (offset, width) spans that conversion must byte-swap, and bytes
// outside them must not move.
struct RecordCase {
    const char* name;
    size_t size;
    size_t wire_size;
    Fields fields;
    std::function<void(void*)> encode;  // empty when the record has none
    std::function<void(void*)> decode;
    std::function<bool(const void*)> named_fields;  // reads a record in host order
};

// Erases the record type so that every predicate fits the same std::function signature; the
// pointer must address bytes laid out as an R.
template <typename R>
std::function<bool(const void*)> check(bool (*test)(const R&)) {
    return [test](const void* p) { return test(*static_cast<const R*>(p)); };
}

// Converts the record in place, inside the buffer the test owns.
template <typename R>
void encode_record(void* p) {
    static_cast<R*>(p)->encode();
}

template <typename R>
void decode_record(void* p) {
    static_cast<R*>(p)->decode();
}

// For records that are both sent and received, so the test also checks a round trip.
template <typename R>
RecordCase both(const char* name, size_t wire_size, Fields fields, bool (*test)(const R&)) {
    return {name, sizeof(R), wire_size, std::move(fields), encode_record<R>, decode_record<R>, check(test)};
}

template <typename R>
RecordCase encode_only(const char* name, size_t wire_size, Fields fields, bool (*test)(const R&)) {
    // The nullptr leaves decode empty, and the test then skips every check that needs it.
    return {name, sizeof(R), wire_size, std::move(fields), encode_record<R>, nullptr, check(test)};
}

template <typename R>
RecordCase decode_only(const char* name, size_t wire_size, Fields fields, bool (*test)(const R&)) {
    // The nullptr leaves encode empty, so only the decode checks run.
    return {name, sizeof(R), wire_size, std::move(fields), nullptr, decode_record<R>, check(test)};
}

const std::vector<RecordCase>& record_cases() {
    // Built on the first call and kept for the program's lifetime. A single-byte field at offset k
    // must read k, because it is never swapped, and each listed field must read be(offset, width).
    static const std::vector<RecordCase> cases = {
        both<exchange_key_t>("exchange_key_t", 4, {{0, 4}},
                             [](const exchange_key_t& r) { return r.key == be(0, 4); }),
        both<authenticate_t>("authenticate_t", 16, {{0, 4}, {4, 4}, {8, 4}},
                             [](const authenticate_t& r) {
                                 // access_type reads 12 and padding[2] reads 15, so padding starts
                                 // at offset 13, and bytes 12 to 15 are carried unswapped.
                                 return r.access_key == be(0, 4) && r.version == be(4, 4) &&
                                        r.length == be(8, 4) && static_cast<int>(r.access_type) == 12 &&
                                        r.padding[2] == 15;
                             }),
        both<open_channel_t>("open_channel_t", 16, {{0, 8}, {8, 4}},
                             [](const open_channel_t& r) {
                                 // An 8-byte time at 0 is followed by a 4-byte key at 8; channel
                                 // is the single byte at 12, and bytes 13 to 15 stay as they are.
                                 return r.time == be(0, 8) && r.access_key == be(8, 4) &&
                                        static_cast<int>(r.channel) == 12;
                             }),
        both<kick_out_controller_t>("kick_out_controller_t", 12, {{0, 4}, {4, 4}, {8, 4}},
                                    [](const kick_out_controller_t& r) {
                                        // Three 4-byte fields fill all 12 bytes, so every byte of
                                        // this record is swapped.
                                        return r.access_key == be(0, 4) && r.target_key == be(4, 4) &&
                                               r.length == be(8, 4);
                                    }),
        both<audio_params_t>("audio_params_t", 12, {{0, 4}, {4, 4}},
                             [](const audio_params_t& r) { return r.param2 == be(4, 4) && r.param3 == 8; }),
        both<video_params_t>(
            "video_params_t", 52,
            {{0, 4}, {4, 4}, {8, 4}, {12, 4}, {16, 4}, {20, 4}, {24, 4}, {28, 4}, {32, 4}, {36, 4}, {40, 4}},
            [](const video_params_t& r) {
                // x1 and y2 compare against be cast to int32_t because those fields are signed;
                // 0x1C1D1E1F and 0x28292A2B both stay positive, so the cast keeps their values.
                return r.frame_rate == be(0, 4) && r.bitrate == be(4, 4) && r.width1 == be(12, 4) &&
                       r.height2 == be(24, 4) && r.x1 == static_cast<int32_t>(be(28, 4)) &&
                       r.y2 == static_cast<int32_t>(be(40, 4)) && r.capture_cursor == 45 && r.h265 == 46 &&
                       r.spare[0] == 51;
            }),
        encode_only<capture_start_t>("capture_start_t", 12, {{0, 4}, {4, 4}},
                                     [](const capture_start_t& r) { return r.result == 8; }),
        encode_only<capture_stop_t>("capture_stop_t", 12, {{0, 4}, {4, 4}},
                                    [](const capture_stop_t& r) { return r.result == 8; }),
        both<data_switch_t>("data_switch_t", 12, {{0, 4}},
                            [](const data_switch_t& r) {
                                // Only index is swapped. The six flags are single bytes at 4 to 9,
                                // and spare[1] reads 11, so spare starts at 10.
                                return r.index == be(0, 4) && r.audio == 4 && r.video == 5 && r.cursor == 6 &&
                                       r.control == 7 && r.clip_client_to_server == 8 &&
                                       r.clip_server_to_client == 9 && r.spare[1] == 11;
                            }),
        both<packet_data_t>("packet_data_t", 16, {{0, 8}, {8, 4}, {12, 4}},
                            [](const packet_data_t& r) {
                                // A 16-byte layout of 8-byte pts, 4-byte index and 4-byte length;
                                // the header-list tests parse entries in this layout.
                                return r.pts == be(0, 8) && r.index == be(8, 4) && r.length == be(12, 4);
                            }),
        encode_only<video_data_t>(
            "video_data_t", 17, {{0, 8}, {8, 4}, {12, 4}},
            [](const video_data_t& r) { return r.length == be(12, 4) && r.key_frame == 16; }),
        encode_only<cursor_data_t>(
            "cursor_data_t", 33,
            {{0, 4}, {4, 4}, {8, 4}, {12, 4}, {16, 4}, {20, 4}, {24, 4}, {28, 2}, {30, 2}},
            [](const cursor_data_t& r) { return r.positions[1] == be(30, 2) && r.state == 32; }),
        encode_only<png_cursor_data_t>(
            "png_cursor_data_t", 25, {{0, 4}, {4, 4}, {8, 4}, {12, 4}, {16, 4}, {20, 2}, {22, 2}},
            [](const png_cursor_data_t& r) {
                // x_position and y_position are 2-byte fields at 20 and 22, and state is the
                // unswapped byte at 24.
                return r.x_hotspot == be(0, 4) && r.data_size == be(16, 4) && r.x_position == be(20, 2) &&
                       r.y_position == be(22, 2) && r.state == 24;
            }),
        encode_only<cursor_shape_t>("cursor_shape_t", 1, {}, [](const cursor_shape_t&) { return true; }),
        encode_only<mobile_switch_screen_t>("mobile_switch_screen_t", 1, {},
                                            [](const mobile_switch_screen_t&) { return true; }),
        encode_only<capture_restart_response_t>(
            "capture_restart_response_t", 1, {},
            [](const capture_restart_response_t& r) { return r.status == 0; }),
        both<clipboard_data_t>("clipboard_data_t", 4, {{0, 4}},
                               [](const clipboard_data_t& r) { return r.length == be(0, 4); }),
        decode_only<mk_operate_t>("mk_operate_t", 1, {},
                                  [](const mk_operate_t& r) { return r.operation == 0; }),
        decode_only<gamepad_update_t>(
            "gamepad_update_t", 4, {{2, 2}},
            [](const gamepad_update_t& r) { return r.operation == 0 && r.count == be(2, 2); }),
        decode_only<forward_data_t>(
            "forward_data_t", 8, {{4, 4}},
            [](const forward_data_t& r) { return r.flag == 1 && r.length == be(4, 4); }),
        decode_only<echo_data_t>(
            "echo_data_t", 16, {{0, 8}, {8, 2}},
            [](const echo_data_t& r) { return r.time == be(0, 8) && r.value == be(8, 2) && r.flag == 10; }),
        both<video_settings_t>("video_settings_t", 25, {{0, 8}, {8, 4}, {12, 4}, {16, 4}, {20, 4}},
                               [](const video_settings_t& r) {
                                   // The 8-byte field at 0 and the 4-byte fields at 4 and 8 are
                                   // swapped but not read here; byte 24 is the single-byte applied
                                   // flag.
                                   return r.frame_rate == be(12, 4) && r.bitrate == be(16, 4) &&
                                          r.applied == 24;
                               }),
        both<terminate_service_t>("terminate_service_t", 8, {{0, 4}},
                                  [](const terminate_service_t& r) {
                                      // Only the length at 0 is swapped; access_type is byte 4,
                                      // and bytes 5 to 7 must come through unchanged.
                                      return r.length == be(0, 4) && static_cast<int>(r.access_type) == 4;
                                  }),
        both<bandwidth_detect_t>("bandwidth_detect_t", 24, {{0, 8}, {8, 4}, {12, 4}, {16, 4}, {20, 2}},
                                 [](const bandwidth_detect_t& r) {
                                     // duration is the only 2-byte field, at 20; start and result
                                     // are the single bytes at 22 and 23.
                                     return r.time == be(0, 8) && r.rate == be(8, 4) &&
                                            r.bitrate == be(12, 4) && r.size == be(16, 4) &&
                                            r.duration == be(20, 2) && r.start == 22 && r.result == 23;
                                 }),
        both<screenshot_params_t>("screenshot_params_t", 34,
                                  {{0, 8}, {8, 4}, {12, 4}, {16, 4}, {20, 4}, {24, 4}, {28, 4}},
                                  [](const screenshot_params_t& r) {
                                      // The bytes after the last 4-byte field, at 32 and 33, are
                                      // single-byte fields and are not swapped.
                                      return r.length == be(28, 4) && r.value2 == 32 && r.flag == 33;
                                  }),
        both<query_devices_t>(
            "query_devices_t", 12, {{0, 4}, {4, 4}, {8, 4}},
            [](const query_devices_t& r) { return r.monitor_count == be(0, 4) && r.value2 == be(8, 4); }),
        both<resolution_t>("resolution_t", 12, {{0, 4}, {4, 4}, {8, 4}},
                           [](const resolution_t& r) {
                               // All three fields are 4 bytes wide, so the whole record is
                               // swapped.
                               return r.index == be(0, 4) && r.width_mm == be(4, 4) &&
                                      r.height_mm == be(8, 4);
                           }),
    };
    return cases;
}

TEST(SessionRecords, EveryRecordHasItsWireSizeLayoutAndConversion) {
    for (const RecordCase& c : record_cases()) {
        SCOPED_TRACE(c.name);
        // ASSERT_EQ returns from the whole test on a mismatch, so later records go unchecked; it
        // must come before the image is built, because the image is sized from sizeof.
        ASSERT_EQ(c.size, c.wire_size);
        const Bytes wire = wire_image(c.size);
        const Bytes host = host_image(wire, c.fields);

        if (c.decode) {
            // Decoding starts from the wire bytes; the predicate then reads the result as
            // host-order fields.
            Bytes record = wire;
            c.decode(record.data());
            EXPECT_EQ(record, host) << "decode converts exactly the multi-byte fields";
            EXPECT_TRUE(c.named_fields(record.data())) << "fields read as big-endian at their offsets";
        }
        if (c.encode) {
            // The predicate runs before encoding, which proves the expected host image itself
            // reads as the named values; encoding must then restore the exact wire image.
            Bytes record = host;
            EXPECT_TRUE(c.named_fields(record.data()));
            c.encode(record.data());
            EXPECT_EQ(record, wire) << "encode gives the big-endian image, spare bytes untouched";
        }
        if (c.encode && c.decode) {
            // encode followed by decode must be the identity on the host image.
            Bytes record = host;
            c.encode(record.data());
            c.decode(record.data());
            EXPECT_EQ(record, host) << "round trip";
        }
    }
}

unsigned long long ticking_clock() {
    // The static counter returns 1, 2, 3 and so on across all calls in the process, so each read
    // is strictly greater than the previous one.
    static unsigned long long now = 0;
    return ++now;
}

TEST(SessionRecords, HeaderListCarriesEachHeaderWithItsOwnEntry) {
    struct Case {
        const char* name;
        std::vector<Bytes> headers;
        size_t body_size;
    };
    const std::vector<Case> cases = {
        {"empty list gives one empty entry", {}, 16},
        {"two headers, one of them empty", {{0xAA, 0xBB, 0xCC}, {}}, 16 + 3 + 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes body = build_header_list(c.headers, ticking_clock);
        ASSERT_EQ(body.size(), c.body_size);

        size_t offset = 0;
        unsigned long long last_pts = 0;
        // The bound is at least 1, so the empty-list case still parses its single entry.
        for (size_t i = 0; i < std::max<size_t>(c.headers.size(), 1); ++i) {
            packet_data_t entry{};
            std::memcpy(&entry, body.data() + offset, sizeof entry);
            entry.decode();
            // The entry for an empty list is compared against no bytes.
            const Bytes expected = c.headers.empty() ? Bytes{} : c.headers[i];
            EXPECT_EQ(entry.index, i);
            EXPECT_EQ(entry.length, expected.size());
            EXPECT_GT(entry.pts, last_pts) << "every entry reads the clock anew";
            last_pts = entry.pts;
            offset += sizeof entry;
            // Each header's bytes follow its own entry directly, with no padding before the next
            // entry.
            EXPECT_EQ(Bytes(body.begin() + offset, body.begin() + offset + expected.size()), expected);
            offset += expected.size();
        }
    }
}

TEST(SessionRecords, HeaderEntryIsBigEndian) {
    // A fixed clock and a one-byte header give pts bytes 01 to 08, index 0 as four zero bytes and
    // length 1 as 00 00 00 01, followed by 0x7F: 17 bytes in all.
    const Bytes body = build_header_list(std::vector<Bytes>{{0x7F}}, [] { return 0x0102030405060708ull; });
    const Bytes expected = {1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0, 1, 0x7F};
    EXPECT_EQ(body, expected);
}

}  // namespace
