/*
 * Bridges the remote-session protocol to screen, audio, cursor, clipboard and input on the host.
 * AVManager calls in through the CALLBACKS table: capture and data switches build one screen
 * capturer and one video encoder per display, and frames flow from capturer to encoder by list
 * position, then on to AVManager as video packets. The capturer, encoder, header, switch and
 * cursor lists live in SharedSlots that are replaced whole, so capture, encoder, audio and polling
 * threads read snapshots without holding locks. Every posted task, timer tick and capture callback
 * first enters the shared _gate, which the destructor closes before tearing the parts down.
 * initWith must run before any protocol traffic, since it builds the lists, paths, log, input
 * manager and AVManager.
 */
#include "TavCapture/StreamManager.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "TavCapture/AVManager.h"
#include "TavCapture/AudioCaptureManager.h"
#include "TavCapture/AudioEncoder.h"
#include "TavCapture/ControlEventManager.h"
#include "TavCapture/DisplayMode.h"
#include "TavCapture/HostRoles.h"
#include "TavCapture/MouseCursorInfo.h"
#include "TavCapture/NSImage+Tools.h"
#include "TavCapture/ScreenCaptureManager.h"
#include "TavCapture/TCEncoder.h"
#include "config/ini.h"
#include "extern_config_path.h"
#include "filesystem/directory.h"
#include "log/log.h"
#include "utility/log_switch.h"
#include "thread/mutex.h"

// Run-log records of this class name it as their source file.
#define STREAM_LOG(level, function, ...) \
    pivrel_run_log(level, "StreamManager", function, __LINE__, __VA_ARGS__)

namespace {

// Function names passed to STREAM_LOG as the record's function field.
const char* const INIT_WITH = "-[StreamManager initWith:]";
const char* const DATA_START = "-[StreamManager dataStart:]";
const char* const QUERY_DEVICES = "-[StreamManager query_devices:]";

// Period of the mouse and clipboard polling timers that captureStart schedules.
const std::chrono::seconds POLL_INTERVAL(1);
// A refresh timer ticks this often, this many times.
const std::chrono::microseconds REFRESH_INTERVAL(1000000 / 30);
// With REFRESH_INTERVAL of 1000000 / 30 = 33333 µs, eleven ticks end a refresh run after about 367
// ms.
const int64_t REFRESH_TICKS = 11;

// Indexed by instance(): stream type 0 picks the first entry and every other type the second,
// giving the log folder, the INI key under [raw_tcp] and the AVManager mode.
const StreamManager::instance_t INSTANCES[2] = {
    {"Capture1", "port1", webnet_params_t::RAW_TCP_PORT1},
    {"Capture2", "port2", webnet_params_t::RAW_TCP_PORT2},
};

// Joins with exactly one "/".
std::string appendPathComponent(std::string folder, const std::string& component) {
    // Strips trailing slashes but keeps a lone "/", so "/a//" with "b" gives "/a/b" and "/" with
    // "b" gives "/b".
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    return folder == "/" ? folder + component : folder + "/" + component;
}

// Recovers the StreamManager that initProtocol passed to AVManager::init as the user pointer.
StreamManager* self(void* user) { return static_cast<StreamManager*>(user); }

// The functions installed in AVManager's callback table.
bool capture_start(void* user, capture_start_t* /*start*/) { return self(user)->captureStart(); }
bool capture_stop(void* user, capture_stop_t* /*stop*/) { return self(user)->captureStop(); }
// The remaining thunks forward unchanged; the ones for query_resolutions and get_video_headers
// adapt their arguments.
bool data_start(void* user, std::vector<data_switch_t>& switches) { return self(user)->dataStart(switches); }
bool data_stop(void* user, data_switch_t* first, int32_t count) {
    return self(user)->data_stop(first, count);
}
bool query_devices(void* user, query_devices_t* devices) { return self(user)->query_devices(devices); }
bool query_resolutions(void* user, std::vector<resolution_t>& reply) {
    return self(user)->query_resolutions(reply, reply.size());
}
bool set_video_params(void* user, video_params_t* first, int32_t count) {
    return self(user)->set_video_params(first, count);
}
bool get_video_params(void* user, std::vector<video_params_t>& params) {
    return self(user)->get_video_params(params);
}
bool recv_control_data(void* user, const unsigned char* data, int32_t length) {
    return self(user)->recv_control_data(data, length);
}
bool recv_clipboard_data(void* user, const unsigned char* data, int32_t length) {
    return self(user)->recv_clipboard_data(data, length);
}
bool set_video_settings(void* user, video_settings_t* first, int32_t count) {
    return self(user)->set_video_settings(first, count);
}
bool capture_restart(void* user, video_params_t* first, int32_t count) {
    return self(user)->capture_restart(first, count);
}
bool get_video_headers(void* user, std::vector<std::vector<unsigned char>>& headers) {
    // A null header list, as after the destructor clears the slots, is answered with an empty list
    // rather than failing.
    std::shared_ptr<const StreamManager::header_list_t> blocks = self(user)->videoHandersData();
    convertToVector(headers, blocks ? *blocks : StreamManager::header_list_t());
    return true;
}
bool do_exit(void* user) {
    self(user)->captureStop();
    return true;
}

// Aggregate initialisation fills AVManagerCallback_t positionally, so this order must match the
// struct's field order exactly.
const AVManagerCallback_t CALLBACKS = {
    &capture_start,      &capture_stop,     &data_start,        &data_stop,         &query_devices,
    &query_resolutions,  &set_video_params, &get_video_params,  &recv_control_data, &recv_clipboard_data,
    &set_video_settings, &capture_restart,  &get_video_headers, &do_exit,
};

// The timer a refresh tick belongs to, known once scheduling has returned.
// Held weakly: the timer holds its tick, and the main loop holds the timer
// until it is cancelled.
class TickingTimer {
public:
    // Called after schedule() returns; ticks that fire earlier find get() empty and do nothing.
    void set(const std::shared_ptr<Platform::Timer>& timer) {
        Pivrel::MutexLock lock(mutex_);
        timer_ = timer;
    }
    std::shared_ptr<Platform::Timer> get() const {
        Pivrel::MutexLock lock(mutex_);
        // Null once the timer is gone, so a late tick never touches a freed timer.
        return timer_.lock();
    }

private:
    // Guards timer_ only.
    mutable Pivrel::Mutex mutex_;
    std::weak_ptr<Platform::Timer> timer_ GUARDED_BY(mutex_);
};

// What the slot holds, or an empty list while it holds nothing.
template <typename List>
std::shared_ptr<const List> snapshot(const SharedSlot<const List>& slot) {
    // Null before initWith and after the destructor exchanges the slots out; callers can then
    // iterate without checking.
    std::shared_ptr<const List> list = slot.get();
    return list ? list : std::make_shared<const List>();
}

// The position of the item in the list, or the list's size.
template <typename List, typename Item>
size_t positionOf(const List& list, const Item* item) {
    // Compares raw pointers, so a capturer or encoder from a replaced list is not found and yields
    // list.size(), which callers treat as no match.
    size_t index = 0;
    while (index < list.size() && list[index].get() != item) {
        ++index;
    }
    return index;
}

}  // namespace

