/*
 * Presents a PulseAudio server's sinks as audio devices, each with the id FIRST_DEVICE_ID plus the
 * sink index. The connection is made on the first request. With it, a null sink named LOOPBACK_UID
 * is loaded, or taken over if already there. Aggregates are combine sinks that this object loads
 * and records. Each started I/O procedure gets a thread that reads its sink's monitor through a
 * MonitorRecorder and passes every buffer to the client. control_ serializes requests to the
 * server and guards the connection. mutex_ guards the procedure list, buffer sizes and thread
 * count, and is taken after control_ where both are held.
 */
#include "platform/desktop/desktop_audio_devices.h"

#include <pthread.h>
#include <pulse/def.h>

#include <algorithm>
#include <atomic>
#include <cctype>

#include "platform/desktop/monitor_recorder.h"

namespace Platform {

// timeout_ is also the wait before connecting again after a failure.
const std::chrono::milliseconds DesktopAudioDevices::DEFAULT_TIMEOUT(5000);

namespace {

// The loopback sink's name, which is also the uid callers look it up by.
const char* const LOOPBACK_UID = "TavrineAudioDriver2ch_UID";
// Recorded at the rate and in the format the capture takes, so no sample is converted twice.
const std::string LOOPBACK_ARGUMENTS = std::string("sink_name=") + LOOPBACK_UID +
                                       " format=float32le rate=48000 channels=2"
                                       " sink_properties='device.description=\"Tavrine Audio Loopback\"'";
// The module names are compared with each sink's module to tell loopback, aggregate and ordinary
// sinks apart.
const char* const NULL_SINK = "module-null-sink";
const char* const COMBINE_SINK = "module-combine-sink";
const char* const CLIENT_NAME = "Tavrine capture host";

// Sink indexes from 0 become device ids from here, clear of AUDIO_OBJECT_UNKNOWN.
const audio_object_id_t FIRST_DEVICE_ID = 100;
// set_buffer_frame_size accepts only values from MIN_BUFFER_FRAMES to MAX_BUFFER_FRAMES; a device
// never set reads DEFAULT_BUFFER_FRAMES.
const uint32_t DEFAULT_BUFFER_FRAMES = 512;
const uint32_t MIN_BUFFER_FRAMES = 15;
const uint32_t MAX_BUFFER_FRAMES = 4096;

// What every I/O procedure receives.
const audio_stream_format_t RECORDED_FORMAT = {double(MonitorRecorder::SAMPLE_RATE),
                                               AUDIO_FORMAT_LINEAR_PCM,
                                               AUDIO_FORMAT_FLAG_FLOAT | AUDIO_FORMAT_FLAG_PACKED,
                                               4 * MonitorRecorder::CHANNELS,
                                               1,
                                               4 * MonitorRecorder::CHANNELS,
                                               MonitorRecorder::CHANNELS,
                                               32,
                                               0};

// Sink index 3 gives device id 103; find and destroy_aggregate map ids back by the same sum.
audio_object_id_t id_of(const pulse_sink_t& sink) { return FIRST_DEVICE_ID + sink.index; }

// Returns a pointer into `sinks`, valid only while that vector is unchanged, or null when no sink
// has the name.
const pulse_sink_t* named(const std::vector<pulse_sink_t>& sinks, const std::string& name) {
    auto found =
        std::find_if(sinks.begin(), sinks.end(), [&](const pulse_sink_t& s) { return s.name == name; });
    return found == sinks.end() ? nullptr : &*found;
}

// Any sink loaded by module-combine-sink counts as an aggregate, whoever loaded it.
bool aggregate(const pulse_sink_t& sink) { return sink.module == COMBINE_SINK; }

// Sink names the server takes as they are, so they cannot add module arguments.
bool valid_sink_name(const std::string& name) {
    // The empty name is refused. "my sink" is refused for its space, so a uid cannot split into
    // another module argument.
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
    });
}

// A description that needs no quoting inside the module's arguments.
std::string plain_description(std::string text) {
    // Replaces each other character with '_', so "Mic & Speakers" becomes "Mic _ Speakers" and
    // cannot close the quotes around it.
    for (char& c : text) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != ' ' && c != '.' && c != '-' && c != '_') {
            c = '_';
        }
    }
    return text;
}

