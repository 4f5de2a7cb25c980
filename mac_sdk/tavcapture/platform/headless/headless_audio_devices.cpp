/*
 * Simulates the machine's audio hardware: a speaker device and a recording loopback device,
 * aggregates built from them, a default output, volumes, buffer sizes and recording permission.
 * One mutex guards all of this state. Each started IO proc gets its own thread, which hands its
 * callback one buffer per period: a 440 Hz tone when its device hears the default output, silence
 * otherwise. Permission requests wait while authorization is undetermined and are answered on a
 * serial queue. The read-back accessors report what the code under test did, such as each default
 * output it chose, in order.
 */
#include "platform/headless/headless_audio_devices.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace Platform {

const char* const AudioDeviceSimulation::SPEAKERS_UID = "HeadlessSpeakers_UID";
// Only the device with this UID is added as recording, so it is the only one that accepts IO
// procs; set_loopback_installed adds and removes it by this UID.
const char* const AudioDeviceSimulation::LOOPBACK_UID = "TavrineAudioDriver2ch_UID";
const double AudioDeviceSimulation::TONE_HZ = 440.0;

namespace {

using clock_type = std::chrono::steady_clock;

// Every buffer period and tone phase derives from this rate; at 48000, the default 512 frames last
// about 10.67 ms.
const double SAMPLE_RATE = 48000.0;
const uint32_t CHANNELS = 2;
const float TONE_AMPLITUDE = 0.5f;
// set_buffer_frame_size accepts 15 through 4096 frames inclusive.
const uint32_t DEFAULT_BUFFER_FRAMES = 512;
const uint32_t MIN_BUFFER_FRAMES = 15;
const uint32_t MAX_BUFFER_FRAMES = 4096;
const double PI = 3.14159265358979323846;

// Every device of the simulated machine plays and records this.
const audio_stream_format_t DEVICE_FORMAT = {SAMPLE_RATE,
                                             AUDIO_FORMAT_LINEAR_PCM,
                                             AUDIO_FORMAT_FLAG_FLOAT | AUDIO_FORMAT_FLAG_PACKED,
                                             8,
                                             1,
                                             8,
                                             CHANNELS,
                                             32,
                                             0};

// Converts a frame count to the steady clock's duration, truncating; for example, 512 frames
// become 512/48000 s, about 10.67 ms.
clock_type::duration period_of(uint32_t frames) {
    return std::chrono::duration_cast<clock_type::duration>(
        std::chrono::duration<double>(frames / SAMPLE_RATE));
}

// The machine's sound from frame `first` on, or silence.
void fill(std::vector<float>& samples, uint64_t first, uint32_t frames, bool tone) {
    // Sizes the vector and zeroes it, so silence needs no loop and a vector reused from a longer
    // buffer keeps no stale samples.
    samples.assign(size_t(frames) * CHANNELS, 0.0f);
    for (uint32_t frame = 0; tone && frame < frames; ++frame) {
        // The phase comes from the absolute frame index, so buffers join without a jump; for
        // example, frame 48000 is exactly 440 whole turns.
        const double phase = 2.0 * PI * AudioDeviceSimulation::TONE_HZ * double(first + frame) / SAMPLE_RATE;
        // Reduced to one turn before sin, so precision holds as the frame count grows; both
        // channels get the same sample.
        const float value = TONE_AMPLITUDE * float(std::sin(std::fmod(phase, 2.0 * PI)));
        for (uint32_t channel = 0; channel < CHANNELS; ++channel) {
            samples[size_t(frame) * CHANNELS + channel] = value;
        }
    }
}

}  // namespace

// One registered IO proc. It is shared by the list, its thread and end(), so whichever lets go of
// it last frees it.
struct HeadlessAudioDevices::IoProc {
    audio_io_proc_id_t id;
    audio_object_id_t device;
    audio_io_proc_t proc;
    void* client_data;
    // Guarded by the service's mutex.
    bool running = false;
    // Set only by end(); it cuts the serving thread's wait short and makes it return.
    bool ending = false;
    uint64_t frames = 0;  // delivered so far
    // Swapped out under the lock by end() and passed to finish_io_thread.
    std::thread thread;
};

