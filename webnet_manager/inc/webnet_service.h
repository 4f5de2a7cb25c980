#ifndef WEBNET_MANAGER_WEBNET_SERVICE_H
#define WEBNET_MANAGER_WEBNET_SERVICE_H

// The session protocol spoken with controllers: message types, channels,
// access types, reasons and the fixed wire records.
//
// A record travels as its memory image, padding and spare bytes included, so
// every record is packed and its size is checked below. Multi-byte fields are
// big-endian on the wire: `encode` turns them from host to network order in
// place, `decode` back; one-byte fields, padding and spare bytes are never
// touched. Fields that carry a boolean are declared as bytes, since a byte off
// the wire may hold any value; readers take its low bit.

#include <cstddef>
#include <cstdint>
#include <vector>

// Host version sent in every authentication reply (reads 4.3.3.8).
constexpr uint32_t WEBNET_HOST_VERSION = 0x04030308;

// The type byte that opens every message; a reply reuses its request's type.
enum class av_type_t : uint8_t {
    EXCHANGE_KEY = 0x41,
    AUTHENTICATE = 0x42,
    OPEN_CHANNEL = 0x43,
    AUDIO_PARAMS = 0x44,
    VIDEO_PARAMS = 0x45,
    CAPTURE_START = 0x46,
    AUDIO_HEADER = 0x47,
    VIDEO_HEADER = 0x48,
    DATA_START = 0x49,
    DATA_STOP = 0x4A,
    CAPTURE_STOP = 0x4B,
    AUDIO_DATA = 0x61,       // from the host
    MICROPHONE_DATA = 0x61,  // from a controller
    VIDEO_DATA = 0x62,
    CURSOR_DATA = 0x63,
    PNG_CURSOR_DATA = 0x64,
    CONTROL_DATA = 0x81,
    CLIPBOARD_DATA = 0x82,
    VIDEO_SETTINGS = 0x83,
    CAPTURE_RESTART = 0x84,
    PRINTER_INSTALL = 0xA1,
    PRINTER_DATA = 0xA2,
    AUDIO_PARAMS_UPDATE = 0xC1,
    VIDEO_PARAMS_UPDATE = 0xC2,
    AUDIO_HEADER_UPDATE = 0xC3,
    VIDEO_HEADER_UPDATE = 0xC4,
    KICK_OUT_CONTROLLER = 0xC5,  // request, reply and kick notice
    ECHO = 0xC6,
    MOBILE_SWITCH_SCREEN = 0xC7,
    TERMINATE_SERVICE = 0xC8,
    BANDWIDTH_DETECT = 0xC9,   // request, reply and probe
    SCREENSHOT_PARAMS = 0xCA,  // request, refusal and screenshot data
    QUERY_DEVICES = 0xCB,
    QUERY_RESOLUTIONS = 0xCC,
    EXIT_NOTIFICATION = 0xCD,
    QUERY_DEVICES_UPDATE = 0xCE,
    CURSOR_SHAPE = 0xDA,
};

// The six channels of a session; any other value is invalid.
enum class channel_t : uint8_t {
    AUDIO = 0,
    VIDEO = 1,
    CONTROL = 2,
    CLIPBOARD = 3,
    PRINTER = 4,
    MAIN = 5,
};
constexpr unsigned int CHANNEL_COUNT = 6;

// How a controller's credential is checked.
enum class access_t : uint8_t {
    OPEN = 0,
    SHARED_CODE = 1,
    REFUSE_ALL = 2,
    ONLINE_KEY = 3,
};

// The byte after the authentication and terminate-service replies.
enum class reason_t : uint8_t {
    NONE = 0,
    FAILURE = 1,   // authentication: the configured access type is invalid
    REFUSED = 2,   // credential refused
    OCCUPIED = 3,  // online key in use and newcomers do not preempt
};

// Status of a capture restart; the session manager presets it to 1.
using status_t = uint8_t;

// Cursor shapes and screen kinds: nothing in this system produces a value.
enum class shape_t : uint8_t {};
enum class screen_type_t : uint8_t {};

#pragma pack(push, 1)

struct exchange_key_t {
    uint32_t key;
    void encode();
    void decode();
};

struct authenticate_t {
    uint32_t access_key;
    uint32_t version;
    uint32_t length;
    access_t access_type;
    uint8_t padding[3];
    void encode();
    void decode();
};