// The sinks a combine sink plays to, from its module's arguments.
std::vector<std::string> subdevices_of(const pulse_sink_t& sink) {
    // Reads the names listed after "slaves=" in the sink's module arguments.
    const std::string& argument = sink.module_argument;
    const std::string key = "slaves=";
    size_t at = argument.find(key);
    // A match counts only at the start or after a space, so a key ending in "slaves=" is skipped.
    while (at != std::string::npos && at > 0 && argument[at - 1] != ' ') {
        at = argument.find(key, at + 1);
    }
    std::vector<std::string> names;
    if (at == std::string::npos) {
        return names;
    }
    // The value runs to the next space; with no space, npos makes substr take the rest of the
    // string.
    std::string value = argument.substr(at + key.size(), argument.find(' ', at) - at - key.size());
    value.erase(std::remove_if(value.begin(), value.end(), [](char c) { return c == '"' || c == '\''; }),
                value.end());
    // Splits on commas and drops empty pieces: "a,,b" gives a and b, and an empty value gives no
    // names.
    for (size_t start = 0; start <= value.size();) {
        const size_t comma = std::min(value.find(',', start), value.size());
        if (comma > start) {
            names.push_back(value.substr(start, comma - start));
        }
        start = comma + 1;
    }
    return names;
}

}  // namespace

// One registered I/O procedure, shared between the list, start_io_proc and its thread.
struct DesktopAudioDevices::IoProc {
    audio_io_proc_id_t id;
    audio_object_id_t device;
    audio_io_proc_t proc;
    void* client_data;
    // Read by the thread without the lock; once set, the thread stops at its next check and
    // start_io_proc refuses to start it.
    std::atomic<bool> ending{false};
    // Guarded by the service's mutex.
    bool running = false;
    // Set only while its thread records. serve clears it under mutex_ before the recorder is
    // destroyed, so end can wake it under the same lock.
    MonitorRecorder* recorder = nullptr;  // while its thread records
    std::thread thread;
};

// Nothing connects here. loopback_module_ stays invalid until a loopback sink is loaded or taken
// over, and procedure ids start at 1.
DesktopAudioDevices::DesktopAudioDevices(const std::string& server, const serial_queue_maker_t& make_queue,
                                         std::shared_ptr<SystemLog> log, std::chrono::milliseconds timeout)
    : server_(server),
      timeout_(timeout),
      queue_(make_queue("audio devices", queue_priority_t::user_initiated)),
      log_(std::move(log)),
      loopback_module_(PA_INVALID_INDEX),
      next_io_proc_(1),
      threads_(0) {}

// The procedures are taken out under mutex_ but ended outside it, because each thread locks mutex_
// on its way out.
DesktopAudioDevices::~DesktopAudioDevices() {
    IoProcList<IoProc>::list_t procs;
    {
        Pivrel::MutexLock lock(mutex_);
        procs = io_procs_.take_all();
    }
    for (const std::shared_ptr<IoProc>& proc : procs) {
        end(proc);
    }
    {
        // A thread let go by its own cycle still leaves through the mutex.
        Pivrel::UniqueLock lock(mutex_);
        // Each thread decrements threads_ and notifies only after serve returns, so this wait ends
        // once no thread can touch this object.
        changed_.wait(lock.native(), [this]() REQUIRES(mutex_) { return threads_ == 0; });
    }
    Pivrel::MutexLock control(control_);
    // Owned sinks are removed only over a connection that is still ready.
    if (connection_ && connection_->ready()) {
        clean_up();
    }
}

std::string DesktopAudioDevices::describe_server() const {
    return server_.empty() ? "the sound server" : "the sound server \"" + server_ + "\"";
}

// A ready connection is reused. After a failure, no new attempt is made until next_attempt_, so a
// missing server costs one try per timeout_ rather than one per call. A connection is kept only
// when the loopback is installed on it too.
bool DesktopAudioDevices::connected() {
    if (connection_ && connection_->ready()) {
        return true;
    }
    connection_.reset();
    if (clock_type::now() < next_attempt_) {
        return false;
    }
    std::unique_ptr<PulseConnection> connection(new PulseConnection(timeout_));
    std::string error;
    if (!connection->connect(server_, CLIENT_NAME, error) || !install_loopback(*connection, error)) {
        log_->log("%s is not available: %s", describe_server().c_str(), error.c_str());
        next_attempt_ = clock_type::now() + timeout_;
        return false;
    }
    connection_ = std::move(connection);
    return true;
}

