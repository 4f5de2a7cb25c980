/*
 * Starts the logging system writing into a new temporary folder, reads back run/run.log, and
 * searches it for error records. On destruction it stops logging and deletes the folder.
 */
#include "support/log_capture.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "log/log.h"

LogCapture::LogCapture() {
    char pattern[] = "/tmp/enet_log_XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array and not a
    // string literal.
    folder = mkdtemp(pattern);
    PIVREL_LOG_CONFIG config;
    config.log_path = folder;
    // Every log type gets the same settings, so records from any type go to the capture folder.
    for (PIVREL_LOG_TYPE_CONFIG& log : config.log_type_config) {
        log.write_mode = SYNC_WRITE_MODE;
        log.min_level = DBG_LEVEL;
        log.file_size = 10;
        log.buffer_count = 50;
        log.output_to_console = false;
    }
    pivrel_log_init(config);
}

LogCapture::~LogCapture() {
    pivrel_log_exit();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

std::vector<std::string> LogCapture::run_lines() const {
    std::vector<std::string> lines;
    std::ifstream file(folder + "/run/run.log");
    for (std::string line; std::getline(file, line);) {
        lines.push_back(line);
    }
    return lines;
}

bool LogCapture::has_error(const std::string& message) const {
    const std::string tail = " | " + message;
    for (const std::string& line : run_lines()) {
        // A line matches only if it carries the error level field and ends exactly in " | "
        // followed by the message.
        if (line.find("|    Error |") != std::string::npos && line.size() >= tail.size() &&
            line.compare(line.size() - tail.size(), tail.size(), tail) == 0) {
            return true;
        }
    }
    return false;
}
