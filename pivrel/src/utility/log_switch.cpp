/*
 * Turns a log configuration file into a PIVREL_LOG_CONFIG and starts and ends the logging system
 * through LogSwitch. init(path) reads the file with pivrel_log_load_config, falls back to
 * pivrel_log_fill_config with "./log/" when that fails, and hands the result to init(config),
 * which calls pivrel_log_init. m_initialised records whether logging is running, so repeated init
 * calls do nothing, and exit, which the destructor also runs, calls pivrel_log_exit only after a
 * successful start. The enable, disable, level and console members forward straight to the
 * pivrel_log_* functions without checking m_initialised.
 */
#include "utility/log_switch.h"

#include <cstddef>
#include <utility>

#include "config/ini.h"

namespace {

const char* const kDefaultConfigPath = "../../config/log.ini";

// The value of a configuration word; false, with value untouched, for any
// other text (words are compared exactly, case included).
template <typename T, std::size_t N>
bool find_word(const std::pair<const char*, T> (&words)[N], const std::string& text, T& value) {
    for (const auto& entry : words) {
        if (text == entry.first) {
            value = entry.second;
            return true;
        }
    }
    return false;
}

bool transform_log_write_mode(const std::string& text, PIVREL_LOG_WRITE_MODE& mode) {
    static const std::pair<const char*, PIVREL_LOG_WRITE_MODE> words[] = {
        {"SYNC_WRITE_MODE", SYNC_WRITE_MODE},
        {"ASYN_WRITE_MODE", ASYN_WRITE_MODE},
        {"LAZY_WRITE_MODE", LAZY_WRITE_MODE}};
    return find_word(words, text, mode);
}

bool transform_log_level(const std::string& text, PIVREL_LOG_LEVEL& level) {
    static const std::pair<const char*, PIVREL_LOG_LEVEL> words[] = {{"CRI_LEVEL", CRI_LEVEL},
                                                                     {"ERR_LEVEL", ERR_LEVEL},
                                                                     {"WAR_LEVEL", WAR_LEVEL},
                                                                     {"DBG_LEVEL", DBG_LEVEL},
                                                                     {"TRK_LEVEL", TRK_LEVEL}};
    return find_word(words, text, level);
}

// Reads one log type's section. The && chain stops at the first missing key or unrecognised word,
// so fields before it are already written and later ones keep their old values. One string is
// reused for both word-valued keys.
bool load_log_type_config(const Pivrel::Ini& ini, const std::string& section,
                          PIVREL_LOG_TYPE_CONFIG& config) {
    std::string text;
    return ini.get_value(section, "write_mode", text) && transform_log_write_mode(text, config.write_mode) &&
           ini.get_value(section, "min_level", text) && transform_log_level(text, config.min_level) &&
           ini.get_value(section, "file_size", config.file_size) &&
           ini.get_value(section, "buffer_count", config.buffer_count) &&
           ini.get_value(section, "output_to_console", config.output_to_console);
}

}  // namespace

void pivrel_log_fill_config(const std::string& log_path, PIVREL_LOG_CONFIG& config) {
    config.log_path = log_path;
    // Every entry of log_type_config gets the same values, however many entries there are.
    for (PIVREL_LOG_TYPE_CONFIG& type : config.log_type_config) {
        type.write_mode = SYNC_WRITE_MODE;
        type.min_level = DBG_LEVEL;
        type.file_size = 10;
        type.buffer_count = 50;
        type.output_to_console = false;
    }
}

bool pivrel_log_load_config(const std::string& path, PIVREL_LOG_CONFIG& config) {
    Pivrel::Ini ini;
    if (!ini.load(path, ';', false, false))
        return false;
    if (!ini.get_value("", "log_path", config.log_path))
        return false;
    // Walks the types from RUN_LOG_TYPE to DEBUG_LOG_TYPE inclusive, using each value both to pick
    // the section name from PIVREL_LOG_TYPE_INFO and to index log_type_config.
    for (int type = RUN_LOG_TYPE; type <= DEBUG_LOG_TYPE; ++type) {
        if (!load_log_type_config(ini, PIVREL_LOG_TYPE_INFO[type], config.log_type_config[type])) {
            return false;
        }
    }
    return true;
}

namespace Pivrel {

LogSwitch::LogSwitch() : m_initialised(false) {}

LogSwitch::~LogSwitch() { exit(); }

bool LogSwitch::init(const PIVREL_LOG_CONFIG& config) {
    if (m_initialised)
        return true;
    m_initialised = pivrel_log_init(config);
    return m_initialised;
}

bool LogSwitch::init(const char* path) {
    if (m_initialised)
        return true;
    const std::string file = path != nullptr && *path != '\0' ? path : kDefaultConfigPath;
    PIVREL_LOG_CONFIG config;
    // A failed load may have written some fields already; the defaults overwrite log_path and
    // every field the loader sets, so no partly read value survives.
    if (!pivrel_log_load_config(file, config))
        pivrel_log_fill_config("./log/", config);
    return init(config);
}

void LogSwitch::exit() {
    if (!m_initialised)
        return;
    // Clearing the flag afterwards keeps the destructor from ending logging a second time and lets
    // init start it again.
    pivrel_log_exit();
    m_initialised = false;
}

void LogSwitch::enable(PIVREL_LOG_TYPE type) { pivrel_log_enable(type); }

void LogSwitch::disable(PIVREL_LOG_TYPE type) { pivrel_log_disable(type); }

void LogSwitch::enable_all() { pivrel_log_enable_all(); }

void LogSwitch::disable_all() { pivrel_log_disable_all(); }

void LogSwitch::set_min_level(PIVREL_LOG_TYPE type, PIVREL_LOG_LEVEL level) {
    pivrel_log_set_level(type, level);
}

void LogSwitch::set_console_output_switch(PIVREL_LOG_TYPE type, bool console) {
    pivrel_log_set_console(type, console);
}

}  // namespace Pivrel