const StreamManager::instance_t& StreamManager::instance(uint64_t streamType) {
    // Any nonzero streamType, not just 1, selects the second instance.
    return INSTANCES[streamType == 0 ? 0 : 1];
}

// The clipboard callback sends through _avManager, which exists only after initWith, so clipboard
// polling must not start before then.
StreamManager::StreamManager(Platform::Roles& platform)
    : _platform(platform),
      _encoderFactory(&createVideoEncoder),
      _gate(std::make_shared<CallGate>()),
      _displayList(*platform.display_service),
      _streamType(1),
      _bitrate(0),
      _frameRate(0),
      _captureCursor(false),
      _h265(false),
      _wakingUpDisplay(false),
      _clipboardSync(platform.pasteboard,
                     [this](const unsigned char* data, unsigned int size) {
                         _avManager->send_clipboard_data(data, size);
                     }),
      _audioCapture(new AudioCaptureManager(platform.audio_devices, platform.system_log)),
      _refreshScreenCount(0) {
    // The delivery gate starts open so encoded packets can pass before the first encoder rebuild
    // replaces it.
    _deliveryGate.set(std::make_shared<CallGate>());
}

StreamManager::~StreamManager() {
    // First unregistered so no display reconfiguration calls in during teardown.
    _platform.display_service->remove_reconfiguration_callback(&displayConfigurationChanged, this);
    for (SharedSlot<Platform::Timer>* timer :
         {&_listenMouseTimer, &_listenClipboardDataTimer, &_refreshScreenTimer}) {
        // Cancels the polling and refresh timers; a tick already posted still has to pass the gate
        // closed just below.
        replaceTimer(*timer, nullptr);
    }
    // Closed before the parts go away: tasks and callbacks that outlive this object hold the gate
    // by shared pointer and test it before using this.
    _gate->close();
    _avManager.reset();
    // After the session manager, which may still be starting it; once the
    // recording has stopped no I/O cycle calls in.
    _audioCapture.reset();
    // Nothing starts capture any more: stop what runs, so no thread calls in.
    if (std::shared_ptr<const capture_list_t> captures = _captures.exchange(nullptr)) {
        for (const std::shared_ptr<ScreenCaptureManager>& capturer : *captures) {
            // The delegate is cleared before stopping so a frame that is still in flight is not
            // delivered to this object.
            capturer->setDelegate(nullptr);
            capturer->stopCapture();
        }
    }
    if (std::shared_ptr<const encoder_list_t> encoders = _encoders.exchange(nullptr)) {
        for (const std::shared_ptr<TCEncoder>& encoder : *encoders) {
            // syncDestroy, unlike destroy in captureStop, is used here because the encoders must
            // be finished before their delegate is freed.
            encoder->syncDestroy();
        }
    }
    // Last, after the capture threads are down, so no process event reaches a half-destroyed
    // object.
    _platform.process_control->set_delegate(nullptr);
    _platform.system_log->log("CaptureManager dealloc");
}