struct open_channel_t {
    uint64_t time;
    uint32_t access_key;
    channel_t channel;
    uint8_t padding[3];
    void encode();
    void decode();
};

struct kick_out_controller_t {
    uint32_t access_key;
    uint32_t target_key;
    uint32_t length;
    void encode();
    void decode();
};

// Passed between controller and capture host unread.
struct audio_params_t {
    uint32_t param1;
    uint32_t param2;
    uint8_t param3;
    uint8_t padding[3];
    void encode();
    void decode();
};

struct video_params_t {
    uint32_t frame_rate;
    uint32_t bitrate;
    uint32_t reserved1;
    uint32_t width1;
    uint32_t height1;
    uint32_t width2;
    uint32_t height2;
    int32_t x1;
    int32_t y1;
    int32_t x2;
    int32_t y2;
    uint8_t reserved2;
    uint8_t capture_cursor;
    uint8_t h265;
    uint8_t reserved3[4];
    uint8_t spare[1];
    void encode();
    void decode();
};

// Capture start and stop share one layout; requests are never read.
struct capture_start_t {
    uint32_t value1;
    uint32_t value2;
    uint8_t result;
    uint8_t padding[3];
    void encode();
};

struct capture_stop_t {
    uint32_t value1;
    uint32_t value2;
    uint8_t result;
    uint8_t padding[3];
    void encode();
};

struct data_switch_t {
    uint32_t index;
    uint8_t audio;
    uint8_t video;
    uint8_t cursor;
    uint8_t control;
    uint8_t clip_client_to_server;
    uint8_t clip_server_to_client;
    uint8_t spare[2];
    void encode();
    void decode();
};

struct packet_data_t {
    uint64_t pts;
    uint32_t index;
    uint32_t length;
    void encode();
    void decode();
};

struct video_data_t {
    uint64_t pts;
    uint32_t index;
    uint32_t length;
    uint8_t key_frame;
    void encode();
};

// Sent as the caller gives it; the session manager reads no field.
struct cursor_data_t {
    uint32_t values[7];
    uint16_t positions[2];
    uint8_t state;
    void encode();
};

struct png_cursor_data_t {
    uint32_t x_hotspot;
    uint32_t y_hotspot;
    uint32_t width;
    uint32_t height;
    uint32_t data_size;
    uint16_t x_position;
    uint16_t y_position;
    uint8_t state;
    void encode();
};

struct cursor_shape_t {
    shape_t shape;
    void encode();
};

struct mobile_switch_screen_t {
    screen_type_t screen;
    void encode();
};

struct clipboard_data_t {
    uint32_t length;
    void encode();
    void decode();
};

struct mk_operate_t {
    uint8_t operation;
    void decode();
};

struct gamepad_update_t {
    uint8_t operation;
    uint8_t reserved;
    uint16_t count;
    void decode();
};

struct forward_data_t {
    uint8_t operation;
    uint8_t flag;
    uint8_t padding[2];
    uint32_t length;
    void decode();
};

// The reply is the request's body unchanged, so there is no encode.
struct echo_data_t {
    uint64_t time;
    uint16_t value;
    uint8_t flag;
    uint8_t padding[5];
    void decode();
};

struct video_settings_t {
    uint64_t reserved1;
    uint32_t reserved2;
    uint32_t frame_rate;
    uint32_t bitrate;
    uint32_t reserved3;
    uint8_t applied;
    void encode();
    void decode();
};

struct capture_restart_response_t {
    status_t status;
    void encode();
};

struct terminate_service_t {
    uint32_t length;
    access_t access_type;
    uint8_t padding[3];
    void encode();
    void decode();
};

struct bandwidth_detect_t {
    uint64_t time;
    uint32_t rate;
    uint32_t bitrate;
    uint32_t size;
    uint16_t duration;
    uint8_t start;
    uint8_t result;
    void encode();
    void decode();
};

struct screenshot_params_t {
    uint64_t value1;
    uint32_t values[5];
    uint32_t length;
    uint8_t value2;
    uint8_t flag;
    void encode();
    void decode();
};

struct query_devices_t {
    uint32_t monitor_count;
    uint32_t value1;
    uint32_t value2;
    void encode();
    void decode();
};

struct resolution_t {
    uint32_t index;
    uint32_t width_mm;
    uint32_t height_mm;
    void encode();
    void decode();
};

