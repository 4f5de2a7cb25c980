#ifndef TAVCAPTURE_PLATFORM_AUDIO_DEVICES_H
#define TAVCAPTURE_PLATFORM_AUDIO_DEVICES_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Platform {

// An audio object: a device, or the system itself; 0 names nothing.
using audio_object_id_t = uint32_t;
const audio_object_id_t AUDIO_OBJECT_UNKNOWN = 0;

// A result code: 0 is success, anything else an error, mostly four
// characters packed big-end first.
using audio_status_t = int32_t;
constexpr audio_status_t audio_code(const char (&code)[5]) {
    return static_cast<audio_status_t>((uint32_t(uint8_t(code[0])) << 24) |
                                       (uint32_t(uint8_t(code[1])) << 16) |
                                       (uint32_t(uint8_t(code[2])) << 8) | uint32_t(uint8_t(code[3])));
}
const audio_status_t AUDIO_NO_ERROR = 0;
const audio_status_t AUDIO_BAD_OBJECT = audio_code("!obj");
const audio_status_t AUDIO_UNSUPPORTED = audio_code("nope");
const audio_status_t AUDIO_BAD_PROPERTY_SIZE = audio_code("!siz");
const audio_status_t AUDIO_FORMAT_NOT_SUPPORTED = audio_code("fmt?");
const audio_status_t AUDIO_BAD_INPUT_SIZE = audio_code("insz");
const audio_status_t AUDIO_BAD_OUTPUT_SIZE = audio_code("otsz");
// The sound system does not answer.
const audio_status_t AUDIO_HARDWARE_NOT_RUNNING = audio_code("stop");

// How the samples of a stream are laid out.
const uint32_t AUDIO_FORMAT_LINEAR_PCM = audio_code("lpcm");
const uint32_t AUDIO_FORMAT_FLAG_FLOAT = 1u << 0;
const uint32_t AUDIO_FORMAT_FLAG_BIG_ENDIAN = 1u << 1;
const uint32_t AUDIO_FORMAT_FLAG_SIGNED_INTEGER = 1u << 2;
const uint32_t AUDIO_FORMAT_FLAG_PACKED = 1u << 3;
const uint32_t AUDIO_FORMAT_FLAG_NON_INTERLEAVED = 1u << 5;

// A stream's format, 40 bytes.
struct audio_stream_format_t {
    double sample_rate;
    uint32_t format_id;
    uint32_t format_flags;
    uint32_t bytes_per_packet;
    uint32_t frames_per_packet;
    uint32_t bytes_per_frame;
    uint32_t channels_per_frame;
    uint32_t bits_per_channel;
    uint32_t reserved;
};

// A device made of others, all playing what is played to it when stacked.
struct aggregate_description_t {
    std::string name;
    std::string uid;
    // The UIDs of the devices it is made of, in order.
    std::vector<std::string> subdevices;
    // The subdevice whose clock the others follow.
    std::string master;
    bool stacked = false;
};

// One buffer of an I/O cycle's input.
struct audio_buffer_t {
    uint32_t channels;
    uint32_t size;  // bytes
    const void* data;
};

struct audio_buffer_list_t {
    uint32_t count;
    const audio_buffer_t* buffers;
};

// Called once per I/O cycle on the device's I/O thread with that cycle's
// input; the buffers are valid only during the call.
using audio_io_proc_t = audio_status_t (*)(audio_object_id_t device, const audio_buffer_list_t& input,
                                           void* client_data);
// Names an I/O procedure installed on a device; 0 names none.
using audio_io_proc_id_t = uint64_t;

// Whether the user lets this process record sound.
enum class recording_authorization_t {
    not_determined = 0,
    restricted = 1,
    denied = 2,
    authorized = 3,
};

// The machine's audio devices. Thread-safe. An operation on an object that
// does not exist answers AUDIO_BAD_OBJECT.
class AudioDeviceService {
public:
    virtual ~AudioDeviceService() = default;

    // The device with that UID; success with AUDIO_OBJECT_UNKNOWN when none has it.
    virtual audio_status_t translate_uid(const std::string& uid, audio_object_id_t& device) = 0;
    // Every device, in the system's order.
    virtual audio_status_t devices(std::vector<audio_object_id_t>& list) = 0;
    virtual audio_status_t device_uid(audio_object_id_t device, std::string& uid) = 0;
    // The number of output channels; 0 for a device that only records.
    virtual audio_status_t output_channel_count(audio_object_id_t device, uint32_t& channels) = 0;
    virtual audio_status_t default_output(audio_object_id_t& device) = 0;
    virtual audio_status_t set_default_output(audio_object_id_t device) = 0;
    // The output volume, 0.0 to 1.0.
    virtual audio_status_t set_output_volume(audio_object_id_t device, float volume) = 0;
    virtual audio_status_t output_stream_format(audio_object_id_t device, audio_stream_format_t& format) = 0;
    // The frames of one I/O cycle.
    virtual audio_status_t set_buffer_frame_size(audio_object_id_t device, uint32_t frames) = 0;

    // A new aggregate device. When a device made of it was the default
    // output, destroying it makes another output the default.
    virtual audio_status_t create_aggregate(const aggregate_description_t& description,
                                            audio_object_id_t& device) = 0;
    virtual audio_status_t destroy_aggregate(audio_object_id_t device) = 0;
    // The UID of an aggregate's master; AUDIO_BAD_OBJECT for a device that is
    // not an aggregate.
    virtual audio_status_t aggregate_master(audio_object_id_t device, std::string& uid) = 0;

    // Installs an I/O procedure on a device; it is called only between its
    // start and its destruction.
    virtual audio_status_t create_io_proc(audio_object_id_t device, audio_io_proc_t proc, void* client_data,
                                          audio_io_proc_id_t& id) = 0;
    virtual audio_status_t start_io_proc(audio_object_id_t device, audio_io_proc_id_t id) = 0;
    // Stops the procedure when it runs and removes it. Returns once no cycle
    // of it is in flight, unless called from that cycle itself.
    virtual audio_status_t destroy_io_proc(audio_object_id_t device, audio_io_proc_id_t id) = 0;

    virtual recording_authorization_t recording_authorization() = 0;
    // Asks the user when undecided. The completion runs once, on a thread
    // of the service, with whether recording is authorised.
    virtual void request_recording_access(std::function<void(bool granted)> completion) = 0;
};

}  // namespace Platform

#endif
