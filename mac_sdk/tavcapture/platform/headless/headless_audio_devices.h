#ifndef TAVCAPTURE_PLATFORM_HEADLESS_HEADLESS_AUDIO_DEVICES_H
#define TAVCAPTURE_PLATFORM_HEADLESS_HEADLESS_AUDIO_DEVICES_H

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/audio_devices.h"
#include "platform/serial_queue.h"
#include "platform/simulation.h"
#include "platform/src/io_proc_list.h"
#include "thread/mutex.h"

namespace Platform {

// The audio of the simulated machine: speakers, which are the default output
// at first, and the loopback device, whose input repeats what is played to
// it. The machine plays a tone to its default output all the time, so the
// loopback hears it while it is the default output or part of the aggregate
// that is. Each running I/O procedure has a thread of its own that delivers
// one buffer of input per period. Recording is authorised at first; requests
// for access are answered on the service's own queue.
class HeadlessAudioDevices : public AudioDeviceService, public AudioDeviceSimulation {
public:
    explicit HeadlessAudioDevices(const serial_queue_maker_t& make_queue);
    // Stops every I/O procedure still running.
    ~HeadlessAudioDevices() override;
    HeadlessAudioDevices(const HeadlessAudioDevices&) = delete;
    HeadlessAudioDevices& operator=(const HeadlessAudioDevices&) = delete;

    audio_status_t translate_uid(const std::string& uid, audio_object_id_t& device) override;
    audio_status_t devices(std::vector<audio_object_id_t>& list) override;
    audio_status_t device_uid(audio_object_id_t device, std::string& uid) override;
    audio_status_t output_channel_count(audio_object_id_t device, uint32_t& channels) override;
    audio_status_t default_output(audio_object_id_t& device) override;
    audio_status_t set_default_output(audio_object_id_t device) override;
    audio_status_t set_output_volume(audio_object_id_t device, float volume) override;
    audio_status_t output_stream_format(audio_object_id_t device, audio_stream_format_t& format) override;
    audio_status_t set_buffer_frame_size(audio_object_id_t device, uint32_t frames) override;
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

    audio_object_id_t add_output_device(const std::string& uid) override;
    void set_loopback_installed(bool installed) override;
    void set_recording_authorization(recording_authorization_t authorization) override;
    void answer_recording_requests(bool granted) override;
    unsigned int recording_requests() const override;
    std::vector<audio_object_id_t> default_outputs() const override;
    std::map<audio_object_id_t, float> volumes() const override;
    std::map<audio_object_id_t, aggregate_description_t> aggregates() const override;
    unsigned int aggregates_created() const override;
    unsigned int aggregates_destroyed() const override;
    uint32_t buffer_frame_size(audio_object_id_t device) const override;
    unsigned int running_io_procs() const override;

private:
    struct device_t {
        audio_object_id_t id;
        std::string uid;
        uint32_t output_channels;
        bool records;  // has input an I/O procedure can read
        uint32_t buffer_frames;
        bool aggregate;
        aggregate_description_t description;
    };
    struct IoProc;

    device_t* find(audio_object_id_t id) REQUIRES(mutex_);
    const device_t* find(audio_object_id_t id) const REQUIRES(mutex_);
    device_t* find_uid(const std::string& uid) REQUIRES(mutex_);
    void add_device(const std::string& uid, uint32_t output_channels, bool records) REQUIRES(mutex_);
    // Makes the first output that is not an aggregate the default; the lock is held.
    void fall_back_to_ordinary_output() REQUIRES(mutex_);
    void change_default_output(audio_object_id_t device) REQUIRES(mutex_);
    // Whether the tone played to the default output reaches the device; the lock is held.
    bool hears_default_output(const device_t& device) const REQUIRES(mutex_);
    // The body of an I/O procedure's thread.
    void serve(const std::shared_ptr<IoProc>& proc);
    // Stops the procedure's thread and waits for it unless called from it;
    // the procedure is already taken out of the list.
    void end(const std::shared_ptr<IoProc>& proc);

    const std::unique_ptr<SerialQueue> queue_;
    // Guards every field below; nothing outside is called while it is held.
    mutable Pivrel::Mutex mutex_;
    std::condition_variable changed_;
    std::vector<device_t> devices_ GUARDED_BY(mutex_);
    audio_object_id_t next_id_ GUARDED_BY(mutex_);
    audio_object_id_t default_output_ GUARDED_BY(mutex_);
    std::vector<audio_object_id_t> default_outputs_ GUARDED_BY(mutex_);
    std::map<audio_object_id_t, float> volumes_ GUARDED_BY(mutex_);
    unsigned int aggregates_created_ GUARDED_BY(mutex_);
    unsigned int aggregates_destroyed_ GUARDED_BY(mutex_);
    IoProcList<IoProc> io_procs_ GUARDED_BY(mutex_);
    audio_io_proc_id_t next_io_proc_ GUARDED_BY(mutex_);
    // The I/O threads that have not left yet.
    unsigned int threads_ GUARDED_BY(mutex_);
    recording_authorization_t authorization_ GUARDED_BY(mutex_);
    std::vector<std::function<void(bool granted)>> waiting_requests_ GUARDED_BY(mutex_);
    unsigned int recording_requests_ GUARDED_BY(mutex_);
};

}  // namespace Platform

#endif
