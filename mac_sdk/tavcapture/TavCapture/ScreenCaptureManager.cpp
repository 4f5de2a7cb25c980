/*
 * Starts one display's screen stream from a screen-content listing cached for the whole process,
 * fetching that listing first when none is held and blocking the caller up to CONTENT_TIMEOUT for
 * the answer. The answer's callback caches the listing and calls startSteam, which finds the
 * display, builds a configuration at its native size and starts the stream on the main loop.
 * _mutex guards only the stream and configuration handles; every stream call is made outside it on
 * a copied handle. configVideo pushes an edited configuration to a running stream, and frames
 * reach the delegate only for screen output.
 */
#include "TavCapture/ScreenCaptureManager.h"

#include <condition_variable>
#include <utility>

#include "TavCapture/DisplayMode.h"
#include "TavCapture/SharedSlot.h"
#include "log/log.h"
#include "thread/mutex.h"

// Files each run-log entry under this component and the place the macro is used.
#define CAPTURE_LOG(level, function, ...) \
    pivrel_run_log(level, "ScreenCaptureManager", function, __LINE__, __VA_ARGS__)

namespace {

const char* const START = "-[ScreenCaptureManager startCaptureWithDisplayID:]";
const char* const START_ANSWER = "-[ScreenCaptureManager startCaptureWithDisplayID:]_block_invoke";
const char* const START_STREAM = "-[ScreenCaptureManager startSteam:]";
const char* const STREAM_STARTED = "-[ScreenCaptureManager startSteam:]_block_invoke";
const char* const STOPPED_WITH_ERROR = "-[ScreenCaptureManager stream:didStopWithError:]";

// The screen content last fetched, shared by every capturer.
SharedSlot<const Platform::shareable_content_t> g_shareableContent;

// An empty error string prints as "(null)" rather than a blank.
const char* described(const std::string& error) { return error.empty() ? "(null)" : error.c_str(); }

// Signalled once by the content query's answer.
class Answer {
public:
    // The flag is set under the lock before notifying, so a waiter that checks afterwards still
    // sees it.
    void signal() {
        Pivrel::MutexLock lock(mutex_);
        answered_ = true;
        changed_.notify_all();
    }
    // The predicate form ignores spurious wakeups and returns at once if the answer came first;
    // false only on a timeout with no answer.
    bool wait_for(std::chrono::milliseconds timeout) {
        Pivrel::UniqueLock lock(mutex_);
        return changed_.wait_for(lock.native(), timeout, [this]() REQUIRES(mutex_) { return answered_; });
    }

private:
    Pivrel::Mutex mutex_;
    std::condition_variable changed_;
    bool answered_ GUARDED_BY(mutex_) = false;
};

}  // namespace

const std::chrono::milliseconds ScreenCaptureManager::CONTENT_TIMEOUT(3000);

ScreenCaptureManager::ScreenCaptureManager(Roles roles)
    : _roles(std::move(roles)), _fps(0), _captureCursor(false), _delegate(nullptr) {}

ScreenCaptureManager::~ScreenCaptureManager() { stopCapture(); }

void ScreenCaptureManager::configVideo(int32_t fps) {
    // Stored even with no configuration yet, so the next startSteam uses it.
    _fps = fps;
    std::shared_ptr<Platform::ScreenStream> stream;
    std::shared_ptr<Platform::stream_configuration_t> config;
    {
        Pivrel::MutexLock lock(_mutex);
        if (!_config) {
            return;
        }
        // The stored configuration is const and may be held elsewhere, so an edited copy replaces
        // it; fps 30 makes the minimum interval 1/30 second.
        config = std::make_shared<Platform::stream_configuration_t>(*_config);
        config->minimum_frame_interval = Platform::media_time_t::make(1, fps);
        _config = config;
        stream = _stream;
    }
    if (stream) {
        // Called outside the lock; the update's outcome is ignored.
        stream->update_configuration(*config, [](const std::string&) {});
    }
}

// The 4:4:4 flag has no effect: capture always asks for 420v.
void ScreenCaptureManager::configVideo(int32_t fps, bool /*useYuv444*/) { configVideo(fps); }

bool ScreenCaptureManager::running() const {
    Pivrel::MutexLock lock(_mutex);
    return _stream != nullptr;
}

void ScreenCaptureManager::startCaptureWithDisplayID(Platform::display_id_t displayID) {
    // This check and the stream assignment in startSteam are separate lock holds, so two
    // concurrent starts may both proceed; startSteam keeps only the first stream.
    if (running()) {
        return;
    }
    if (g_shareableContent.get()) {
        // Cached content: the stream is built at once on the caller's thread.
        startSteam(displayID);
        return;
    }
    CAPTURE_LOG(DBG_LEVEL, START, "Begin [SCShareableContent getShareableContentExcludingDesktopWindows]");
    // Shared so the callback can still signal it after this call has timed out and returned.
    auto answer = std::make_shared<Answer>();
    // Weak so a late answer does not keep a destroyed capturer alive; shared_from_this needs the
    // capturer owned by a shared_ptr.
    std::weak_ptr<ScreenCaptureManager> weak = shared_from_this();
    std::shared_ptr<Platform::SystemLog> log = _roles.system_log;
    _roles.screen_stream->get_shareable_content(
        [weak, answer, log, displayID](std::shared_ptr<const Platform::shareable_content_t> content,
                                       const std::string& error) {
            log->log("getShareableContentExcludingDesktopWindows error = %s", described(error));
            CAPTURE_LOG(DBG_LEVEL, START_ANSWER,
                        "End [SCShareableContent getShareableContentExcludingDesktopWindows]");
            // Cached before starting, since startSteam reads from the cache; a null answer caches
            // nothing and startSteam returns.
            g_shareableContent.set(std::move(content));
            if (std::shared_ptr<ScreenCaptureManager> self = weak.lock()) {
                self->startSteam(displayID);
            }
            // Signalled after startSteam, so the caller's wait also covers building the stream.
            answer->signal();
        });
    if (!answer->wait_for(CONTENT_TIMEOUT)) {
        CAPTURE_LOG(DBG_LEVEL, START,
                    "[SCShareableContent getShareableContentExcludingDesktopWindows] timeout");
        // 3000 ms without an answer ends the whole process with status 0.
        _roles.process_control->terminate(0, true);
    }
}

