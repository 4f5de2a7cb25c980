#include "TavCapture/StreamManager.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "TavCapture/AVManager.h"
#include "TavCapture/ControlEventManager.h"
#include "TavCapture/DisplayMode.h"
#include "config/ini.h"
#include "filesystem/directory.h"
#include "log/log.h"
#include "service_connection.h"
#include "utility/log_switch.h"

// Run-log records of this class name it as their source file.
#define STREAM_LOG(level, function, ...) \
    pivrel_run_log(level, "StreamManager", function, __LINE__, __VA_ARGS__)

namespace {

const char* const INIT_WITH = "-[StreamManager initWith:]";
const char* const DATA_START = "-[StreamManager dataStart:]";

const StreamManager::instance_t INSTANCES[2] = {
    {"Capture1", "port1", webnet_params_t::RAW_TCP_PORT1},
    {"Capture2", "port2", webnet_params_t::RAW_TCP_PORT2},
};

// Joins with exactly one "/".
std::string appendPathComponent(std::string folder, const std::string& component) {
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    return folder == "/" ? folder + component : folder + "/" + component;
}

StreamManager* self(void* user) { return static_cast<StreamManager*>(user); }

// The functions installed in AVManager's callback table.
bool capture_start(void* user, capture_start_t* /*start*/) { return self(user)->captureStart(); }
bool capture_stop(void* user, capture_stop_t* /*stop*/) { return self(user)->captureStop(); }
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
    std::shared_ptr<const StreamManager::header_list_t> blocks = self(user)->videoHandersData();
    convertToVector(headers, blocks ? *blocks : StreamManager::header_list_t());
    return true;
}
bool do_exit(void* user) {
    self(user)->captureStop();
    return true;
}

const AVManagerCallback_t CALLBACKS = {
    &capture_start,      &capture_stop,     &data_start,        &data_stop,         &query_devices,
    &query_resolutions,  &set_video_params, &get_video_params,  &recv_control_data, &recv_clipboard_data,
    &set_video_settings, &capture_restart,  &get_video_headers, &do_exit,
};

}  // namespace

const StreamManager::instance_t& StreamManager::instance(uint64_t streamType) {
    return INSTANCES[streamType == 0 ? 0 : 1];
}

StreamManager::StreamManager(Platform::Roles& platform)
    : _platform(platform),
      _streamType(1),
      _bitrate(0),
      _frameRate(0),
      _captureCursor(false),
      _h265(false),
      _clipboardDataCount(0),
      _refreshScreenCount(0) {}

StreamManager::~StreamManager() {
    _avManager.reset();
    _platform.display_service->remove_reconfiguration_callback(&displayConfigurationChanged, this);
    _platform.process_control->set_delegate(nullptr);
    _platform.system_log->log("CaptureManager dealloc");
}

void StreamManager::initWith(uint64_t streamType) {
    _streamType = streamType;
    _captures.set(std::make_shared<const capture_list_t>());
    _encoders.set(std::make_shared<const encoder_list_t>());
    _videoHandersData.set(std::make_shared<const header_list_t>());
    _listenMouseQueue =
        _platform.make_serial_queue("listenMouseQueue", Platform::queue_priority_t::background);
    buildPaths();
    initLog();
    _platform.system_log->log("EXTERN_CONFIG_PATH = %s", EXTERN_CONFIG_PATH.c_str());
    _controlEventManager.reset(new ControlEventManager(*_platform.system_log));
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
    if (home == nullptr || home[0] != '/') {
        // No folder to build on: the run log stays off, the port comes from
        // no INI file, and the local-service link finds no port and ends the process.
        _platform.system_log->log("HOME is not an absolute path; running without the configuration folder");
        EXTERN_CONFIG_PATH.clear();
        return;
    }
    _tavrineConfig = std::string(home) + "/.config/TavrineHost";
    EXTERN_CONFIG_PATH = appendPathComponent(_tavrineConfig, "config.json");
    _logPath = appendPathComponent(_tavrineConfig, instance(_streamType).logFolder);
    _platform.system_log->log("logPath = %s", _logPath.c_str());
    _tavrineCaptureConfigFile = appendPathComponent(_tavrineConfig, "TavrineCapturer.ini");
}

void StreamManager::initLog() {
    if (_logPath.empty()) {
        return;
    }
    if (::access(_logPath.c_str(), F_OK) != 0) {
        Pivrel::pivrel_create_directory_recursive(_logPath);
    }
    PIVREL_LOG_CONFIG config;
    pivrel_log_fill_config(_logPath, config);
    Pivrel::Singleton<Pivrel::LogSwitch>::instance().init(config);
}

void StreamManager::initProtocol() {
    _avManager.reset(new AVManager());
    _avManager->callbacks = CALLBACKS;
    const int32_t port = rawTcpPort(_tavrineCaptureConfigFile, instance(_streamType).iniKey);
    _avManager->init(port, this, instance(_streamType).mode);
}

int32_t StreamManager::intValue(const std::string& text) {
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
        value = std::min<long long>(value * 10 + (text[position] - '0'), 1LL + INT_MAX);
    }
    value = negative ? -value : value;
    return static_cast<int32_t>(std::max<long long>(INT_MIN, std::min<long long>(INT_MAX, value)));
}

int32_t StreamManager::rawTcpPort(const std::string& iniPath, const std::string& key) {
    Pivrel::Ini ini;
    std::string value;
    if (iniPath.empty() || !ini.load(iniPath, ';', false, false) || !ini.get_value("raw_tcp", key, value)) {
        return 0;
    }
    return intValue(value);
}

void StreamManager::applicationWillTerminate() { captureStop(); }

// Capture control, displays, input and the clipboard fill in the operations
// below; until then they answer as a host with no display list, capturer or
// encoder would.

bool StreamManager::captureStart() { return true; }

bool StreamManager::captureStop() {
    _platform.system_log->log("stopCapture");
    _dataStart.set(std::make_shared<const switch_list_t>());
    _encoders.set(std::make_shared<const encoder_list_t>());
    return true;
}

bool StreamManager::dataStart(std::vector<data_switch_t>& switches) {
    std::shared_ptr<const capture_list_t> captures = _captures.get();
    if (!captures || captures->empty()) {
        STREAM_LOG(ERR_LEVEL, DATA_START, "captures count is NULL");
        return false;
    }
    return !switches.empty();
}

bool StreamManager::data_stop(data_switch_t* /*first*/, int32_t /*count*/) {
    captureStop();
    _platform.system_log->log("data_stop");
    return true;
}

bool StreamManager::query_devices(query_devices_t* /*devices*/) { return true; }

bool StreamManager::query_resolutions(std::vector<resolution_t>& /*reply*/, size_t /*count*/) { return true; }

bool StreamManager::set_video_params(video_params_t* /*first*/, int32_t /*count*/) { return false; }

bool StreamManager::get_video_params(std::vector<video_params_t>& /*params*/) { return false; }

bool StreamManager::recv_control_data(const unsigned char* /*data*/, int32_t /*length*/) { return true; }

bool StreamManager::recv_clipboard_data(const unsigned char* /*data*/, int32_t /*length*/) { return true; }

bool StreamManager::set_video_settings(video_settings_t* /*first*/, int32_t count) { return count == 0; }

bool StreamManager::capture_restart(video_params_t* /*first*/, int32_t /*count*/) { return true; }