// Remembers the current default as saved_default_ only when it is an ordinary sink, so later
// restores never pick the loopback or an aggregate.
bool DesktopAudioDevices::install_loopback(PulseConnection& connection, std::string& error) {
    std::vector<pulse_sink_t> sinks;
    std::string before;
    if (!connection.sinks(sinks, error) || !connection.default_sink(before, error)) {
        return false;
    }
    const pulse_sink_t* loopback = named(sinks, LOOPBACK_UID);
    const pulse_sink_t* default_sink = named(sinks, before);
    if (default_sink != nullptr && ordinary(*default_sink)) {
        saved_default_ = before;
    }
    if (loopback != nullptr) {
        // Left by an earlier run: taken over, and unloaded at the end.
        loopback_module_ = loopback->module == NULL_SINK ? loopback->module_index : PA_INVALID_INDEX;
        return true;
    }
    if (!connection.load_module(NULL_SINK, LOOPBACK_ARGUMENTS, loopback_module_, error)) {
        error = "cannot add the loopback sink: " + error;
        return false;
    }
    // A server that chooses the default itself may have taken the new sink.
    std::string after;
    if (!connection.default_sink(after, error)) {
        return false;
    }
    // True when the default did not move to the loopback or there was no earlier default to put
    // back; otherwise the result of setting the earlier one again.
    return after != LOOPBACK_UID || before.empty() || connection.set_default_sink(before, error);
}

// A refusal on a still-ready connection keeps it and gives AUDIO_UNSUPPORTED. A lost connection is
// dropped, the next attempt is held off for timeout_, and the result is
// AUDIO_HARDWARE_NOT_RUNNING.
audio_status_t DesktopAudioDevices::failed(const std::string& error) {
    if (connection_ && connection_->ready()) {
        log_->log("%s refused a request: %s", describe_server().c_str(), error.c_str());
        return AUDIO_UNSUPPORTED;
    }
    log_->log("lost %s: %s", describe_server().c_str(), error.c_str());
    connection_.reset();
    next_attempt_ = clock_type::now() + timeout_;
    return AUDIO_HARDWARE_NOT_RUNNING;
}

// Expects control_ to be held, as every caller does, since it may replace connection_.
audio_status_t DesktopAudioDevices::read_sinks(std::vector<pulse_sink_t>& sinks) {
    if (!connected()) {
        return AUDIO_HARDWARE_NOT_RUNNING;
    }
    std::string error;
    return connection_->sinks(sinks, error) ? AUDIO_NO_ERROR : failed(error);
}

// Reads the whole list on each call and gives AUDIO_BAD_OBJECT when no sink has the id, as when
// the sink went away since devices was listed.
audio_status_t DesktopAudioDevices::find(audio_object_id_t device, pulse_sink_t& sink) {
    std::vector<pulse_sink_t> sinks;
    const audio_status_t status = read_sinks(sinks);
    if (status != AUDIO_NO_ERROR) {
        return status;
    }
    for (const pulse_sink_t& candidate : sinks) {
        if (id_of(candidate) == device) {
            sink = candidate;
            return AUDIO_NO_ERROR;
        }
    }
    return AUDIO_BAD_OBJECT;
}

bool DesktopAudioDevices::ordinary(const pulse_sink_t& sink) {
    return !aggregate(sink) && sink.name != LOOPBACK_UID;
}

// Tries `preferred`, then saved_default_, then the first ordinary sink in list order, never
// `leaving`. Returns the empty string when none of them is there, and callers then leave the
// default alone.
std::string DesktopAudioDevices::fallback_output(const std::vector<pulse_sink_t>& sinks,
                                                 const std::string& leaving,
                                                 const std::string& preferred) const {
    for (const std::string& name : {preferred, saved_default_}) {
        const pulse_sink_t* sink = named(sinks, name);
        if (sink != nullptr && name != leaving && ordinary(*sink)) {
            return name;
        }
    }
    for (const pulse_sink_t& sink : sinks) {
        if (sink.name != leaving && ordinary(sink)) {
            return sink.name;
        }
    }
    return "";
}