// Call once before AVManager can call in. The lists are set first so readers see empty lists
// rather than null, paths come before initLog and initProtocol, which read _logPath and the INI
// path, and the input manager exists before AVManager can deliver recv_control_data.
void StreamManager::initWith(uint64_t streamType) {
    _streamType = streamType;
    _captures.set(std::make_shared<const capture_list_t>());
    _encoders.set(std::make_shared<const encoder_list_t>());
    _videoHandersData.set(std::make_shared<const header_list_t>());
    _listenMouseQueue =
        _platform.make_serial_queue("listenMouseQueue", Platform::queue_priority_t::background);
    _wakeUpDisplayQueue = _platform.make_serial_queue("wakeUpDisplay", Platform::queue_priority_t::utility);
    buildPaths();
    initLog();
    _platform.system_log->log("EXTERN_CONFIG_PATH = %s", EXTERN_CONFIG_PATH.c_str());
    _controlEventManager.reset(new ControlEventManager(
        controlEventRoles(_platform),
        [this](uint32_t index, Platform::display_id_t& display) { return displayAt(index, display); }));
    STREAM_LOG(DBG_LEVEL, INIT_WITH, "initShm begin");
    _controlEventManager->initShm();
    STREAM_LOG(DBG_LEVEL, INIT_WITH, "initShm end");
    initProtocol();
    _platform.display_service->add_reconfiguration_callback(&displayConfigurationChanged, this);
    _platform.process_control->set_delegate(this);
    STREAM_LOG(DBG_LEVEL, INIT_WITH, "capture start");
}

void StreamManager::buildPaths() {
    const char* home = std::getenv("HOME");
    // A relative or missing HOME leaves every path empty: initLog returns early and rawTcpPort
    // gives 0.
    if (home == nullptr || home[0] != '/') {
        // No folder to build on: the run log stays off, the port comes from
        // no INI file, and the local-service link finds no port and ends the process.
        _platform.system_log->log("HOME is not an absolute path; running without the configuration folder");
        EXTERN_CONFIG_PATH.clear();
        return;
    }
    // Every derived path hangs off this folder, e.g. HOME=/Users/x gives
    // /Users/x/.config/TavrineHost/config.json.
    _tavrineConfig = std::string(home) + "/.config/TavrineHost";
    EXTERN_CONFIG_PATH = appendPathComponent(_tavrineConfig, "config.json");
    _logPath = appendPathComponent(_tavrineConfig, instance(_streamType).logFolder);
    _platform.system_log->log("logPath = %s", _logPath.c_str());
    _tavrineCaptureConfigFile = appendPathComponent(_tavrineConfig, "TavrineCapturer.ini");
    _videoDumpFile = _tavrineConfig + "/video.h265";
}

void StreamManager::initLog() {
    if (_logPath.empty()) {
        return;
    }
    // The log folder is created, with its parents, only when it does not exist yet.
    if (::access(_logPath.c_str(), F_OK) != 0) {
        Pivrel::pivrel_create_directory_recursive(_logPath);
    }
    PIVREL_LOG_CONFIG config;
    pivrel_log_fill_config(_logPath, config);
    Pivrel::Singleton<Pivrel::LogSwitch>::instance().init(config);
}

void StreamManager::initProtocol() {
    // The table is installed before init so AVManager has its callbacks from the first message.
    _avManager.reset(new AVManager());
    _avManager->callbacks = CALLBACKS;
    // Port 0 when the INI file or key is missing; what AVManager does with 0 is up to init.
    const int32_t port = rawTcpPort(_tavrineCaptureConfigFile, instance(_streamType).iniKey);
    _avManager->init(port, this, instance(_streamType).mode);
}

int32_t StreamManager::intValue(const std::string& text) {
    // Parses like atoi but saturates: leading whitespace and one sign are skipped, parsing stops
    // at the first non-digit, and all-blank text gives 0, so "  -12abc" gives -12.
    size_t position = text.find_first_not_of(" \t\n\v\f\r");
    if (position == std::string::npos) {
        return 0;
    }
    const bool negative = text[position] == '-';
    if (text[position] == '-' || text[position] == '+') {
        ++position;
    }
    long long value = 0;
    for (; position < text.size() && text[position] >= '0' && text[position] <= '9'; ++position) {
        // Capped at INT_MAX + 1 while accumulating so long digit runs cannot overflow long long,
        // and "-2147483648" still reaches INT_MIN; "99999999999" clamps to INT_MAX.
        value = std::min<long long>(value * 10 + (text[position] - '0'), 1LL + INT_MAX);
    }
    value = negative ? -value : value;
    return static_cast<int32_t>(std::max<long long>(INT_MIN, std::min<long long>(INT_MAX, value)));
}

int32_t StreamManager::rawTcpPort(const std::string& iniPath, const std::string& key) {
    Pivrel::Ini ini;
    std::string value;
    // Any failure, an empty path, an unreadable file or no key under section raw_tcp, gives 0
    // instead of an error.
    if (iniPath.empty() || !ini.load(iniPath, ';', false, false) || !ini.get_value("raw_tcp", key, value)) {
        return 0;
    }
    return intValue(value);
}

void StreamManager::applicationWillTerminate() { captureStop(); }

