/*
 * Drives the two backends behind one BackendDriver interface for the contract suites. start picks
 * a driver by backend name. The simulated driver builds simulated roles and acts through their
 * simulation objects. The desktop driver starts a private X server, and a sound server when asked,
 * builds desktop roles on them and acts through separate X clients: its own connection for Xrandr
 * modes, an Owner for the clipboard, an InputWindow for the cursor and a Backdrop for screen
 * changes. When roles could not be made, start returns null.
 */
#include "platform/testing/backend_driver.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include "platform/simulation.h"
#include "platform/testing/clipboard_clients.h"
#include "platform/testing/desktop_peers.h"
#include "platform/testing/input_window.h"
#include "test_support/private_pulse_server.h"
#include "test_support/private_x_server.h"
#include "test_support/wait_limits.h"

namespace {

// Records a non-fatal test failure with the factory's error and still returns the result, so the
// driver's roles_ check decides.
std::unique_ptr<Platform::Roles> create(const Platform::Settings& settings) {
    std::string error;
    std::unique_ptr<Platform::Roles> roles = Platform::create_roles(settings, error);
    EXPECT_TRUE(roles) << settings.backend << ": " << error;
    return roles;
}

class SimulatedDriver : public BackendDriver {
public:
    explicit SimulatedDriver(const machine_t& machine) {
        Platform::Settings settings;
        settings.backend = Platform::SIMULATED_BACKEND;
        // A 1280x720 machine gives "1280x720".
        settings.displays = std::to_string(machine.width) + "x" + std::to_string(machine.height);
        settings.terminate = machine.terminate;
        roles_ = create(settings);
    }

    bool set_main_size(uint32_t width, uint32_t height) override {
        return roles_->simulation.displays->set_mode(roles_->display_service->main_display(),
                                                     {width, height, 1.0f});
    }
    void copy_text(const std::string& text) override { roles_->simulation.pasteboard->copy_text(text); }
    void copy_image() override { roles_->simulation.pasteboard->copy_image(); }
    void show_red_cursor(uint32_t width, uint32_t height, uint32_t hot_x, uint32_t hot_y) override {
        auto image = std::make_shared<Platform::cursor_image_t>();
        image->size = {double(width), double(height)};
        image->pixel_width = width;
        image->pixel_height = height;
        // Four bytes per pixel, 255,0,0,255; a 32x32 cursor gives 4096 bytes.
        for (size_t i = 0; i < size_t(width) * height; ++i) {
            image->rgba.insert(image->rgba.end(), {0xFF, 0, 0, 0xFF});
        }
        roles_->simulation.cursor->show({image, {double(hot_x), double(hot_y)}});
    }
    // Every picture of the simulated screen differs from the one before.
    void change_screen() override {}
};

class DesktopDriver : public BackendDriver {
public:
    explicit DesktopDriver(const machine_t& machine)
        : x_server_(std::to_string(machine.width) + "x" + std::to_string(machine.height) + "x24") {
        EXPECT_TRUE(x_server_.started()) << "no private X server: " << x_server_.error();
        if (machine.sound) {
            pulse_server_ = std::make_unique<PrivatePulseServer>(
                std::vector<std::string>{"module-null-sink sink_name=speakers"});
            EXPECT_TRUE(pulse_server_->started()) << "no private sound server: " << pulse_server_->error();
        }
        // When a server failed, roles_ and client_ stay null: start returns null and the
        // destructor skips XCloseDisplay.
        if (!x_server_.started() || (pulse_server_ && !pulse_server_->started())) {
            return;
        }
        client_ = XOpenDisplay(x_server_.name().c_str());
        Platform::Settings settings;
        settings.backend = Platform::DESKTOP_BACKEND;
        settings.x_display = x_server_.name();
        settings.pulse_server = pulse_server_ ? pulse_server_->server() : "";
        // Its servers and the other clients here answer at once, unless the machine is busy.
        settings.answer_wait = std::chrono::milliseconds(scaled_ms(MUST_HAPPEN_MS));
        settings.terminate = machine.terminate;
        roles_ = create(settings);
    }
    ~DesktopDriver() override {
        // Before the server: their clients close their connections first.
        owner_.reset();
        window_.reset();
        backdrop_.reset();
        roles_.reset();
        if (client_ != nullptr) {
            XCloseDisplay(client_);
        }
    }