// A sink loaded by no module is never owned. Aggregates count only when this object loaded their
// module, and the loopback only when its module was recorded.
bool DesktopAudioDevices::owned(const pulse_sink_t& sink) const {
    return sink.module_index != PA_INVALID_INDEX &&
           ((aggregate(sink) && aggregate_modules_.count(sink.module_index) > 0) ||
            (sink.name == LOOPBACK_UID && sink.module_index == loopback_module_));
}

// Moves the default off an owned sink before the owned modules are unloaded. Each failure is
// logged and the rest still runs.
void DesktopAudioDevices::clean_up() {
    std::vector<pulse_sink_t> sinks;
    std::string current;
    std::string error;
    if (!connection_->sinks(sinks, error) || !connection_->default_sink(current, error)) {
        log_->log("cannot clean up on %s: %s", describe_server().c_str(), error.c_str());
        return;
    }
    const pulse_sink_t* current_sink = named(sinks, current);
    if (current_sink != nullptr && owned(*current_sink)) {
        const std::string fallback = fallback_output(sinks, current, saved_default_);
        if (!fallback.empty() && !connection_->set_default_sink(fallback, error)) {
            log_->log("cannot restore the default output on %s: %s", describe_server().c_str(),
                      error.c_str());
        }
    }
    for (const pulse_sink_t& sink : sinks) {
        if (owned(sink) && !connection_->unload_module(sink.module_index, error)) {
            log_->log("cannot remove \"%s\" from %s: %s", sink.name.c_str(), describe_server().c_str(),
                      error.c_str());
        }
    }
}

// An unknown uid gives AUDIO_OBJECT_UNKNOWN with AUDIO_NO_ERROR; an error status leaves `device`
// untouched.
audio_status_t DesktopAudioDevices::translate_uid(const std::string& uid, audio_object_id_t& device) {
    Pivrel::MutexLock control(control_);
    std::vector<pulse_sink_t> sinks;
    const audio_status_t status = read_sinks(sinks);
    if (status == AUDIO_NO_ERROR) {
        const pulse_sink_t* sink = named(sinks, uid);
        device = sink != nullptr ? id_of(*sink) : AUDIO_OBJECT_UNKNOWN;
    }
    return status;
}

audio_status_t DesktopAudioDevices::devices(std::vector<audio_object_id_t>& list) {
    Pivrel::MutexLock control(control_);
    std::vector<pulse_sink_t> sinks;
    const audio_status_t status = read_sinks(sinks);
    if (status == AUDIO_NO_ERROR) {
        // The caller's list is replaced only when the sinks could be read.
        list.clear();
        for (const pulse_sink_t& sink : sinks) {
            list.push_back(id_of(sink));
        }
    }
    return status;
}

audio_status_t DesktopAudioDevices::device_uid(audio_object_id_t device, std::string& uid) {
    Pivrel::MutexLock control(control_);
    pulse_sink_t sink;
    const audio_status_t status = find(device, sink);
    if (status == AUDIO_NO_ERROR) {
        uid = sink.name;
    }
    return status;
}

audio_status_t DesktopAudioDevices::output_channel_count(audio_object_id_t device, uint32_t& channels) {
    Pivrel::MutexLock control(control_);
    pulse_sink_t sink;
    const audio_status_t status = find(device, sink);
    if (status == AUDIO_NO_ERROR) {
        channels = sink.channels;
    }
    return status;
}

audio_status_t DesktopAudioDevices::default_output(audio_object_id_t& device) {
    Pivrel::MutexLock control(control_);
    std::vector<pulse_sink_t> sinks;
    audio_status_t status = read_sinks(sinks);
    std::string name;
    std::string error;
    // The sinks and the default name are read in two requests; a default with no matching sink
    // gives AUDIO_OBJECT_UNKNOWN.
    if (status == AUDIO_NO_ERROR && !connection_->default_sink(name, error)) {
        status = failed(error);
    }
    if (status == AUDIO_NO_ERROR) {
        const pulse_sink_t* sink = named(sinks, name);
        device = sink != nullptr ? id_of(*sink) : AUDIO_OBJECT_UNKNOWN;
    }
    return status;
}

audio_status_t DesktopAudioDevices::set_default_output(audio_object_id_t device) {
    Pivrel::MutexLock control(control_);
    pulse_sink_t sink;
    audio_status_t status = find(device, sink);
    std::string error;
    if (status == AUDIO_NO_ERROR && !connection_->set_default_sink(sink.name, error)) {
        status = failed(error);
    }
    // Only an ordinary sink becomes saved_default_, the place clean_up and fallback_output return
    // to.
    if (status == AUDIO_NO_ERROR && ordinary(sink)) {
        saved_default_ = sink.name;
    }
    return status;
}

