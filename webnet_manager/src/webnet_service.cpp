/*
 * Converts the session protocol's wire records between host and network byte order. Each record
 * type has one convert overload, or a shared template, that names its multi-byte fields. Its
 * encode and decode apply that list with host_to_net or net_to_host; fields not named there are
 * left as they are. append_header_entry builds one network-ordered packet_data_t and appends it to
 * a byte vector, followed by the header bytes it describes.
 */
#include "webnet_service.h"

#include "stream/bytestream.h"

namespace {

// Both directions are the same byte reversal; each record lists its
// multi-byte fields once and is converted with one of these.
using convert_t = void (*)(void*, unsigned long);
// These are function pointers rather than direct calls, so one field list per record serves both
// directions. Each call passes a field's address and its size in bytes.
const convert_t to_net = &Pivrel::ByteStream::host_to_net;
const convert_t to_host = &Pivrel::ByteStream::net_to_host;

template <typename Field, size_t N>
void convert_array(convert_t convert, Field (&fields)[N]) {
    // Elements are converted one at a time. An array of four 4-byte values is therefore four
    // 4-byte reversals, not one 16-byte reversal, which would also swap the elements' order.
    for (size_t i = 0; i < N; ++i) {
        convert(&fields[i], sizeof fields[i]);
    }
}

// Every overload below converts the record in place, field by field, in the order the fields are
// named.
void convert(exchange_key_t& r, convert_t c) { c(&r.key, sizeof r.key); }

void convert(authenticate_t& r, convert_t c) {
    c(&r.access_key, sizeof r.access_key);
    c(&r.version, sizeof r.version);
    c(&r.length, sizeof r.length);
}

void convert(open_channel_t& r, convert_t c) {
    c(&r.time, sizeof r.time);
    c(&r.access_key, sizeof r.access_key);
}

void convert(kick_out_controller_t& r, convert_t c) {
    c(&r.access_key, sizeof r.access_key);
    c(&r.target_key, sizeof r.target_key);
    c(&r.length, sizeof r.length);
}

void convert(audio_params_t& r, convert_t c) {
    c(&r.param1, sizeof r.param1);
    c(&r.param2, sizeof r.param2);
}

// Each named field is converted separately with its own size, so fields of different widths in
// this record each keep their own byte order.
void convert(video_params_t& r, convert_t c) {
    c(&r.frame_rate, sizeof r.frame_rate);
    c(&r.bitrate, sizeof r.bitrate);
    c(&r.reserved1, sizeof r.reserved1);
    c(&r.width1, sizeof r.width1);
    c(&r.height1, sizeof r.height1);
    c(&r.width2, sizeof r.width2);
    c(&r.height2, sizeof r.height2);
    c(&r.x1, sizeof r.x1);
    c(&r.y1, sizeof r.y1);
    c(&r.x2, sizeof r.x2);
    c(&r.y2, sizeof r.y2);
}

// capture_start_t and capture_stop_t share this template because both have value1 and value2.
// Neither type has a decode.
template <typename CaptureRecord>
void convert_capture(CaptureRecord& r, convert_t c) {
    c(&r.value1, sizeof r.value1);
    c(&r.value2, sizeof r.value2);
}

void convert(data_switch_t& r, convert_t c) { c(&r.index, sizeof r.index); }

// packet_data_t and video_data_t share their three leading fields.
template <typename PacketRecord>
void convert_packet(PacketRecord& r, convert_t c) {
    c(&r.pts, sizeof r.pts);
    c(&r.index, sizeof r.index);
    c(&r.length, sizeof r.length);
}

// Both arrays are converted element by element through convert_array.
void convert(cursor_data_t& r, convert_t c) {
    convert_array(c, r.values);
    convert_array(c, r.positions);
}

// Each of the seven fields named here is converted at its own width. Any field not listed keeps
// its host order.
void convert(png_cursor_data_t& r, convert_t c) {
    c(&r.x_hotspot, sizeof r.x_hotspot);
    c(&r.y_hotspot, sizeof r.y_hotspot);
    c(&r.width, sizeof r.width);
    c(&r.height, sizeof r.height);
    c(&r.data_size, sizeof r.data_size);
    c(&r.x_position, sizeof r.x_position);
    c(&r.y_position, sizeof r.y_position);
}

void convert(clipboard_data_t& r, convert_t c) { c(&r.length, sizeof r.length); }

void convert(gamepad_update_t& r, convert_t c) { c(&r.count, sizeof r.count); }

void convert(forward_data_t& r, convert_t c) { c(&r.length, sizeof r.length); }

void convert(echo_data_t& r, convert_t c) {
    c(&r.time, sizeof r.time);
    c(&r.value, sizeof r.value);
}

void convert(video_settings_t& r, convert_t c) {
    c(&r.reserved1, sizeof r.reserved1);
    c(&r.reserved2, sizeof r.reserved2);
    c(&r.frame_rate, sizeof r.frame_rate);
    c(&r.bitrate, sizeof r.bitrate);
    c(&r.reserved3, sizeof r.reserved3);
}

void convert(terminate_service_t& r, convert_t c) { c(&r.length, sizeof r.length); }

// The probe handler decodes this record before comparing size with its maximum, so that comparison
// happens in host order. The probe thread encodes a copy after stamping time.
void convert(bandwidth_detect_t& r, convert_t c) {
    c(&r.time, sizeof r.time);
    c(&r.rate, sizeof r.rate);
    c(&r.bitrate, sizeof r.bitrate);
    c(&r.size, sizeof r.size);
    c(&r.duration, sizeof r.duration);
}

// The scalar fields are converted directly and the values array element by element, in the order
// they are named.
void convert(screenshot_params_t& r, convert_t c) {
    c(&r.value1, sizeof r.value1);
    convert_array(c, r.values);
    c(&r.length, sizeof r.length);
}

void convert(query_devices_t& r, convert_t c) {
    c(&r.monitor_count, sizeof r.monitor_count);
    c(&r.value1, sizeof r.value1);
    c(&r.value2, sizeof r.value2);
}

void convert(resolution_t& r, convert_t c) {
    c(&r.index, sizeof r.index);
    c(&r.width_mm, sizeof r.width_mm);
    c(&r.height_mm, sizeof r.height_mm);
}

void convert(printer_install_t& r, convert_t c) {
    c(&r.index, sizeof r.index);
    c(&r.value, sizeof r.value);
    c(&r.port, sizeof r.port);
}

void convert(printer_data_t& r, convert_t c) {
    c(&r.printer_index, sizeof r.printer_index);
    c(&r.connection_id, sizeof r.connection_id);
    c(&r.length, sizeof r.length);
    c(&r.raw_length, sizeof r.raw_length);
}

}  // namespace

