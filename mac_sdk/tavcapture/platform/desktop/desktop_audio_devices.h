#ifndef TAVCAPTURE_PLATFORM_DESKTOP_DESKTOP_AUDIO_DEVICES_H
#define TAVCAPTURE_PLATFORM_DESKTOP_DESKTOP_AUDIO_DEVICES_H

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio_devices.h"
#include "platform/desktop/pulse_connection.h"
#include "platform/serial_queue.h"
#include "platform/src/io_proc_list.h"
#include "platform/system_log.h"
#include "thread/mutex.h"

namespace Platform {

class MonitorRecorder;

// The machine's sound through a PulseAudio server. The devices are the
// server's sinks, named by their sink names; each records what is played to
// it through its monitor, as 32-bit float stereo at 48 kHz. The loopback
// device is a null sink the service adds under the loopback UID (adopted
// when an earlier run left it), and an aggregate is a combine sink that
// plays to its subdevices, the master first. Each running I/O procedure
// records on a thread and connection of its own, waiting for the server's
// sound as long as it takes (its destruction ends the wait at once).
// Recording is always authorised: there is no one to ask.
//
// The server is first asked at the first call that needs it, and asked
// again after it was lost, no sooner than one timeout after the last failure,
// so a server that hangs cannot hold up every call. No call waits for it
// longer than the timeout: without a server, calls answer
// AUDIO_HARDWARE_NOT_RUNNING and the system log says why.
class DesktopAudioDevices : public AudioDeviceService {
public:
    static const std::chrono::milliseconds DEFAULT_TIMEOUT;

    // `server` empty takes libpulse's default server; none is ever started.
    DesktopAudioDevices(const std::string& server, const serial_queue_maker_t& make_queue,
                        std::shared_ptr<SystemLog> log, std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);
    // Stops every I/O procedure, makes an ordinary sink the default when one
    // of the service's was, and unloads every module the service loaded.
    ~DesktopAudioDevices() override;
    DesktopAudioDevices(const DesktopAudioDevices&) = delete;
    DesktopAudioDevices& operator=(const DesktopAudioDevices&) = delete;

    audio_status_t translate_uid(const std::string& uid, audio_object_id_t& device) override;
    audio_status_t devices(std::vector<audio_object_id_t>& list) override;
    audio_status_t device_uid(audio_object_id_t device, std::string& uid) override;
    audio_status_t output_channel_count(audio_object_id_t device, uint32_t& channels) override;
    audio_status_t default_output(audio_object_id_t& device) override;
    audio_status_t set_default_output(audio_object_id_t device) override;
    audio_status_t set_output_volume(audio_object_id_t device, float volume) override;
    audio_status_t output_stream_format(audio_object_id_t device, audio_stream_format_t& format) override;
    audio_status_t set_buffer_frame_size(audio_object_id_t device, uint32_t frames) override;
    // Only stacked aggregates: a combine sink plays the same to every subdevice.
    audio_status_t create_aggregate(const aggregate_description_t& description,
                                    audio_object_id_t& device) override;
    audio_status_t destroy_aggregate(audio_object_id_t device) override;
    audio_status_t aggregate_master(audio_object_id_t device, std::string& uid) override;
    audio_status_t create_io_proc(audio_object_id_t device, audio_io_proc_t proc, void* client_data,
                                  audio_io_proc_id_t& id) override;
    audio_status_t start_io_proc(audio_object_id_t device, audio_io_proc_id_t id) override;
    audio_status_t destroy_io_proc(audio_object_id_t device, audio_io_proc_id_t id) override;
    recording_authorization_t recording_authorization() override;
    void request_recording_access(std::function<void(bool granted)> completion) override;

private:
    struct IoProc;
    using clock_type = std::chrono::steady_clock;

    // The calls below but `ordinary` and `fallback_output` hold control_.
    // Whether the server is connected with the loopback sink in place.
    bool connected() REQUIRES(control_);
    bool install_loopback(PulseConnection& connection, std::string& error) REQUIRES(control_);
    audio_status_t read_sinks(std::vector<pulse_sink_t>& sinks) REQUIRES(control_);
    // The sink the device names; AUDIO_BAD_OBJECT when none does.
    audio_status_t find(audio_object_id_t device, pulse_sink_t& sink) REQUIRES(control_);
    // A request failed: the server is lost, or it refused.
    audio_status_t failed(const std::string& error) REQUIRES(control_);
    // A sink neither the loopback nor an aggregate.
    static bool ordinary(const pulse_sink_t& sink);
    // The sink to make the default instead of `leaving`: `preferred`, the
    // saved default or the first ordinary sink; empty when there is none.
    std::string fallback_output(const std::vector<pulse_sink_t>& sinks, const std::string& leaving,
                                const std::string& preferred) const REQUIRES(control_);
    // Made by this service: the loopback sink or an aggregate.
    bool owned(const pulse_sink_t& sink) const REQUIRES(control_);
    void clean_up() REQUIRES(control_);

    uint32_t buffer_frames(audio_object_id_t device) const REQUIRES(mutex_);
    void serve(const std::shared_ptr<IoProc>& proc, MonitorRecorder& recorder);
    // Stops the procedure's thread and waits for it unless called from it;
    // the procedure is already taken out of the list.
    void end(const std::shared_ptr<IoProc>& proc);
    std::string describe_server() const;

    const std::string server_;
    const std::chrono::milliseconds timeout_;
    const std::unique_ptr<SerialQueue> queue_;
    const std::shared_ptr<SystemLog> log_;

    // Serialises the requests to the server and guards the fields up to
    // mutex_. Held while waiting for the server, never while an I/O
    // procedure is called.
    Pivrel::Mutex control_;
    std::unique_ptr<PulseConnection> connection_ GUARDED_BY(control_);
    clock_type::time_point next_attempt_ GUARDED_BY(control_);
    // The loopback sink's module when the service owns it; PA_INVALID_INDEX otherwise.
    uint32_t loopback_module_ GUARDED_BY(control_);
    // The combine sinks' modules the service loaded.
    std::set<uint32_t> aggregate_modules_ GUARDED_BY(control_);
    // The ordinary sink that was the default before the service changed it.
    std::string saved_default_ GUARDED_BY(control_);

    // Guards the fields below; taken after control_ when both are held;
    // nothing outside is called while it is held.
    mutable Pivrel::Mutex mutex_;
    std::condition_variable changed_;
    std::map<audio_object_id_t, uint32_t> buffer_frames_ GUARDED_BY(mutex_);
    IoProcList<IoProc> io_procs_ GUARDED_BY(mutex_);
    audio_io_proc_id_t next_io_proc_ GUARDED_BY(mutex_);
    // The I/O threads that have not left yet.
    unsigned int threads_ GUARDED_BY(mutex_);
};

}  // namespace Platform

#endif