audio_status_t DesktopAudioDevices::set_output_volume(audio_object_id_t device, float volume) {
    Pivrel::MutexLock control(control_);
    pulse_sink_t sink;
    audio_status_t status = find(device, sink);
    std::string error;
    if (status == AUDIO_NO_ERROR && !connection_->set_sink_volume(sink, volume, error)) {
        status = failed(error);
    }
    return status;
}

audio_status_t DesktopAudioDevices::output_stream_format(audio_object_id_t device,
                                                         audio_stream_format_t& format) {
    Pivrel::MutexLock control(control_);
    pulse_sink_t sink;
    const audio_status_t status = find(device, sink);
    if (status == AUDIO_NO_ERROR) {
        // Every sink reports the same format, the one the recorder delivers, whatever the sink's
        // own format.
        format = RECORDED_FORMAT;
    }
    return status;
}

audio_status_t DesktopAudioDevices::set_buffer_frame_size(audio_object_id_t device, uint32_t frames) {
    Pivrel::MutexLock control(control_);
    pulse_sink_t sink;
    const audio_status_t status = find(device, sink);
    // An unknown device is reported before the size is checked, so it gives AUDIO_BAD_OBJECT even
    // for a size out of range.
    if (status != AUDIO_NO_ERROR) {
        return status;
    }
    if (frames < MIN_BUFFER_FRAMES || frames > MAX_BUFFER_FRAMES) {
        return AUDIO_UNSUPPORTED;
    }
    Pivrel::MutexLock lock(mutex_);
    // Stored under mutex_ because serve reads it at each cycle; a running procedure takes the new
    // size at its next read.
    buffer_frames_[device] = frames;
    return AUDIO_NO_ERROR;
}

// Callers hold mutex_.
uint32_t DesktopAudioDevices::buffer_frames(audio_object_id_t device) const {
    auto found = buffer_frames_.find(device);
    return found != buffer_frames_.end() ? found->second : DEFAULT_BUFFER_FRAMES;
}

audio_status_t DesktopAudioDevices::create_aggregate(const aggregate_description_t& description,
                                                     audio_object_id_t& device) {
    // Checked before any lock: a uid that fails valid_sink_name, or a description that is not
    // stacked, is refused.
    if (!valid_sink_name(description.uid) || !description.stacked) {
        return AUDIO_UNSUPPORTED;
    }
    Pivrel::MutexLock control(control_);
    std::vector<pulse_sink_t> sinks;
    audio_status_t status = read_sinks(sinks);
    if (status != AUDIO_NO_ERROR) {
        return status;
    }
    // A uid already naming a sink is refused rather than loading a second sink with that name.
    if (named(sinks, description.uid) != nullptr) {
        return AUDIO_UNSUPPORTED;
    }
    // Subdevices that are not there, or are aggregates themselves, are left out; the master goes first.
    std::vector<std::string> parts;
    for (const std::string& uid : description.subdevices) {
        const pulse_sink_t* part = named(sinks, uid);
        if (part != nullptr && !aggregate(*part) &&
            std::find(parts.begin(), parts.end(), uid) == parts.end()) {
            // Duplicates are skipped, and the master goes to the front: subdevices A, B, M with
            // master M give M, A, B.
            parts.insert(uid == description.master ? parts.begin() : parts.end(), uid);
        }
    }
    if (parts.empty()) {
        return AUDIO_UNSUPPORTED;
    }
    std::string slaves;
    for (const std::string& part : parts) {
        // Joined with commas in that order, the form subdevices_of reads back.
        slaves += (slaves.empty() ? "" : ",") + part;
    }
    const std::string argument = "sink_name=" + description.uid + " slaves=" + slaves +
                                 " sink_properties='device.description=\"" +
                                 plain_description(description.name) + "\"'";
    uint32_t module = PA_INVALID_INDEX;
    std::string error;
    if (!connection_->load_module(COMBINE_SINK, argument, module, error)) {
        return failed(error);
    }
    // Recorded before the list is read again, so clean_up unloads the module even if that read
    // fails.
    aggregate_modules_.insert(module);
    status = read_sinks(sinks);
    const pulse_sink_t* made = status == AUDIO_NO_ERROR ? named(sinks, description.uid) : nullptr;
    if (made == nullptr) {
        // A module that loaded but whose sink cannot be found by its uid gives AUDIO_UNSUPPORTED.
        return status != AUDIO_NO_ERROR ? status : AUDIO_UNSUPPORTED;
    }
    device = id_of(*made);
    return AUDIO_NO_ERROR;
}