// Device ids start at 40 and only grow, so the speakers get 40 and the loopback 41. The speakers
// are added first, so they are the initial default output.
HeadlessAudioDevices::HeadlessAudioDevices(const serial_queue_maker_t& make_queue)
    : queue_(make_queue("audio devices", queue_priority_t::user_initiated)),
      next_id_(40),
      default_output_(AUDIO_OBJECT_UNKNOWN),
      aggregates_created_(0),
      aggregates_destroyed_(0),
      next_io_proc_(1),
      threads_(0),
      authorization_(recording_authorization_t::authorized),
      recording_requests_(0) {
    add_device(SPEAKERS_UID, CHANNELS, false);
    add_device(LOOPBACK_UID, CHANNELS, true);
    change_default_output(devices_.front().id);
}

// Every IO proc is taken under the lock but ended outside it, because end() takes the lock itself.
// The wait then holds the destructor until each serving thread has counted itself out, so none
// touches this object afterwards.
HeadlessAudioDevices::~HeadlessAudioDevices() {
    IoProcList<IoProc>::list_t procs;
    {
        Pivrel::MutexLock lock(mutex_);
        procs = io_procs_.take_all();
    }
    for (const std::shared_ptr<IoProc>& proc : procs) {
        end(proc);
    }
    // A thread let go by its own cycle still leaves through the mutex.
    Pivrel::UniqueLock lock(mutex_);
    changed_.wait(lock.native(), [this]() REQUIRES(mutex_) { return threads_ == 0; });
}

// devices_ is a vector, so the pointer returned is valid only until a device is added or erased;
// callers use it under the same lock.
HeadlessAudioDevices::device_t* HeadlessAudioDevices::find(audio_object_id_t id) {
    auto found =
        std::find_if(devices_.begin(), devices_.end(), [id](const device_t& d) { return d.id == id; });
    return found == devices_.end() ? nullptr : &*found;
}

const HeadlessAudioDevices::device_t* HeadlessAudioDevices::find(audio_object_id_t id) const {
    // Shares the search with the non-const overload and hands the result back const.
    return const_cast<HeadlessAudioDevices*>(this)->find(id);
}

HeadlessAudioDevices::device_t* HeadlessAudioDevices::find_uid(const std::string& uid) {
    auto found =
        std::find_if(devices_.begin(), devices_.end(), [&uid](const device_t& d) { return d.uid == uid; });
    return found == devices_.end() ? nullptr : &*found;
}

void HeadlessAudioDevices::add_device(const std::string& uid, uint32_t output_channels, bool records) {
    // A new device starts with the default buffer size, is not an aggregate and has an empty
    // description.
    devices_.push_back(device_t{next_id_++, uid, output_channels, records, DEFAULT_BUFFER_FRAMES, false, {}});
}

void HeadlessAudioDevices::change_default_output(audio_object_id_t device) {
    // Only real changes are recorded, so setting the current default again adds nothing to
    // default_outputs().
    if (device != default_output_) {
        default_output_ = device;
        default_outputs_.push_back(device);
    }
}

// Picks the first non-aggregate device with output channels other than the loopback, in device
// order; with none, the default becomes AUDIO_OBJECT_UNKNOWN.
void HeadlessAudioDevices::fall_back_to_ordinary_output() {
    for (const device_t& device : devices_) {
        if (!device.aggregate && device.output_channels > 0 && device.uid != LOOPBACK_UID) {
            change_default_output(device.id);
            return;
        }
    }
    change_default_output(AUDIO_OBJECT_UNKNOWN);
}

// A device hears the default output when it is that device, or when the default is an aggregate
// that lists its UID as a subdevice. For example, with the default an aggregate of speakers and
// loopback, the loopback's IO procs get the tone.
bool HeadlessAudioDevices::hears_default_output(const device_t& device) const {
    const device_t* output = find(default_output_);
    if (output == nullptr) {
        return false;
    }
    if (output->id == device.id) {
        return true;
    }
    const std::vector<std::string>& parts = output->description.subdevices;
    return output->aggregate && std::find(parts.begin(), parts.end(), device.uid) != parts.end();
}

