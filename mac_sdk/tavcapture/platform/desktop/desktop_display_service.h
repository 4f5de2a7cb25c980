#ifndef TAVCAPTURE_PLATFORM_DESKTOP_DESKTOP_DISPLAY_SERVICE_H
#define TAVCAPTURE_PLATFORM_DESKTOP_DESKTOP_DISPLAY_SERVICE_H

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop/wake_pipe.h"
#include "platform/desktop/x_connection.h"
#include "platform/display_service.h"
#include "platform/src/reconfiguration_callbacks.h"
#include "thread/mutex.h"

namespace Platform {

// One display of an X server: an XRandR output driven by a CRTC, or the
// root window when the server has none.
struct x_output_t {
    display_id_t id;
    rect_t bounds;
    extent_t millimetres;
    uint32_t mode;
    std::vector<display_mode_t> modes;
};

// The displays of an X server, main display first, and whether its screen
// is asleep (DPMS).
struct x_layout_t {
    std::vector<x_output_t> outputs;
    bool asleep = false;
};

// Reads the displays; false when the server cannot be asked.
bool read_x_layout(XConnection& connection, x_layout_t& layout);

// The displays of the X server, read afresh at every call. Every pixel is
// one point (density 1). A watcher thread turns the server's change events
// into reconfiguration notices.
class DesktopDisplayService : public DisplayService {
public:
    // Null with the reason when the server cannot be reached.
    static std::shared_ptr<DesktopDisplayService> create(const std::string& x_display, std::string& error);
    ~DesktopDisplayService() override;
    DesktopDisplayService(const DesktopDisplayService&) = delete;
    DesktopDisplayService& operator=(const DesktopDisplayService&) = delete;

    bool active_displays(uint32_t max, std::vector<display_id_t>& ids) override;
    display_id_t main_display() override;
    rect_t bounds(display_id_t display) override;
    extent_t physical_size(display_id_t display) override;
    bool current_mode_number(display_id_t display, uint32_t& number) override;
    uint32_t mode_count(display_id_t display) override;
    bool mode_at(display_id_t display, uint32_t index, display_mode_t& mode) override;
    bool is_asleep(display_id_t display) override;
    void wake() override;
    bool add_reconfiguration_callback(display_reconfiguration_callback_t callback, void* user) override;
    bool remove_reconfiguration_callback(display_reconfiguration_callback_t callback, void* user) override;

private:
    DesktopDisplayService(std::unique_ptr<XConnection> queries, std::unique_ptr<XConnection> events);
    // The display as the server reports it now; false when it is not there.
    bool find(display_id_t display, x_output_t& output, bool* asleep = nullptr);
    void watch();

    // Guards queries_; held for the requests of one call only.
    Pivrel::Mutex mutex_;
    const std::unique_ptr<XConnection> queries_ PT_GUARDED_BY(mutex_);
    // Used by the watcher thread only, once it runs; so is known_.
    const std::unique_ptr<XConnection> events_;
    // The layout last told; changes are told against it.
    x_layout_t known_;
    // Where XRandR's events start; the watcher runs only when there is XRandR.
    int randr_event_base_;
    ReconfigurationCallbacks callbacks_;
    // The watcher waits on the events connection and on this pipe, written to stop it.
    WakePipe wake_pipe_;
    std::thread watcher_;
};

}  // namespace Platform

#endif
