#include "TavCapture/main.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "TavCapture/EncoderFactory.h"
#include "TavCapture/StreamManager.h"
#include "platform/platform.h"
#include "process_exit.h"

namespace {

// The one StreamManager, set once it has started; never released.
std::atomic<StreamManager*> manager{nullptr};

}  // namespace

uint64_t instanceType(int argc, char* argv[]) {
    return argc > 1 && argv[1] != nullptr && std::string(argv[1]) == "port1" ? 0 : 1;
}

void exitCallback() {
    if (StreamManager* current = manager.load()) {
        current->captureStop();
    }
}

int captureMain(int argc, char* argv[]) {
    Platform::Settings settings = Platform::settings_from_environment();
    settings.terminate = &process_exit::terminate;
    const char* encoderName = std::getenv("TAVRINE_VIDEO_ENCODER");
    video_encoder_factory_t encoderFactory;
    if (!videoEncoderFactory(encoderName != nullptr ? encoderName : "", encoderFactory)) {
        std::fprintf(stderr, "TavrineHostCapture: unknown video encoder \"%s\"\n", encoderName);
        process_exit::terminate(1, true);
        return 1;
    }
    std::string error;
    // The platform lives as long as the process, like the StreamManager.
    Platform::Roles* platform = Platform::create_roles(settings, error).release();
    if (platform == nullptr) {
        std::fprintf(stderr, "TavrineHostCapture: %s\n", error.c_str());
        process_exit::terminate(1, true);
        return 1;
    }
    platform->process_control->add_exit_handler(&exitCallback);
    // From here on SIGTERM and SIGINT ask the application to terminate; one
    // that comes during start-up is served once the main loop runs, so the
    // process never dies half started.
    platform->process_control->start_application();
    const uint64_t type = instanceType(argc, argv);
    StreamManager* created = new StreamManager(*platform);
    created->setEncoderFactory(encoderFactory);
    created->initWith(type);
    manager = created;
    platform->system_log->log("Capture start");
    platform->main_loop->run();
    return 0;
}