audio_status_t HeadlessAudioDevices::translate_uid(const std::string& uid, audio_object_id_t& device) {
    Pivrel::MutexLock lock(mutex_);
    const device_t* found = find_uid(uid);
    // An unknown UID is not an error: the answer is AUDIO_NO_ERROR with AUDIO_OBJECT_UNKNOWN.
    device = found != nullptr ? found->id : AUDIO_OBJECT_UNKNOWN;
    return AUDIO_NO_ERROR;
}

audio_status_t HeadlessAudioDevices::devices(std::vector<audio_object_id_t>& list) {
    Pivrel::MutexLock lock(mutex_);
    // The list is replaced, not appended to, in device order.
    list.clear();
    for (const device_t& device : devices_) {
        list.push_back(device.id);
    }
    return AUDIO_NO_ERROR;
}

audio_status_t HeadlessAudioDevices::device_uid(audio_object_id_t device, std::string& uid) {
    Pivrel::MutexLock lock(mutex_);
    const device_t* found = find(device);
    if (found == nullptr) {
        return AUDIO_BAD_OBJECT;
    }
    uid = found->uid;
    return AUDIO_NO_ERROR;
}

audio_status_t HeadlessAudioDevices::output_channel_count(audio_object_id_t device, uint32_t& channels) {
    Pivrel::MutexLock lock(mutex_);
    const device_t* found = find(device);
    if (found == nullptr) {
        return AUDIO_BAD_OBJECT;
    }
    channels = found->output_channels;
    return AUDIO_NO_ERROR;
}

audio_status_t HeadlessAudioDevices::default_output(audio_object_id_t& device) {
    Pivrel::MutexLock lock(mutex_);
    device = default_output_;
    return AUDIO_NO_ERROR;
}

audio_status_t HeadlessAudioDevices::set_default_output(audio_object_id_t device) {
    Pivrel::MutexLock lock(mutex_);
    const device_t* found = find(device);
    // A device without output channels, such as an aggregate none of whose subdevices existed,
    // cannot become the default.
    if (found == nullptr || found->output_channels == 0) {
        return AUDIO_BAD_OBJECT;
    }
    change_default_output(device);
    return AUDIO_NO_ERROR;
}

audio_status_t HeadlessAudioDevices::set_output_volume(audio_object_id_t device, float volume) {
    Pivrel::MutexLock lock(mutex_);
    const device_t* found = find(device);
    if (found == nullptr) {
        return AUDIO_BAD_OBJECT;
    }
    if (found->output_channels == 0 || found->aggregate) {
        return AUDIO_UNSUPPORTED;  // aggregates have no volume of their own
    }
    // Clamped to 0..1; for example, 1.5 is stored as 1 and -0.2 as 0.
    volumes_[device] = std::min(1.0f, std::max(0.0f, volume));
    return AUDIO_NO_ERROR;
}

audio_status_t HeadlessAudioDevices::output_stream_format(audio_object_id_t device,
                                                          audio_stream_format_t& format) {
    Pivrel::MutexLock lock(mutex_);
    const device_t* found = find(device);
    if (found == nullptr) {
        return AUDIO_BAD_OBJECT;
    }
    if (found->output_channels == 0) {
        return AUDIO_UNSUPPORTED;
    }
    // Every output answers the same packed 32-bit float format with two channels at 48000 Hz.
    format = DEVICE_FORMAT;
    return AUDIO_NO_ERROR;
}

audio_status_t HeadlessAudioDevices::set_buffer_frame_size(audio_object_id_t device, uint32_t frames) {
    Pivrel::MutexLock lock(mutex_);
    device_t* found = find(device);
    if (found == nullptr) {
        return AUDIO_BAD_OBJECT;
    }
    // A size out of range leaves the old size in place.
    if (frames < MIN_BUFFER_FRAMES || frames > MAX_BUFFER_FRAMES) {
        return AUDIO_UNSUPPORTED;
    }
    found->buffer_frames = frames;
    return AUDIO_NO_ERROR;
}