void StreamManager::replaceTimer(SharedSlot<Platform::Timer>& slot, std::shared_ptr<Platform::Timer> timer) {
    // The old timer is cancelled outside the slot's lock, since exchange returns it; passing null
    // just stops the timer.
    if (std::shared_ptr<Platform::Timer> previous = slot.exchange(std::move(timer))) {
        previous->cancel();
    }
}

bool StreamManager::runOnMainLoop(Platform::MainLoop::work_t work) {
    // The gate is copied into the task so it outlives this object and can still be tested when the
    // task runs late.
    std::shared_ptr<CallGate> gate = _gate;
    return _platform.main_loop->post([gate, work] {
        if (CallGate::Pass pass = gate->enter()) {
            work();
        }
    });
}

std::shared_ptr<Platform::Timer> StreamManager::scheduleOnMainLoop(Platform::MainLoop::duration_t interval,
                                                                   bool repeats,
                                                                   Platform::MainLoop::work_t work) {
    std::shared_ptr<CallGate> gate = _gate;
    // Same gate check as runOnMainLoop, applied on every tick of a repeating timer.
    return _platform.main_loop->schedule(interval, repeats, [gate, work] {
        if (CallGate::Pass pass = gate->enter()) {
            work();
        }
    });
}

// ---- capture and encoding control -----------------------------------------------------------

bool StreamManager::captureStart() {
    // Only told: capture goes on either way, and an untrusted process shows
    // the user why its input is not applied.
    _platform.system_log->write(_platform.accessibility->is_process_trusted(true)
                                    ? "Accessibility enabled"
                                    : "Accessibility not enabled");
    // Installs an empty cursor snapshot only when none exists. A non-null snapshot marks capture
    // as running, which listenMouse needs before it keeps or sends anything.
    _cursorInfo.update([](const std::shared_ptr<const MouseCursorInfo>& current) {
        return current ? nullptr : std::make_shared<const MouseCursorInfo>();
    });
    // Skips what the pasteboard holds now, so only content copied after the start is synced.
    _clipboardSync.skipCurrentContents();
    // replaceTimer cancels any timer from an earlier start, so repeated starts never run two
    // pollers.
    replaceTimer(_listenMouseTimer, scheduleOnMainLoop(POLL_INTERVAL, true, [this] { _listenMouse(); }));
    replaceTimer(_listenClipboardDataTimer,
                 scheduleOnMainLoop(POLL_INTERVAL, true, [this] { listenClipboardData(); }));
    return true;
}

void StreamManager::stopCapturers() {
    // Works on a snapshot, so a concurrent rebuild does not disturb the loop.
    std::shared_ptr<const capture_list_t> captures = snapshot(_captures);
    for (const std::shared_ptr<ScreenCaptureManager>& capturer : *captures) {
        capturer->stopCapture();
    }
}

// Applies a TCEncoder member such as destroy or createEncoder to every encoder of the current
// snapshot.
void StreamManager::forEachEncoder(void (TCEncoder::*operation)()) {
    std::shared_ptr<const encoder_list_t> encoders = snapshot(_encoders);
    for (const std::shared_ptr<TCEncoder>& encoder : *encoders) {
        (encoder.get()->*operation)();
    }
}

void StreamManager::replaceEncoders(std::shared_ptr<const encoder_list_t> encoders) {
    // Encoders are published before the old delivery gate is closed, so new packets see the new
    // list.
    _encoders.set(std::move(encoders));
    // A delivery passes the gate before it reads the list: those of the gate
    // replaced here may have read the old list, and closing it waits for them.
    _deliveryGate.exchange(std::make_shared<CallGate>())->close();
}

// Order matters: capturers stop first so no new frames arrive, encoders go next, and pending mouse
// polls are cancelled before the cursor snapshot is cleared so a poll still running keeps nothing.
bool StreamManager::captureStop() {
    stopCapturers();
    forEachEncoder(&TCEncoder::destroy);
    replaceTimer(_listenMouseTimer, nullptr);
    if (_listenMouseQueue) {
        _listenMouseQueue->cancel_pending();
    }
    _cursorInfo.set(nullptr);
    replaceTimer(_listenClipboardDataTimer, nullptr);
    _audioCapture->stopRecording();
    _platform.system_log->log("stopCapture");
    // The packets collected in _videoDump since the last stop are written to the dump file.
    _videoDump.write(_videoDumpFile);
    // Clearing the switches makes a later resetEncoder's dataStart return false, so a rebuild
    // after a stop starts nothing.
    _dataStart.set(std::make_shared<const switch_list_t>());
    // An empty encoder list plus a fresh delivery gate makes didEncoder drop whatever the old
    // encoders still emit.
    replaceEncoders(std::make_shared<const encoder_list_t>());
    return true;
}

