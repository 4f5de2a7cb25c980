/*
 * Points the run log at a private temporary folder for the object's lifetime and reads it back as
 * text. mark() stores the file's current byte length, and lines() drops that many bytes before
 * splitting. Every query therefore sees only what was logged after the last mark.
 */
#include "test_support/run_log.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "log/log.h"
#include "utility/log_switch.h"

RunLog::RunLog() : mark_(0) {
    char folder[] = "/tmp/run_log_XXXXXX";
    folder_ = ::mkdtemp(folder) != nullptr ? folder : "/tmp";
    PIVREL_LOG_CONFIG config;
    pivrel_log_fill_config(folder_, config);
    pivrel_log_init(config);
}

RunLog::~RunLog() {
    pivrel_log_exit();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

std::string RunLog::read_all() const {
    std::ifstream file(folder_ + "/run/run.log");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// A byte offset, not a line count; lines() compares it with the size of a fresh read.
void RunLog::mark() { mark_ = read_all().size(); }

std::vector<std::string> RunLog::lines() const {
    const std::string text = read_all();
    // If the file is no longer than the mark, nothing has been logged since then and the result is
    // empty.
    std::istringstream stream(text.size() > mark_ ? text.substr(mark_) : std::string());
    std::vector<std::string> result;
    for (std::string line; std::getline(stream, line);) {
        result.push_back(line);
    }
    return result;
}

std::vector<std::string> RunLog::messages() {
    std::vector<std::string> result;
    for (const std::string& line : lines()) {
        // The message follows the fourth " | " of the line header.
        size_t position = 0;
        for (int i = 0; i < 4 && position != std::string::npos; ++i) {
            position = line.find(" | ", position == 0 ? 0 : position + 3);
        }
        // A line with fewer than four separators is kept whole.
        result.push_back(position == std::string::npos ? line : line.substr(position + 3));
    }
    return result;
}

bool RunLog::contains_in_order(const std::vector<std::string>& texts) {
    const std::vector<std::string> logged = messages();
    // Greedy subsequence match: unrelated messages may sit between the texts, each text needs its
    // own message, and an empty list always matches.
    size_t next = 0;
    for (const std::string& message : logged) {
        if (next < texts.size() && message == texts[next]) {
            ++next;
        }
    }
    return next == texts.size();
}

bool RunLog::contains(const std::string& text) { return contains_in_order({text}); }

bool RunLog::has_error(const std::string& text) {
    // The line must end in " | text" exactly and carry the Error level column.
    const std::string tail = " | " + text;
    for (const std::string& line : lines()) {
        if (line.find("|    Error |") != std::string::npos && line.size() >= tail.size() &&
            line.compare(line.size() - tail.size(), tail.size(), tail) == 0) {
            return true;
        }
    }
    return false;
}