audio_status_t DesktopAudioDevices::destroy_aggregate(audio_object_id_t device) {
    Pivrel::MutexLock control(control_);
    std::vector<pulse_sink_t> sinks;
    const audio_status_t status = read_sinks(sinks);
    if (status != AUDIO_NO_ERROR) {
        return status;
    }
    auto found = std::find_if(sinks.begin(), sinks.end(),
                              [device](const pulse_sink_t& s) { return id_of(s) == device; });
    // Any combine sink can be destroyed here, including one this object did not load.
    if (found == sinks.end() || !aggregate(*found)) {
        return AUDIO_BAD_OBJECT;
    }
    const pulse_sink_t sink = *found;
    std::string current;
    std::string error;
    if (!connection_->default_sink(current, error)) {
        return failed(error);
    }
    // When the aggregate is the default, the default first moves to its first subdevice (its
    // master), or else to another choice of fallback_output.
    if (current == sink.name) {
        const std::vector<std::string> parts = subdevices_of(sink);
        const std::string fallback = fallback_output(sinks, sink.name, parts.empty() ? "" : parts.front());
        if (!fallback.empty() && !connection_->set_default_sink(fallback, error)) {
            return failed(error);
        }
    }
    if (!connection_->unload_module(sink.module_index, error)) {
        return failed(error);
    }
    // Forgotten only after the unload succeeds, so a failed unload is still tried again by
    // clean_up.
    aggregate_modules_.erase(sink.module_index);
    return AUDIO_NO_ERROR;
}

audio_status_t DesktopAudioDevices::aggregate_master(audio_object_id_t device, std::string& uid) {
    Pivrel::MutexLock control(control_);
    pulse_sink_t sink;
    const audio_status_t status = find(device, sink);
    if (status != AUDIO_NO_ERROR) {
        return status;
    }
    if (!aggregate(sink)) {
        return AUDIO_BAD_OBJECT;
    }
    const std::vector<std::string> parts = subdevices_of(sink);
    // The master is the first listed subdevice, where create_aggregate puts it; an aggregate with
    // no parsed subdevices gives an empty uid.
    uid = parts.empty() ? "" : parts.front();
    return AUDIO_NO_ERROR;
}

audio_status_t DesktopAudioDevices::create_io_proc(audio_object_id_t device, audio_io_proc_t proc,
                                                   void* client_data, audio_io_proc_id_t& id) {
    // A null procedure is refused before the server is asked anything.
    if (proc == nullptr) {
        return AUDIO_BAD_OBJECT;
    }
    Pivrel::MutexLock control(control_);
    pulse_sink_t sink;
    const audio_status_t status = find(device, sink);
    if (status != AUDIO_NO_ERROR) {
        return status;
    }
    // The procedure is registered but not running; start_io_proc starts its thread.
    auto io_proc = std::make_shared<IoProc>();
    io_proc->device = device;
    io_proc->proc = proc;
    io_proc->client_data = client_data;
    Pivrel::MutexLock lock(mutex_);
    io_proc->id = next_io_proc_++;
    io_procs_.add(io_proc);
    id = io_proc->id;
    return AUDIO_NO_ERROR;
}