void ScreenCaptureManager::startSteam(Platform::display_id_t displayID) {
    // Holding this pointer keeps the listing alive even if resetCaprture clears the slot
    // meanwhile.
    std::shared_ptr<const Platform::shareable_content_t> content = g_shareableContent.get();
    if (!content) {
        return;
    }
    _roles.system_log->log("g_shareableContent displays count %lu", (unsigned long)content->displays.size());
    const Platform::shareable_display_t* display = nullptr;
    for (const Platform::shareable_display_t& candidate : content->displays) {
        if (candidate.display_id == displayID) {
            display = &candidate;
            break;
        }
    }
    // An id not in the listing builds no stream and logs nothing further.
    if (display == nullptr) {
        return;
    }
    const Platform::extent_t native = GetDisplayNativeResolution(*_roles.display_service, displayID);
    auto config = std::make_shared<Platform::stream_configuration_t>();
    config->width = static_cast<uint32_t>(native.width);
    config->height = static_cast<uint32_t>(native.height);
    config->shows_cursor = _captureCursor;
    config->pixel_format = Platform::PIXEL_FORMAT_420V;
    config->color_space = Platform::color_standard_t::itu_r_709_2;
    config->color_matrix = Platform::color_standard_t::itu_r_709_2;
    config->minimum_frame_interval = Platform::media_time_t::make(1, _fps);
    config->queue_depth = QUEUE_DEPTH;
    config->captures_audio = false;
    // Dropped after the lock when another start got there first.
    std::shared_ptr<Platform::ScreenStream> stream =
        _roles.screen_stream->create_stream(*display, *config, this);
    if (!stream) {
        return;
    }
    // Only screen output is registered; stream_did_output_sample still filters by type.
    stream->add_output(Platform::stream_output_type_t::screen);
    {
        Pivrel::MutexLock lock(_mutex);
        // Recorded even when another start's stream wins, so it describes the last stream built,
        // not necessarily the running one.
        _config = config;
        if (_stream) {
            // Losing the race: the local stream is released on return without being started.
            return;
        }
        _stream = stream;
    }
    CAPTURE_LOG(DBG_LEVEL, START_STREAM, "Begin startCaptureWithCompletionHandler");
    // Weak: if stopCapture releases the stream before the main loop runs this, the start is
    // skipped.
    std::weak_ptr<Platform::ScreenStream> starting = stream;
    std::shared_ptr<Platform::SystemLog> log = _roles.system_log;
    _roles.main_loop->post([starting, log] {
        if (std::shared_ptr<Platform::ScreenStream> held = starting.lock()) {
            held->start([log](const std::string& error) {
                CAPTURE_LOG(DBG_LEVEL, STREAM_STARTED, "End startCaptureWithCompletionHandler");
                log->log("startCaptureWithCompletionHandler error = %s", described(error));
            });
        }
    });
}

void ScreenCaptureManager::stopCapture() {
    std::shared_ptr<Platform::ScreenStream> stream;
    {
        Pivrel::MutexLock lock(_mutex);
        // Swapped out under the lock so stop runs unlocked and a second stopCapture finds nothing
        // to stop.
        stream.swap(_stream);
    }
    if (stream) {
        std::shared_ptr<Platform::SystemLog> log = _roles.system_log;
        stream->stop([log](const std::string&) { log->log("stream stopCapture"); });
    }
}

// Clears only the cache; running streams are not touched.
void ScreenCaptureManager::resetCaprture() { g_shareableContent.set(nullptr); }

double ScreenCaptureManager::getBackingScaleFactor(Platform::display_id_t displayID) const {
    uint32_t number = 0;
    // A display with no current mode number counts as unknown and gives 1.0; the number itself is
    // not used.
    if (!_roles.display_service->current_mode_number(displayID, number)) {
        return 1.0;
    }
    return currentDisplayMode(*_roles.display_service, displayID).density;
}

void ScreenCaptureManager::stream_did_output_sample(Platform::ScreenStream& /*stream*/,
                                                    std::shared_ptr<Platform::SampleBuffer> sample,
                                                    Platform::stream_output_type_t type) {
    // Read once, so the delegate tested is the one called even if it is cleared meanwhile.
    ScreenCaptureManagerStreamOutput* delegate = _delegate;
    if (type == Platform::stream_output_type_t::screen && delegate != nullptr) {
        delegate->screenCaptureManagerDidOutputSampleBuffer(this, std::move(sample));
    }
}

void ScreenCaptureManager::stream_did_stop_with_error(Platform::ScreenStream& /*stream*/,
                                                      const std::string& error) {
    // Only logged: _stream stays set, so running() reports true and further starts do nothing
    // until stopCapture.
    CAPTURE_LOG(ERR_LEVEL, STOPPED_WITH_ERROR, "didStopWithError %s", error.c_str());
}