// Pairs switch i with capturer i, encoder i and display i, stopping where the shorter of switches
// and capturers ends; it returns false without capturers, which resetEncoder creates, or without
// switches.
bool StreamManager::dataStart(std::vector<data_switch_t>& switches) {
    std::shared_ptr<const capture_list_t> captures = snapshot(_captures);
    if (captures->empty()) {
        STREAM_LOG(ERR_LEVEL, DATA_START, "captures count is NULL");
        return false;
    }
    if (switches.empty()) {
        return false;
    }
    // Stored before use so resetEncoder can replay the same switches after a rebuild.
    _dataStart.set(std::make_shared<const switch_list_t>(switches));
    _displayList.refresh();
    std::shared_ptr<const DisplayList::ids_t> displays = _displayList.displays();
    std::shared_ptr<const encoder_list_t> encoders = snapshot(_encoders);
    for (size_t i = 0; i < switches.size() && i < captures->size(); ++i) {
        ScreenCaptureManager& capturer = *(*captures)[i];
        // A zero video flag stops that display's capture and leaves its encoder alone.
        if (switches[i].video == 0) {
            capturer.stopCapture();
            continue;
        }
        if (i < encoders->size()) {
            (*encoders)[i]->createEncoder();
        }
        // A display gone since the capturers were built has nothing to capture.
        if (i < displays->size()) {
            capturer.startCaptureWithDisplayID((*displays)[i]);
            // Starts the short timer run that calls refreshScreen on this display; each call
            // restarts the count.
            _refreshScreen((*displays)[i]);
        }
    }
    // The encoder exists before any sound can reach it.
    _audioEncoder.update(
        [this](const std::shared_ptr<AudioEncoder>& current) -> std::shared_ptr<AudioEncoder> {
            // The update's change runs under the slot's lock, so concurrent data starts create and
            // open at most one audio encoder.
            if (current) {
                return nullptr;
            }
            auto encoder = std::make_shared<AudioEncoder>(_platform.system_log);
            encoder->setDelegate(this);
            encoder->open();
            return encoder;
        });
    _audioCapture->setDelegate(this);
    // Only the first switch decides audio; the others only affect video.
    if (switches.front().audio != 0) {
        startRecordingWhenAuthorized();
    } else {
        _audioCapture->stopRecording();
    }
    sendCursorData();
    return true;
}

void StreamManager::startRecordingWhenAuthorized() {
    Platform::AudioDeviceService& devices = *_platform.audio_devices;
    const Platform::recording_authorization_t authorization = devices.recording_authorization();
    // Recording starts at once only when access is already granted; a denied or restricted state
    // starts nothing.
    if (authorization == Platform::recording_authorization_t::authorized) {
        _audioCapture->startRecording();
        return;
    }
    if (authorization == Platform::recording_authorization_t::not_determined) {
        // A stop before the answer means the sound is no longer wanted.
        const uint64_t stops = _audioCapture->stopCount();
        std::shared_ptr<CallGate> gate = _gate;
        devices.request_recording_access([this, gate, stops](bool granted) {
            // The answer can come after this object is gone; the copied gate is entered before
            // this is touched.
            CallGate::Pass pass = gate->enter();
            if (pass && granted) {
                _audioCapture->startRecordingUnlessStoppedSince(stops);
            }
        });
    }
    _platform.system_log->log("录音权限被拒绝");
}

// The switches are ignored: any data stop ends the whole capture.
bool StreamManager::data_stop(data_switch_t* /*first*/, int32_t /*count*/) {
    captureStop();
    _platform.system_log->log("data_stop");
    return true;
}

bool StreamManager::displaysForVideoParams() {
    // The list is refreshed only when it is empty, and failure only when the refresh also fails.
    if (_displayList.displayCount() == 0 && !_displayList.refresh()) {
        _platform.system_log->log("displayCount NO");
        return false;
    }
    return true;
}

void StreamManager::describeDisplay(Platform::display_id_t display, video_params_t& params) const {
    const Platform::extent_t size = GetDisplayNativeResolution(*_platform.display_service, display);
    const Platform::rect_t bounds = _platform.display_service->bounds(display);
    // The pixel size comes from the native resolution and the origin from the display's bounds;
    // each pair of fields gets the same value.
    params.width1 = params.width2 = static_cast<uint32_t>(size.width);
    params.height1 = params.height2 = static_cast<uint32_t>(size.height);
    params.x1 = params.x2 = static_cast<int32_t>(bounds.x);
    params.y1 = params.y2 = static_cast<int32_t>(bounds.y);
}

bool StreamManager::set_video_params(video_params_t* first, int32_t count) {
    if (!displaysForVideoParams()) {
        return false;
    }
    std::shared_ptr<const DisplayList::ids_t> displays = _displayList.displays();
    // A negative count converts to a huge unsigned value and is refused, as is any count above the
    // display count, e.g. 3 entries for 2 displays.
    if (static_cast<uint32_t>(count) > displays->size() || (first == nullptr && count > 0)) {
        return false;
    }
    for (int32_t i = 0; i < count; ++i) {
        video_params_t& params = first[i];
        // Writes display geometry back into the caller's entries, matched to displays by position.
        describeDisplay((*displays)[i], params);
        // These are single values, so the last entry wins: bitrates 4000 then 8000 leave _bitrate
        // at 8000.
        _bitrate = static_cast<int32_t>(params.bitrate);
        _frameRate = static_cast<int32_t>(params.frame_rate);
        _captureCursor = params.capture_cursor != 0;
        _h265 = params.h265 != 0;
    }
    _platform.system_log->log("set_video_params h265 = %s, bitrate = %d, frameRate = %d",
                              _h265 ? "YES" : "NO", int(_bitrate), int(_frameRate));
    // Rebuilds capturers and encoders with the new values and replays the stored data switches.
    resetEncoder();
    return true;
}