audio_status_t HeadlessAudioDevices::create_aggregate(const aggregate_description_t& description,
                                                      audio_object_id_t& device) {
    Pivrel::MutexLock lock(mutex_);
    // An empty UID, or one any device already has, is refused, so UIDs stay unique.
    if (description.uid.empty() || find_uid(description.uid) != nullptr) {
        return AUDIO_UNSUPPORTED;
    }
    // Subdevices that are not there, or are aggregates themselves, are left out.
    aggregate_description_t kept = description;
    kept.subdevices.clear();
    uint32_t channels = 0;
    // Stacked aggregates take the widest subdevice's channel count, others the sum; speakers and
    // loopback with two channels each give 2 stacked and 4 otherwise. A UID listed twice is kept
    // and counted twice.
    for (const std::string& uid : description.subdevices) {
        const device_t* part = find_uid(uid);
        if (part != nullptr && !part->aggregate) {
            kept.subdevices.push_back(uid);
            channels = description.stacked ? std::max(channels, part->output_channels)
                                           : channels + part->output_channels;
        }
    }
    // add_device marks the aggregate as not recording, so it accepts no IO procs; the aggregate
    // flag and the kept description are set afterwards.
    add_device(description.uid, channels, false);
    devices_.back().aggregate = true;
    devices_.back().description = kept;
    device = devices_.back().id;
    ++aggregates_created_;
    return AUDIO_NO_ERROR;
}

audio_status_t HeadlessAudioDevices::destroy_aggregate(audio_object_id_t device) {
    Pivrel::MutexLock lock(mutex_);
    const device_t* found = find(device);
    if (found == nullptr || !found->aggregate) {
        return AUDIO_BAD_OBJECT;
    }
    // The element's offset in the vector turns the pointer into an iterator; found is not used
    // after the erase.
    devices_.erase(devices_.begin() + (found - devices_.data()));
    ++aggregates_destroyed_;
    // Removing the default output moves the default to an ordinary output.
    if (default_output_ == device) {
        fall_back_to_ordinary_output();
    }
    return AUDIO_NO_ERROR;
}

audio_status_t HeadlessAudioDevices::aggregate_master(audio_object_id_t device, std::string& uid) {
    Pivrel::MutexLock lock(mutex_);
    const device_t* found = find(device);
    if (found == nullptr || !found->aggregate) {
        return AUDIO_BAD_OBJECT;
    }
    // The master UID is returned as it was given, whether or not any device has it.
    uid = found->description.master;
    return AUDIO_NO_ERROR;
}

audio_status_t HeadlessAudioDevices::create_io_proc(audio_object_id_t device, audio_io_proc_t proc,
                                                    void* client_data, audio_io_proc_id_t& id) {
    Pivrel::MutexLock lock(mutex_);
    const device_t* found = find(device);
    // A null callback is refused as a bad object, just like an unknown device.
    if (found == nullptr || proc == nullptr) {
        return AUDIO_BAD_OBJECT;
    }
    if (!found->records) {
        return AUDIO_UNSUPPORTED;
    }
    auto io_proc = std::make_shared<IoProc>();
    // IO proc ids count up from 1 across all devices and are never reused.
    io_proc->id = next_io_proc_++;
    io_proc->device = device;
    io_proc->proc = proc;
    io_proc->client_data = client_data;
    // Created stopped; nothing is delivered until start_io_proc.
    io_procs_.add(io_proc);
    id = io_proc->id;
    return AUDIO_NO_ERROR;
}