audio_status_t DesktopAudioDevices::start_io_proc(audio_object_id_t device, audio_io_proc_id_t id) {
    Pivrel::MutexLock control(control_);
    std::shared_ptr<IoProc> proc;
    uint32_t frames = 0;
    {
        Pivrel::MutexLock lock(mutex_);
        proc = io_procs_.find(device, id);
        // Starting a procedure that already runs succeeds without doing anything.
        if (!proc || proc->running) {
            return proc ? AUDIO_NO_ERROR : AUDIO_BAD_OBJECT;
        }
        frames = buffer_frames(device);
    }
    pulse_sink_t sink;
    const audio_status_t status = find(device, sink);
    if (status != AUDIO_NO_ERROR) {
        return status;
    }
    // The recorder is opened with mutex_ released, since opening talks to the server; end and
    // destroy_io_proc can run meanwhile.
    std::unique_ptr<MonitorRecorder> recorder(new MonitorRecorder(timeout_));
    std::string error;
    if (!recorder->open(server_, sink.monitor, frames, error)) {
        log_->log("cannot record \"%s\" from %s: %s", sink.monitor.c_str(), describe_server().c_str(),
                  error.c_str());
        return AUDIO_HARDWARE_NOT_RUNNING;
    }
    Pivrel::MutexLock lock(mutex_);
    // Checked again under mutex_ so that a procedure ended while the recorder opened never gets a
    // thread.
    if (proc->ending) {
        return AUDIO_BAD_OBJECT;  // destroyed meanwhile
    }
    proc->running = true;
    proc->recorder = recorder.get();
    ++threads_;
    // The thread owns the recorder and destroys it before it decrements threads_ and notifies
    // under mutex_; the destructor waits on that count.
    proc->thread = std::thread([this, proc, recorder = std::move(recorder)]() mutable {
        pthread_setname_np(pthread_self(), "audio io");
        serve(proc, *recorder);
        recorder.reset();
        Pivrel::MutexLock lock(mutex_);
        --threads_;
        changed_.notify_all();
    });
    return AUDIO_NO_ERROR;
}

void DesktopAudioDevices::serve(const std::shared_ptr<IoProc>& proc, MonitorRecorder& recorder) {
    std::vector<float> samples;
    std::string error;
    for (;;) {
        uint32_t frames;
        {
            Pivrel::MutexLock lock(mutex_);
            // Read again on every cycle, so set_buffer_frame_size applies to the next read.
            frames = buffer_frames(proc->device);
        }
        // The stop check lets end interrupt a read. ending is checked again after the read, so
        // samples read while ending are not delivered.
        if (!recorder.read(
                frames, samples, [&proc] { return proc->ending.load(); }, error) ||
            proc->ending) {
            break;
        }
        // One interleaved buffer whose size is in bytes: if 512 stereo frames were read, 1024
        // floats make 4096 bytes.
        const audio_buffer_t buffer{MonitorRecorder::CHANNELS, uint32_t(samples.size() * sizeof(float)),
                                    samples.data()};
        proc->proc(proc->device, audio_buffer_list_t{1, &buffer}, proc->client_data);
    }
    if (!error.empty()) {
        log_->log("recording from %s ended: %s", describe_server().c_str(), error.c_str());
    }
    // The recorder goes away with this thread; no one may wake it after this.
    Pivrel::MutexLock lock(mutex_);
    // Cleared under mutex_ before the thread destroys the recorder, so end never wakes a recorder
    // that is gone.
    proc->recorder = nullptr;
}

audio_status_t DesktopAudioDevices::destroy_io_proc(audio_object_id_t device, audio_io_proc_id_t id) {
    std::shared_ptr<IoProc> proc;
    {
        Pivrel::MutexLock lock(mutex_);
        // Taken out of the list first, so no later call finds it; a start already holding it sees
        // ending and stops.
        proc = io_procs_.take(device, id);
    }
    if (!proc) {
        return AUDIO_BAD_OBJECT;
    }
    end(proc);
    return AUDIO_NO_ERROR;
}

void DesktopAudioDevices::end(const std::shared_ptr<IoProc>& proc) {
    std::thread thread;
    {
        Pivrel::MutexLock lock(mutex_);
        // ending and the wake happen under mutex_, the lock under which serve clears recorder, so
        // the pointer cannot go away between the check and the wake.
        proc->ending = true;
        if (proc->recorder != nullptr) {
            proc->recorder->wake();
        }
        // The thread handle is moved out and handed on after the lock is released, since the
        // thread locks mutex_ itself before it ends.
        thread.swap(proc->thread);
    }
    finish_io_thread(std::move(thread));
}

recording_authorization_t DesktopAudioDevices::recording_authorization() {
    // Recording is always reported as authorized.
    return recording_authorization_t::authorized;
}

void DesktopAudioDevices::request_recording_access(std::function<void(bool granted)> completion) {
    if (completion) {
        // The completion always gets true, on the service's queue rather than the caller's thread;
        // a null completion is ignored.
        queue_->post([completion] { completion(true); });
    }
}

}  // namespace Platform