bool StreamManager::get_video_params(std::vector<video_params_t>& list) {
    if (!displaysForVideoParams()) {
        return false;
    }
    const std::shared_ptr<const DisplayList::ids_t> displays = _displayList.displays();
    // Appends to list without clearing it, one zeroed entry per display with the shared rate and
    // bitrate.
    for (Platform::display_id_t display : *displays) {
        video_params_t params;
        std::memset(&params, 0, sizeof(params));
        params.frame_rate = static_cast<uint32_t>(_frameRate);
        params.bitrate = static_cast<uint32_t>(_bitrate);
        describeDisplay(display, params);
        list.push_back(params);
    }
    return true;
}

bool StreamManager::set_video_settings(video_settings_t* first, int32_t count) {
    // Checked against the display count, not the capturer or encoder lists, which the per-index
    // checks below cover.
    if (static_cast<uint32_t>(count) > _displayList.displayCount() || (first == nullptr && count > 0)) {
        return false;
    }
    std::shared_ptr<const capture_list_t> captures = snapshot(_captures);
    std::shared_ptr<const encoder_list_t> encoders = snapshot(_encoders);
    for (int32_t i = 0; i < count; ++i) {
        video_settings_t& settings = first[i];
        // As in set_video_params, the last entry's values end up in the shared fields.
        _frameRate = static_cast<int32_t>(settings.frame_rate);
        _bitrate = static_cast<int32_t>(settings.bitrate);
        // A display without capturer or encoder takes the settings at the next rebuild.
        if (size_t(i) < captures->size()) {
            (*captures)[i]->configVideo(_frameRate);
        }
        if (size_t(i) < encoders->size()) {
            (*encoders)[i]->configVideoSettings(_bitrate, _frameRate);
        }
        settings.applied = 1;
    }
    return true;
}

bool StreamManager::capture_restart(video_params_t* first, int32_t count) {
    // Waits for the current encoders to finish before set_video_params rebuilds through
    // resetEncoder.
    forEachEncoder(&TCEncoder::syncDestroy);
    set_video_params(first, count);
    // Runs on whatever list is current: the rebuilt one, or the old one if set_video_params
    // returned early.
    forEachEncoder(&TCEncoder::createEncoder);
    return true;
}

void StreamManager::resetEncoder() {
    // The refreshed count sizes both rebuilds below, so capturers, encoders and headers line up
    // index for index.
    _displayList.refresh();
    stopCapturers();
    forEachEncoder(&TCEncoder::destroy);
    const uint32_t count = _displayList.displayCount();
    _platform.system_log->log("displayCount = %d", int(count));
    createEncoderWithCount(count);
    createScreenCapturersWithCount(count, _captureCursor, _frameRate);
    // Copied out because dataStart takes a non-const vector.
    std::vector<data_switch_t> switches = *snapshot(_dataStart);
    dataStart(switches);
}

// The count is ignored; one encoder is built per display in the current list.
void StreamManager::createEncoderWithCount(int64_t /*count*/) {
    auto encoders = std::make_shared<encoder_list_t>();
    const std::shared_ptr<const DisplayList::ids_t> displays = _displayList.displays();
    for (Platform::display_id_t display : *displays) {
        // Each encoder is configured at its display's native size with the current bitrate, frame
        // rate and codec choice.
        std::shared_ptr<TCEncoder> encoder = _encoderFactory(encoderRoles(_platform));
        if (!encoder) {
            break;  // the displays from here on have no encoder: their frames are dropped
        }
        encoder->setDelegate(this);
        encoders->push_back(encoder);
        const Platform::extent_t size = GetDisplayNativeResolution(*_platform.display_service, display);
        encoder->configEcoder(static_cast<int32_t>(size.width), static_cast<int32_t>(size.height), _bitrate,
                              _frameRate, false, _h265);
    }
    // Published through replaceEncoders so packets from the old encoders are cut off.
    replaceEncoders(std::move(encoders));
}

void StreamManager::createScreenCapturersWithCount(int64_t count, bool captureCursor, int32_t frameRate) {
    auto captures = std::make_shared<capture_list_t>();
    auto headers = std::make_shared<header_list_t>();
    for (int64_t i = 0; i < count; ++i) {
        auto capturer = std::make_shared<ScreenCaptureManager>(screenCaptureRoles(_platform));
        capturer->setCaptureCursor(captureCursor);
        capturer->setDelegate(this);
        capturer->configVideo(frameRate);
        captures->push_back(capturer);
        // One empty header slot per capturer keeps header index i matched to encoder i; didEncoder
        // never grows this list.
        headers->emplace_back();
    }
    _captures.set(std::move(captures));
    _videoHandersData.set(std::move(headers));
}