audio_status_t HeadlessAudioDevices::start_io_proc(audio_object_id_t device, audio_io_proc_id_t id) {
    Pivrel::MutexLock lock(mutex_);
    std::shared_ptr<IoProc> proc = io_procs_.find(device, id);
    if (!proc) {
        return AUDIO_BAD_OBJECT;
    }
    // Starting a running proc does nothing. threads_ is counted up under the lock before the
    // thread exists, so the destructor's wait cannot miss it.
    if (!proc->running) {
        proc->running = true;
        ++threads_;
        // The lambda holds its own shared_ptr, so the IoProc outlives a destroy that races with
        // it. Counting itself out under the mutex is its last use of this object.
        proc->thread = std::thread([this, proc] {
            pthread_setname_np(pthread_self(), "audio io");
            serve(proc);
            Pivrel::MutexLock lock(mutex_);
            --threads_;
            changed_.notify_all();
        });
    }
    return AUDIO_NO_ERROR;
}

audio_status_t HeadlessAudioDevices::destroy_io_proc(audio_object_id_t device, audio_io_proc_id_t id) {
    std::shared_ptr<IoProc> proc;
    {
        Pivrel::MutexLock lock(mutex_);
        // The proc is removed under the lock but ended outside it, because end() takes the lock
        // itself.
        proc = io_procs_.take(device, id);
    }
    if (!proc) {
        return AUDIO_BAD_OBJECT;
    }
    end(proc);
    return AUDIO_NO_ERROR;
}

void HeadlessAudioDevices::end(const std::shared_ptr<IoProc>& proc) {
    std::thread thread;
    {
        Pivrel::MutexLock lock(mutex_);
        // Setting ending and notifying cuts the serving thread's timed wait short. Swapping the
        // thread out under the lock means only one caller receives it, and it is handed off
        // outside the lock because the serving thread needs the lock to leave.
        proc->ending = true;
        proc->running = false;
        thread.swap(proc->thread);
        changed_.notify_all();
    }
    finish_io_thread(std::move(thread));
}

// Under the lock, each cycle reads the device's buffer size and whether it hears the default
// output, and reserves the next frame range. It then fills the buffer and calls back without the
// lock, so the callback may call the service. The next buffer is due one period after the last
// one, but never before now, so a late cycle restarts the schedule from now rather than making up
// lost periods with a burst.
void HeadlessAudioDevices::serve(const std::shared_ptr<IoProc>& proc) {
    std::vector<float> samples;
    // The first buffer is due at once.
    auto due = clock_type::now();
    Pivrel::UniqueLock lock(mutex_);
    for (;;) {
        // The wait returns early only when end() has set ending; otherwise the due time starts the
        // next buffer.
        changed_.wait_until(lock.native(), due, [&] { return proc->ending; });
        const device_t* device = find(proc->device);
        // A device removed while its proc runs ends the thread as well.
        if (proc->ending || device == nullptr) {
            return;
        }
        const uint32_t frames = device->buffer_frames;
        const bool tone = hears_default_output(*device);
        // Frame numbers keep counting across buffers, so the tone carries on smoothly; a change of
        // buffer size changes only how many frames come next.
        const uint64_t first = proc->frames;
        proc->frames += frames;
        lock.unlock();
        fill(samples, first, frames, tone);
        // One interleaved buffer holding both channels, sized in bytes; for example, 512 frames ×
        // 2 channels × 4 bytes = 4096.
        const audio_buffer_t buffer{CHANNELS, uint32_t(samples.size() * sizeof(float)), samples.data()};
        proc->proc(proc->device, audio_buffer_list_t{1, &buffer}, proc->client_data);
        due = std::max(due + period_of(frames), clock_type::now());
        lock.lock();
    }
}

recording_authorization_t HeadlessAudioDevices::recording_authorization() {
    Pivrel::MutexLock lock(mutex_);
    return authorization_;
}

// An empty completion returns without being counted. Otherwise the request is counted; while
// authorization is undetermined the completion waits for answer_recording_requests, and in any
// other state it is posted to the queue with whether the state is authorized, so it never runs on
// the caller's stack.
void HeadlessAudioDevices::request_recording_access(std::function<void(bool granted)> completion) {
    if (!completion) {
        return;
    }
    bool granted;
    {
        Pivrel::MutexLock lock(mutex_);
        ++recording_requests_;
        if (authorization_ == recording_authorization_t::not_determined) {
            waiting_requests_.push_back(std::move(completion));
            return;
        }
        granted = authorization_ == recording_authorization_t::authorized;
    }
    queue_->post([completion, granted] { completion(granted); });
}