    // The only output takes a new mode of that size, as a display settings tool sets it.
    bool set_main_size(uint32_t width, uint32_t height) override {
        const Window root = DefaultRootWindow(client_);
        XRRScreenResources* resources = XRRGetScreenResourcesCurrent(client_, root);
        RROutput output = resources->outputs[0];
        XRROutputInfo* info = XRRGetOutputInfo(client_, resources, output);
        std::string name = std::to_string(width) + "x" + std::to_string(height);
        XRRModeInfo mode{};
        mode.width = width;
        mode.height = height;
        // Totals equal to the size make the refresh dotClock/(hTotal*vTotal) come to 60; 1024x768
        // gives a dot clock of 47185920.
        mode.dotClock = uint64_t(width) * height * 60;
        mode.hTotal = width;
        mode.vTotal = height;
        mode.name = &name[0];
        mode.nameLength = unsigned(name.size());
        const RRMode id = XRRCreateMode(client_, root, &mode);
        XRRAddOutputMode(client_, output, id);
        const Status status =
            XRRSetCrtcConfig(client_, resources, info->crtc, CurrentTime, 0, 0, id, RR_Rotate_0, &output, 1);
        XRRFreeOutputInfo(info);
        XRRFreeScreenResources(resources);
        // XSync waits until the server has handled the requests before the status is reported.
        XSync(client_, False);
        return status == RRSetConfigSuccess;
    }
    void copy_text(const std::string& text) override { copy(text, serve_t::utf8); }
    // What an image viewer offers: a PNG picture and no text.
    void copy_image() override { copy("\x89PNG", serve_t::png_only); }
    void show_red_cursor(uint32_t width, uint32_t height, uint32_t hot_x, uint32_t hot_y) override {
        if (!window_) {
            window_ = std::make_unique<InputWindow>(x_server_.name());
        }
        ::show_red_cursor(*window_, int(width), int(height), int(hot_x), int(hot_y));
    }
    void change_screen() override {
        if (!backdrop_) {
            backdrop_ = std::make_unique<Backdrop>(x_server_.name(), 64, 64, 0xFFFFFF);
            return;
        }
        // XOR flips colour_ between 0xFFFFFF and 0: the first call makes a white backdrop, the
        // second paints 0, the third white again, so each call changes the screen.
        colour_ ^= 0xFFFFFF;
        backdrop_->paint(colour_);
    }

private:
    void copy(const std::string& contents, serve_t serve) {
        owner_.reset();  // first: a new owner's claim must come after the old one's
        owner_ = std::make_unique<Owner>(x_server_.name(), contents, serve);
    }

    PrivateXServer x_server_;
    std::unique_ptr<PrivatePulseServer> pulse_server_;
    Display* client_ = nullptr;
    std::unique_ptr<Owner> owner_;
    std::unique_ptr<InputWindow> window_;
    std::unique_ptr<Backdrop> backdrop_;
    unsigned long colour_ = 0xFFFFFF;
};

}  // namespace

std::unique_ptr<BackendDriver> BackendDriver::start(const std::string& backend, const machine_t& machine) {
    std::unique_ptr<BackendDriver> driver;
    if (backend == Platform::DESKTOP_BACKEND) {
        driver = std::make_unique<DesktopDriver>(machine);
    } else if (backend == Platform::SIMULATED_BACKEND) {
        driver = std::make_unique<SimulatedDriver>(machine);
    }
    EXPECT_TRUE(driver) << "no driver for the backend " << backend;
    // A driver is returned only when its roles were made; otherwise it is destroyed here, along
    // with any servers it started.
    return driver && driver->roles_ ? std::move(driver) : nullptr;
}