void StreamManager::screenCaptureManagerDidOutputSampleBuffer(
    ScreenCaptureManager* capturer, std::shared_ptr<Platform::SampleBuffer> sampleBuffer) {
    // Runs on the capture's thread and may race with teardown, hence the gate.
    CallGate::Pass pass = _gate->enter();
    if (!pass) {
        return;
    }
    std::shared_ptr<const capture_list_t> captures = snapshot(_captures);
    // Frames go to the encoder at the capturer's position; a capturer that is no longer listed
    // gets captures->size() as its index.
    const size_t index = positionOf(*captures, capturer);
    std::shared_ptr<const encoder_list_t> encoders = snapshot(_encoders);
    if (index < encoders->size()) {
        (*encoders)[index]->encode(std::move(sampleBuffer));
    }
}

void StreamManager::didEncoder(TCEncoder* encoder, const uint8_t* data, int32_t size, bool isKeyFrame,
                               bool isVideoHeader) {
    CallGate::Pass pass = _gate->enter();
    if (!pass || data == nullptr || size <= 0) {
        return;
    }
    const std::shared_ptr<CallGate> deliveries = _deliveryGate.get();
    // Entered before the encoder list is read, which lets replaceEncoders wait out deliveries that
    // saw the old list.
    CallGate::Pass delivering = deliveries->enter();
    if (!delivering) {
        return;  // its encoder list is being replaced
    }
    std::shared_ptr<const encoder_list_t> encoders = snapshot(_encoders);
    const size_t index = positionOf(*encoders, encoder);
    // Packets from an encoder that has been replaced are dropped.
    if (index == encoders->size()) {
        return;
    }
    if (isVideoHeader) {
        const bool changed = _videoHandersData.update(
            [&](const std::shared_ptr<const header_list_t>& current) -> std::shared_ptr<const header_list_t> {
                // No new list when the slot is empty, the index has no header slot, or the bytes
                // equal the stored header, so a repeated header sends no update.
                if (!current || index >= current->size() ||
                    ((*current)[index].size() == size_t(size) &&
                     std::equal(data, data + size, (*current)[index].begin()))) {
                    return nullptr;
                }
                // Copies the whole list and changes one slot, keeping SharedSlot's rule that lists
                // are never changed in place.
                auto next = std::make_shared<header_list_t>(*current);
                (*next)[index].assign(data, data + size);
                return next;
            });
        if (changed) {
            _avManager->send_video_header_update();
        }
    }
    // Every packet, headers included, goes out as stream index = encoder position.
    _avManager->send_video_data(data, static_cast<unsigned int>(size), 0, static_cast<unsigned int>(index),
                                isKeyFrame);
    _videoDump.append(data, size_t(size));
}

void StreamManager::_refreshScreen(Platform::display_id_t displayID) {
    _refreshScreenCount = 0;
    // The tick captures this holder rather than the timer itself, so it can reach its own timer
    // without a reference cycle.
    auto self = std::make_shared<TickingTimer>();
    std::shared_ptr<Platform::Timer> timer =
        scheduleOnMainLoop(REFRESH_INTERVAL, true, [this, self, displayID] {
            if (std::shared_ptr<Platform::Timer> ticking = self->get()) {
                refreshScreenTimerFired(*ticking, displayID);
            }
        });
    self->set(timer);
    // Published so the destructor can cancel a run still in progress.
    _refreshScreenTimer.set(timer);
}

void StreamManager::refreshScreenTimerFired(Platform::Timer& timer, Platform::display_id_t displayID) {
    refreshScreen(displayID);
    // The eleventh tick cancels its own timer and clears the slot, ending the run.
    if (++_refreshScreenCount >= REFRESH_TICKS) {
        timer.cancel();
        _refreshScreenCount = 0;
        _refreshScreenTimer.set(nullptr);
    }
}

void StreamManager::refreshScreen(Platform::display_id_t /*displayID*/) {}

void StreamManager::audioCaptureManagerAudioData(AudioCaptureManager* /*manager*/,
                                                 const std::vector<uint8_t>& audioData) {
    CallGate::Pass pass = _gate->enter();
    if (!pass) {
        return;
    }
    // No encoder before the first data start, so sound that arrives earlier is dropped.
    if (std::shared_ptr<AudioEncoder> encoder = _audioEncoder.get()) {
        encoder->encode(audioData);
    }
}

void StreamManager::audioEncoderDidEncoder(AudioEncoder* /*encoder*/, const uint8_t* data, int32_t len) {
    CallGate::Pass pass = _gate->enter();
    if (pass && data != nullptr && len > 0) {
        // Audio is always sent on stream 0.
        _avManager->send_audio_data(data, static_cast<unsigned int>(len), 0, 0);
    }
}

// ---- displays ----------------------------------------------------------------------------------

bool StreamManager::query_devices(query_devices_t* devices) {
    const auto count = [this, devices] {
        if (_displayList.refresh()) {
            // Reported as at least 1 even with no displays; left untouched when the refresh fails.
            devices->monitor_count = std::max<uint32_t>(_displayList.displayCount(), 1);
        }
    };
    count();
    // With no displays, the display is woken once and counted again in the same call.
    if (_displayList.displayCount() == 0) {
        wakeUpDisplay();
        count();
    }
    STREAM_LOG(DBG_LEVEL, QUERY_DEVICES, "query devices monitor count = %d",
               int(_displayList.displayCount()));
    return true;
}

