#ifndef TAVCAPTURE_TAVCAPTURE_STREAMMANAGER_H
#define TAVCAPTURE_TAVCAPTURE_STREAMMANAGER_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TavCapture/AudioCaptureDelegate.h"
#include "TavCapture/AudioEncoderDelegate.h"
#include "TavCapture/CallGate.h"
#include "TavCapture/ClipboardSync.h"
#include "TavCapture/DisplayMode.h"
#include "TavCapture/EncoderDelegate.h"
#include "TavCapture/EncoderFactory.h"
#include "TavCapture/ScreenCaptureManagerStreamOutput.h"
#include "TavCapture/SharedSlot.h"
#include "TavCapture/VideoDump.h"
#include "platform/platform.h"
#include "webnet_manager.h"
#include "thread/mutex.h"

class AVManager;
class AudioCaptureManager;
class AudioEncoder;
class ControlEventManager;
class MouseCursorInfo;
class ScreenCaptureManager;
class TCEncoder;

// The one object that owns everything the capture host does on the machine:
// it starts the session manager and answers it through AVManager's
// callbacks. From the session manager's start on, its threads call in while
// start-up is still finishing and later from several threads at once; the
// fields say how each is shared. No lock of its own is held while it calls
// the session manager or waits for a capturer or an encoder.
class StreamManager : public Platform::ApplicationDelegateBase,
                      public ScreenCaptureManagerStreamOutput,
                      public EncoderDelegate,
                      public AudioCaptureDelegate,
                      public AudioEncoderDelegate {
public:
    using byte_block_t = std::vector<unsigned char>;
    using header_list_t = std::vector<byte_block_t>;
    using switch_list_t = std::vector<data_switch_t>;
    using capture_list_t = std::vector<std::shared_ptr<ScreenCaptureManager>>;
    using encoder_list_t = std::vector<std::shared_ptr<TCEncoder>>;

    // What differs between the two capture instances (instance type 0 and 1).
    struct instance_t {
        const char* logFolder;
        const char* iniKey;
        webnet_params_t::raw_tcp_type_t mode;
    };
    static const instance_t& instance(uint64_t streamType);

    explicit StreamManager(Platform::Roles& platform);
    // Never runs in the process (the StreamManager lives until it ends):
    // waits for its deliveries and main-loop work in progress, stops the
    // session manager, capture and encoders, and lets go of the platform.
    ~StreamManager() override;
    StreamManager(const StreamManager&) = delete;
    StreamManager& operator=(const StreamManager&) = delete;

    // The whole start-up, on the main thread.
    void initWith(uint64_t streamType);
    void initLog();
    void initProtocol();
    void applicationWillTerminate() override;
    // The video encoders are made with this; set before initWith.
    void setEncoderFactory(video_encoder_factory_t factory) { _encoderFactory = std::move(factory); }

    // Reached through AVManager's callbacks.
    bool captureStart();
    bool captureStop();
    bool dataStart(std::vector<data_switch_t>& switches);
    bool data_stop(data_switch_t* first, int32_t count);
    bool query_devices(query_devices_t* devices);
    bool query_resolutions(std::vector<resolution_t>& reply, size_t count);
    bool set_video_params(video_params_t* first, int32_t count);
    bool get_video_params(std::vector<video_params_t>& params);
    // Wakes a sleeping main display in the background, then posts the
    // input record; false for an empty or malformed record.
    bool recv_control_data(const unsigned char* data, int32_t length);
    bool recv_clipboard_data(const unsigned char* data, int32_t length) {
        return _clipboardSync.receive(data, length);
    }
    bool set_video_settings(video_settings_t* first, int32_t count);
    bool capture_restart(video_params_t* first, int32_t count);

    // Rebuilds every display's encoder and capturer for the displays as they
    // are now, then replays the last data start.
    void resetEncoder();
    void createScreenCapturersWithCount(int64_t count, bool captureCursor, int32_t frameRate);
    void createEncoderWithCount(int64_t count);
    // Declares the user active, which wakes sleeping displays; returns when
    // done. One wake runs at a time; a second caller waits for the first.
    void wakeUpDisplay();
    void send_query_devices_update();
    void send_video_params_update();
    // Sends the last cursor snapshot, when there is one.
    void sendCursorData();
    // Queues one cursor poll on the cursor queue.
    void _listenMouse();
    // The cursor poll: a new snapshot is kept and sent when its PNG differs
    // from the last one sent, or when none was sent yet.
    void listenMouse();
    // The image drawn at one pixel per point as PNG file bytes; empty when
    // there is no image or a side is below one point.
    static std::vector<unsigned char> convertPNGFromImage(const Platform::cursor_image_t* image);
    // The clipboard poll: a new text on the pasteboard goes to the controllers.
    void listenClipboardData() { _clipboardSync.poll(); }

    // Work for the main loop that runs only while this object lives.
    bool runOnMainLoop(Platform::MainLoop::work_t work);
    std::shared_ptr<Platform::Timer> scheduleOnMainLoop(Platform::MainLoop::duration_t interval, bool repeats,
                                                        Platform::MainLoop::work_t work);

    // Frames of the capturers and output of the encoders.
    void screenCaptureManagerDidOutputSampleBuffer(
        ScreenCaptureManager* capturer, std::shared_ptr<Platform::SampleBuffer> sampleBuffer) override;
    void didEncoder(TCEncoder* encoder, const uint8_t* data, int32_t size, bool isKeyFrame,
                    bool isVideoHeader) override;

    // The captured system sound and its packets.
    void audioCaptureManagerAudioData(AudioCaptureManager* manager,
                                      const std::vector<uint8_t>& audioData) override;
    void audioEncoderDidEncoder(AudioEncoder* encoder, const uint8_t* data, int32_t len) override;

    Platform::Roles& platform() const { return _platform; }
    uint64_t streamType() const { return _streamType; }
    AVManager* avManager() const { return _avManager.get(); }
    ControlEventManager* controlEventManager() const { return _controlEventManager.get(); }
    const std::string& tavrineConfig() const { return _tavrineConfig; }
    const std::string& logPath() const { return _logPath; }
    const std::string& tavrineCaptureConfigFile() const { return _tavrineCaptureConfigFile; }
    std::shared_ptr<const header_list_t> videoHandersData() const { return _videoHandersData.get(); }
    const DisplayList& displayList() const { return _displayList; }
    std::shared_ptr<const capture_list_t> captures() const { return _captures.get(); }
    std::shared_ptr<const encoder_list_t> encoders() const { return _encoders.get(); }
    std::shared_ptr<const switch_list_t> dataStartSwitches() const { return _dataStart.get(); }
    int32_t bitrate() const { return _bitrate; }
    int32_t frameRate() const { return _frameRate; }
    bool isCaptureCursor() const { return _captureCursor; }
    bool isH265() const { return _h265; }
    std::shared_ptr<const MouseCursorInfo> cursorInfo() const { return _cursorInfo.get(); }
    Platform::SerialQueue* listenMouseQueue() const { return _listenMouseQueue.get(); }
    int64_t clipboardDataCount() { return _clipboardSync.changeCount(); }
    AudioCaptureManager* audioCaptureManager() const { return _audioCapture.get(); }
    std::shared_ptr<AudioEncoder> audioEncoder() const { return _audioEncoder.get(); }

    // The leading decimal integer of the text: blanks skipped, an optional
    // sign, digits up to the first other character, clamped to 32 bits; 0
    // when there are none.
    static int32_t intValue(const std::string& text);
    // The raw-TCP port of the INI file's "raw_tcp" section under `key`; 0
    // when the file, the section or the key is missing.
    static int32_t rawTcpPort(const std::string& iniPath, const std::string& key);

private:
    // Steps 4 to 6 of the start-up: the configuration folder and the paths in it.
    void buildPaths();
    // The display at a position of the display list as last refreshed;
    // false when there is none.
    bool displayAt(uint32_t index, Platform::display_id_t& display) const;
    // A display list for the video parameters: refreshed when empty; false,
    // logged, when it cannot be read.
    bool displaysForVideoParams();
    // The display's native pixel size and its origin in global coordinates.
    void describeDisplay(Platform::display_id_t display, video_params_t& params) const;
    // The 1/30-second timer that ticks for a display just started.
    void _refreshScreen(Platform::display_id_t displayID);
    void refreshScreenTimerFired(Platform::Timer& timer, Platform::display_id_t displayID);
    void refreshScreen(Platform::display_id_t displayID);
    void stopCapturers();
    void forEachEncoder(void (TCEncoder::*operation)());
    // Replaces the encoder list and returns once no delivery that may have
    // read the list it replaces is still sending: nothing of a replaced
    // encoder follows. Not to be called from a delivery.
    void replaceEncoders(std::shared_ptr<const encoder_list_t> encoders);
    // Records the system sound once the user allows it, asking when undecided.
    void startRecordingWhenAuthorized();
    // Replaces a timer, cancelling the one it replaces.
    static void replaceTimer(SharedSlot<Platform::Timer>& slot, std::shared_ptr<Platform::Timer> timer);

    // Set before the session manager starts, then only read.
    Platform::Roles& _platform;
    video_encoder_factory_t _encoderFactory;
    // Deliveries of capturers and encoders and main-loop work pass through
    // it; the destructor closes it.
    const std::shared_ptr<CallGate> _gate;
    DisplayList _displayList;
    uint64_t _streamType;
    // The data switches of the last data start; empty at start and after a capture stop.
    SharedSlot<const switch_list_t> _dataStart;
    // The video settings of every display.
    std::atomic<int32_t> _bitrate;
    std::atomic<int32_t> _frameRate;
    std::atomic<bool> _captureCursor;
    std::atomic<bool> _h265;
    // Per display, index = display index; replaced whole by the rebuilds.
    SharedSlot<const capture_list_t> _captures;
    SharedSlot<const encoder_list_t> _encoders;
    // An encoder's delivery passes through the gate of the moment before it
    // reads the encoder list; replacing the list closes that gate.
    SharedSlot<CallGate> _deliveryGate;
    // Created by initProtocol, before the session manager runs.
    std::unique_ptr<AVManager> _avManager;
    // The last cursor image sent, replaced whole.
    SharedSlot<const MouseCursorInfo> _cursorInfo;
    std::unique_ptr<ControlEventManager> _controlEventManager;
    // Set while a wake started by input is queued or running, so input
    // starts at most one at a time.
    std::atomic<bool> _wakingUpDisplay;
    // Held while a wake runs; only the display service's wake is called under it.
    Pivrel::Mutex _wakeUpDisplayMutex;
    std::unique_ptr<Platform::SerialQueue> _wakeUpDisplayQueue;
    // The cursor poll's queue: one item at a time, in the background.
    std::unique_ptr<Platform::SerialQueue> _listenMouseQueue;
    SharedSlot<Platform::Timer> _listenMouseTimer;
    SharedSlot<Platform::Timer> _listenClipboardDataTimer;
    // Built once before the session manager starts; empty without a configuration folder.
    std::string _tavrineConfig;
    std::string _logPath;
    std::string _tavrineCaptureConfigFile;
    // Where capture stop writes the video dump; empty without a configuration folder.
    std::string _videoDumpFile;
    ClipboardSync _clipboardSync;
    // Created at the first data start, before any recording, then kept.
    SharedSlot<AudioEncoder> _audioEncoder;
    // Lives as long as this object; its I/O cycles deliver through the gate.
    std::unique_ptr<AudioCaptureManager> _audioCapture;
    std::atomic<int64_t> _refreshScreenCount;
    SharedSlot<Platform::Timer> _refreshScreenTimer;
    // Per display, the last video header sent; replaced whole.
    SharedSlot<const header_list_t> _videoHandersData;
    // Encoder outputs append to it; capture stop writes it out.
    VideoDump _videoDump;
};

#endif