void exchange_key_t::encode() { convert(*this, to_net); }
void exchange_key_t::decode() { convert(*this, to_host); }
void authenticate_t::encode() { convert(*this, to_net); }
void authenticate_t::decode() { convert(*this, to_host); }
void open_channel_t::encode() { convert(*this, to_net); }
void open_channel_t::decode() { convert(*this, to_host); }
void kick_out_controller_t::encode() { convert(*this, to_net); }
void kick_out_controller_t::decode() { convert(*this, to_host); }
void audio_params_t::encode() { convert(*this, to_net); }
void audio_params_t::decode() { convert(*this, to_host); }
void video_params_t::encode() { convert(*this, to_net); }
void video_params_t::decode() { convert(*this, to_host); }
// Capture start and stop are encode-only, and video_data_t below only encodes. These records are
// only sent, never decoded here.
void capture_start_t::encode() { convert_capture(*this, to_net); }
void capture_stop_t::encode() { convert_capture(*this, to_net); }
void data_switch_t::encode() { convert(*this, to_net); }
void data_switch_t::decode() { convert(*this, to_host); }
// packet_data_t and video_data_t go through the same three-field template, so their leading pts,
// index and length convert identically.
void packet_data_t::encode() { convert_packet(*this, to_net); }
void packet_data_t::decode() { convert_packet(*this, to_host); }
void video_data_t::encode() { convert_packet(*this, to_net); }
void cursor_data_t::encode() { convert(*this, to_net); }
void png_cursor_data_t::encode() { convert(*this, to_net); }
// These empty bodies leave their records untouched. They go on the wire exactly as built, and
// mk_operate_t arrives as received.
void cursor_shape_t::encode() {}
void mobile_switch_screen_t::encode() {}
void clipboard_data_t::encode() { convert(*this, to_net); }
void clipboard_data_t::decode() { convert(*this, to_host); }
void mk_operate_t::decode() {}
void gamepad_update_t::decode() { convert(*this, to_host); }
void forward_data_t::decode() { convert(*this, to_host); }
void echo_data_t::decode() { convert(*this, to_host); }
void video_settings_t::encode() { convert(*this, to_net); }
void video_settings_t::decode() { convert(*this, to_host); }
void capture_restart_response_t::encode() {}
void terminate_service_t::encode() { convert(*this, to_net); }
void terminate_service_t::decode() { convert(*this, to_host); }
void bandwidth_detect_t::encode() { convert(*this, to_net); }
void bandwidth_detect_t::decode() { convert(*this, to_host); }
void screenshot_params_t::encode() { convert(*this, to_net); }
void screenshot_params_t::decode() { convert(*this, to_host); }
void query_devices_t::encode() { convert(*this, to_net); }
void query_devices_t::decode() { convert(*this, to_host); }
void resolution_t::encode() { convert(*this, to_net); }
void resolution_t::decode() { convert(*this, to_host); }
void printer_install_t::encode() { convert(*this, to_net); }
void printer_install_t::decode() { convert(*this, to_host); }
void printer_data_t::encode() { convert(*this, to_net); }
void printer_data_t::decode() { convert(*this, to_host); }

// Appends one entry to out. For a 20-byte header, out grows by sizeof(packet_data_t) + 20 bytes:
// the encoded entry first, then the header.
void append_header_entry(std::vector<unsigned char>& out, uint64_t pts, uint32_t index,
                         const std::vector<unsigned char>& header) {
    packet_data_t entry{};
    entry.pts = pts;
    entry.index = index;
    // length records how many header bytes follow this entry in out.
    entry.length = static_cast<uint32_t>(header.size());
    entry.encode();
    // The encoded struct is copied byte for byte, including any padding, so the entry's bytes in
    // out follow the struct's in-memory layout.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&entry);
    out.insert(out.end(), bytes, bytes + sizeof entry);
    out.insert(out.end(), header.begin(), header.end());
}