// Settles authorization as authorized or denied. The waiting completions are swapped out under the
// lock and posted with that answer after the lock is released.
void HeadlessAudioDevices::answer_recording_requests(bool granted) {
    std::vector<std::function<void(bool granted)>> waiting;
    {
        Pivrel::MutexLock lock(mutex_);
        authorization_ = granted ? recording_authorization_t::authorized : recording_authorization_t::denied;
        waiting.swap(waiting_requests_);
    }
    for (std::function<void(bool granted)>& completion : waiting) {
        queue_->post([completion, granted] { completion(granted); });
    }
}

audio_object_id_t HeadlessAudioDevices::add_output_device(const std::string& uid) {
    Pivrel::MutexLock lock(mutex_);
    add_device(uid, CHANNELS, false);
    // The new device plays but does not record, and it does not become the default.
    return devices_.back().id;
}

// A reinstalled loopback gets a fresh id, since ids are never reused.
void HeadlessAudioDevices::set_loopback_installed(bool installed) {
    Pivrel::MutexLock lock(mutex_);
    device_t* loopback = find_uid(LOOPBACK_UID);
    if (installed && loopback == nullptr) {
        add_device(LOOPBACK_UID, CHANNELS, true);
    } else if (!installed && loopback != nullptr) {
        const audio_object_id_t id = loopback->id;
        devices_.erase(devices_.begin() + (loopback - devices_.data()));
        // IO procs on the removed loopback return on their next cycle, when serve no longer finds
        // their device.
        if (default_output_ == id) {
            fall_back_to_ordinary_output();
        }
    }
}

// Changes the state without answering waiting requests; only answer_recording_requests hands them
// an answer.
void HeadlessAudioDevices::set_recording_authorization(recording_authorization_t authorization) {
    Pivrel::MutexLock lock(mutex_);
    authorization_ = authorization;
}

unsigned int HeadlessAudioDevices::recording_requests() const {
    Pivrel::MutexLock lock(mutex_);
    return recording_requests_;
}

std::vector<audio_object_id_t> HeadlessAudioDevices::default_outputs() const {
    Pivrel::MutexLock lock(mutex_);
    return default_outputs_;
}

std::map<audio_object_id_t, float> HeadlessAudioDevices::volumes() const {
    Pivrel::MutexLock lock(mutex_);
    return volumes_;
}

std::map<audio_object_id_t, aggregate_description_t> HeadlessAudioDevices::aggregates() const {
    Pivrel::MutexLock lock(mutex_);
    std::map<audio_object_id_t, aggregate_description_t> list;
    for (const device_t& device : devices_) {
        if (device.aggregate) {
            // Only aggregates are listed, keyed by id, each with its description as kept after
            // missing and aggregate subdevices were dropped.
            list[device.id] = device.description;
        }
    }
    return list;
}

unsigned int HeadlessAudioDevices::aggregates_created() const {
    Pivrel::MutexLock lock(mutex_);
    return aggregates_created_;
}

unsigned int HeadlessAudioDevices::aggregates_destroyed() const {
    Pivrel::MutexLock lock(mutex_);
    return aggregates_destroyed_;
}

uint32_t HeadlessAudioDevices::buffer_frame_size(audio_object_id_t device) const {
    Pivrel::MutexLock lock(mutex_);
    const device_t* found = find(device);
    // 0 for an unknown device; no stored size can be 0, since the smallest accepted is 15.
    return found != nullptr ? found->buffer_frames : 0;
}

unsigned int HeadlessAudioDevices::running_io_procs() const {
    Pivrel::MutexLock lock(mutex_);
    // Counts procs still in the list with their running flag set, including one whose thread
    // already returned because its device was removed.
    return unsigned(std::count_if(io_procs_.all().begin(), io_procs_.all().end(),
                                  [](const std::shared_ptr<IoProc>& proc) { return proc->running; }));
}

}  // namespace Platform