// One printer of a printer install request (0xA1) and of its reply. The texts
// and the value are the platform's, carried unchanged to the install hook.
struct printer_install_t {
    uint32_t index;
    char text1[64];
    char text2[128];
    char text3[64];
    uint16_t value;
    char address[16];
    uint16_t port;
    uint8_t result;
    void encode();
    void decode();
};

// What a printer data block (0xA2) says of one local printer connection.
// A controller may send CLOSE and DATA; any type but OPEN and CLOSE is data.
enum class forward_t : uint8_t {
    OPEN = 0,
    CLOSE = 1,
    DATA = 2,
};

// The header of every printer data message, followed by length bytes: one
// zstd frame of raw_length bytes when compressed is 1, else the bytes as they are.
struct printer_data_t {
    uint32_t printer_index;
    uint32_t connection_id;
    uint32_t length;
    uint32_t raw_length;
    forward_t forward_type;
    uint8_t compressed;
    void encode();
    void decode();
};

#pragma pack(pop)

static_assert(sizeof(exchange_key_t) == 4, "wire size");
static_assert(sizeof(authenticate_t) == 16, "wire size");
static_assert(sizeof(open_channel_t) == 16, "wire size");
static_assert(sizeof(kick_out_controller_t) == 12, "wire size");
static_assert(sizeof(audio_params_t) == 12, "wire size");
static_assert(sizeof(video_params_t) == 52, "wire size");
static_assert(offsetof(video_params_t, capture_cursor) == 45, "wire layout");
static_assert(sizeof(capture_start_t) == 12, "wire size");
static_assert(sizeof(capture_stop_t) == 12, "wire size");
static_assert(sizeof(data_switch_t) == 12, "wire size");
static_assert(sizeof(packet_data_t) == 16, "wire size");
static_assert(sizeof(video_data_t) == 17, "wire size");
static_assert(sizeof(cursor_data_t) == 33, "wire size");
static_assert(sizeof(png_cursor_data_t) == 25, "wire size");
static_assert(sizeof(cursor_shape_t) == 1, "wire size");
static_assert(sizeof(mobile_switch_screen_t) == 1, "wire size");
static_assert(sizeof(clipboard_data_t) == 4, "wire size");
static_assert(sizeof(mk_operate_t) == 1, "wire size");
static_assert(sizeof(gamepad_update_t) == 4, "wire size");
static_assert(sizeof(forward_data_t) == 8, "wire size");
static_assert(sizeof(echo_data_t) == 16, "wire size");
static_assert(sizeof(video_settings_t) == 25, "wire size");
static_assert(sizeof(capture_restart_response_t) == 1, "wire size");
static_assert(sizeof(terminate_service_t) == 8, "wire size");
static_assert(sizeof(bandwidth_detect_t) == 24, "wire size");
static_assert(sizeof(screenshot_params_t) == 34, "wire size");
static_assert(offsetof(screenshot_params_t, length) == 28, "wire layout");
static_assert(sizeof(query_devices_t) == 12, "wire size");
static_assert(sizeof(resolution_t) == 12, "wire size");
static_assert(sizeof(printer_install_t) == 281, "wire size");
static_assert(offsetof(printer_install_t, port) == 278, "wire layout");
static_assert(sizeof(printer_data_t) == 18, "wire size");

// Appends one entry of a header list: a packet_data_t {pts, index, size} in
// network order, then the header's bytes.
void append_header_entry(std::vector<unsigned char>& out, uint64_t pts, uint32_t index,
                         const std::vector<unsigned char>& header);

// The body of a codec-header reply or update: one entry per header, in order,
// each stamped with a fresh reading of `clock`. An empty header list gives the
// single entry {clock(), 0, 0} that a reply carries; an update with no
// headers is not sent at all, which is the caller's test.
template <typename Clock>
std::vector<unsigned char> build_header_list(const std::vector<std::vector<unsigned char>>& headers,
                                             Clock clock) {
    std::vector<unsigned char> out;
    if (headers.empty()) {
        append_header_entry(out, clock(), 0, {});
        return out;
    }
    for (size_t i = 0; i < headers.size(); ++i) {
        append_header_entry(out, clock(), static_cast<uint32_t>(i), headers[i]);
    }
    return out;
}

#endif
