#ifndef TAVCAPTURE_TAVCAPTURE_SCREENCAPTUREMANAGER_H
#define TAVCAPTURE_TAVCAPTURE_SCREENCAPTUREMANAGER_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "TavCapture/ScreenCaptureManagerStreamOutput.h"
#include "platform/display_service.h"
#include "platform/main_loop.h"
#include "platform/process_control.h"
#include "platform/screen_stream.h"
#include "platform/system_log.h"
#include "thread/mutex.h"

// Captures one display and hands every frame, as a sample buffer in the 420v
// format at the display's native pixel size, to its delegate on the
// capture's own thread. Made with std::make_shared (a start that waits for
// the screen content holds it weakly); destroying it stops the capture.
class ScreenCaptureManager : public Platform::ScreenStreamOutputBase,
                             public std::enable_shared_from_this<ScreenCaptureManager> {
public:
    // How long a start waits for the screen content before the process ends.
    static const std::chrono::milliseconds CONTENT_TIMEOUT;
    static const uint32_t QUEUE_DEPTH = 8;

    // The platform roles a capturer uses.
    struct Roles {
        std::shared_ptr<Platform::ScreenStreamService> screen_stream;
        std::shared_ptr<Platform::DisplayService> display_service;
        // Where each stream is started.
        std::shared_ptr<Platform::MainLoop> main_loop;
        // Ends the process when the screen content never comes.
        std::shared_ptr<Platform::ProcessControl> process_control;
        std::shared_ptr<Platform::SystemLog> system_log;
    };

    explicit ScreenCaptureManager(Roles roles);
    ~ScreenCaptureManager() override;
    ScreenCaptureManager(const ScreenCaptureManager&) = delete;
    ScreenCaptureManager& operator=(const ScreenCaptureManager&) = delete;

    void setCaptureCursor(bool captureCursor) { _captureCursor = captureCursor; }
    bool captureCursor() const { return _captureCursor; }
    // Not owned; it must outlive the capture or be cleared first.
    void setDelegate(ScreenCaptureManagerStreamOutput* delegate) { _delegate = delegate; }
    ScreenCaptureManagerStreamOutput* delegate() const { return _delegate; }

    // Frames per second; a running capture takes it at once.
    void configVideo(int32_t fps);
    void configVideo(int32_t fps, bool useYuv444);
    // Starts capturing that display; nothing while this capturer runs. The
    // first start, and the first after resetCaprture, fetches the screen
    // content and waits up to CONTENT_TIMEOUT for it; without an answer the
    // process ends with status 0 through exit.
    void startCaptureWithDisplayID(Platform::display_id_t displayID);
    void stopCapture();
    bool running() const;
    // Forgets the screen content shared by all capturers, so the next start
    // fetches it again.
    static void resetCaprture();
    // The display's pixels per point; 1.0 for a display not known.
    double getBackingScaleFactor(Platform::display_id_t displayID) const;

    void stream_did_output_sample(Platform::ScreenStream& stream,
                                  std::shared_ptr<Platform::SampleBuffer> sample,
                                  Platform::stream_output_type_t type) override;
    void stream_did_stop_with_error(Platform::ScreenStream& stream, const std::string& error) override;

private:
    // Builds and starts the stream from the cached content.
    void startSteam(Platform::display_id_t displayID);

    const Roles _roles;
    std::atomic<int32_t> _fps;
    // Guards _stream and _config; nothing is called while it is held.
    mutable Pivrel::Mutex _mutex;
    std::shared_ptr<Platform::ScreenStream> _stream GUARDED_BY(_mutex);
    // The configuration of the last stream started, kept after a stop.
    std::shared_ptr<const Platform::stream_configuration_t> _config GUARDED_BY(_mutex);
    std::atomic<bool> _captureCursor;
    std::atomic<ScreenCaptureManagerStreamOutput*> _delegate;
};

#endif