bool StreamManager::query_resolutions(std::vector<resolution_t>& reply, size_t /*count*/) {
    std::shared_ptr<const DisplayList::ids_t> displays = _displayList.displays();
    for (size_t i = 0; i < displays->size(); ++i) {
        const Platform::extent_t size = _platform.display_service->physical_size((*displays)[i]);
        reply.push_back(resolution_t{static_cast<uint32_t>(i), static_cast<uint32_t>(size.width),
                                     static_cast<uint32_t>(size.height)});
    }
    return true;
}

void StreamManager::wakeUpDisplay() {
    // Serialises wakes from query_devices and from the wake queue.
    Pivrel::MutexLock lock(_wakeUpDisplayMutex);
    _platform.display_service->wake();
}

void StreamManager::send_query_devices_update() { _avManager->send_query_devices_update(); }

void StreamManager::send_video_params_update() { _avManager->send_video_params_update(); }

// ---- input ---------------------------------------------------------------------------------------

bool StreamManager::recv_control_data(const unsigned char* data, int32_t length) {
    // Non-positive lengths are refused before the event manager sees them.
    if (length <= 0) {
        return false;
    }
    Platform::DisplayService& displays = *_platform.display_service;
    // exchange(true) lets only the first event that finds the display asleep queue a wake; the
    // flag clears after the wake, so later events can queue another.
    if (displays.is_asleep(displays.main_display()) && !_wakingUpDisplay.exchange(true)) {
        _wakeUpDisplayQueue->post([this] {
            wakeUpDisplay();
            _wakingUpDisplay = false;
        });
    }
    // The event is posted whether or not a wake is pending.
    return _controlEventManager->postRecord(data, static_cast<size_t>(length));
}

// Out-of-range indices fail instead of reading past the list.
bool StreamManager::displayAt(uint32_t index, Platform::display_id_t& display) const {
    std::shared_ptr<const DisplayList::ids_t> displays = _displayList.displays();
    if (index >= displays->size()) {
        return false;
    }
    display = (*displays)[index];
    return true;
}

// ---- cursor image -------------------------------------------------------------------------------

namespace {

// A size or position in points as the cursor record carries it: truncated,
// never below 0.
uint32_t truncatedPoints(double points) {
    // Values below 1, negatives and NaN give 0, 2.9 gives 2, and values past UINT32_MAX clamp to
    // it.
    return points >= 1 ? static_cast<uint32_t>(std::min<double>(points, UINT32_MAX)) : 0;
}

}  // namespace

std::vector<unsigned char> StreamManager::convertPNGFromImage(const Platform::cursor_image_t* image) {
    bitmap_image_rep_t bitmap;
    // No image, or one that cannot be turned into a bitmap, gives an empty PNG.
    if (image == nullptr || !bitmapImageRepresentation(*image, bitmap)) {
        return {};
    }
    return pngRepresentation(bitmap);
}

void StreamManager::sendCursorData() {
    // A data start may still be running while this object goes away.
    CallGate::Pass pass = _gate->enter();
    std::shared_ptr<const MouseCursorInfo> info = _cursorInfo.get();
    // Nothing is sent before captureStart or after captureStop, when the snapshot is null.
    if (pass && info) {
        const std::vector<unsigned char>& png = info->cursorRGBData();
        _avManager->send_cursor_data(info->cursor_data(), png.data(), static_cast<unsigned int>(png.size()));
    }
}

void StreamManager::_listenMouse() {
    std::shared_ptr<CallGate> gate = _gate;
    // The main-loop tick only queues the poll; the cursor capture and PNG encoding run on the
    // background serial queue.
    _listenMouseQueue->post([this, gate] {
        if (CallGate::Pass pass = gate->enter()) {
            listenMouse();
        }
    });
}

void StreamManager::listenMouse() {
    const Platform::cursor_t cursor = _platform.cursor_source->current_cursor();
    auto next = std::make_shared<MouseCursorInfo>();
    next->setCursorRGBData(convertPNGFromImage(cursor.image.get()));
    png_cursor_data_t record;
    std::memset(&record, 0, sizeof(record));
    record.x_hotspot = truncatedPoints(cursor.hot_spot.x);
    record.y_hotspot = truncatedPoints(cursor.hot_spot.y);
    record.width = cursor.image ? truncatedPoints(cursor.image->size.width) : 0;
    record.height = cursor.image ? truncatedPoints(cursor.image->size.height) : 0;
    // data_size is the PNG length, which is 0 when there was no image.
    record.data_size = static_cast<uint32_t>(next->cursorRGBData().size());
    record.state = 1;
    next->setCursor_data(record);
    // Compared and replaced in one step. Without a snapshot capture has
    // stopped while this poll waited: nothing is kept or sent.
    const bool changed = _cursorInfo.update([&next](const std::shared_ptr<const MouseCursorInfo>& current)
                                                -> std::shared_ptr<const MouseCursorInfo> {
        // Only a changed image replaces a snapshot already sent with state 1; the empty snapshot
        // from captureStart is replaced on the first poll unless its state is already 1.
        if (!current || (current->cursor_data().state == 1 && current->hasSameImage(*next))) {
            return nullptr;
        }
        return next;
    });
    if (changed) {
        sendCursorData();
    }
}
