#ifndef PIVREL_TESTS_SUPPORT_LOG_FILES_H
#define PIVREL_TESTS_SUPPORT_LOG_FILES_H

#include <string>
#include <vector>

// The whole file as text; empty when it cannot be read.
std::string read_text(const std::string& path);
// The file's lines without their line feeds.
std::vector<std::string> read_lines(const std::string& path);
// The lines a log wrote: those of its archives in the dated folders beside the
// live file, oldest first, then the live file's. A day that ends while a test
// logs moves the lines before it into an archive.
std::vector<std::string> read_log_lines(const std::string& live);
// Every regular file below folder (recursively), sorted by path.
std::vector<std::string> list_files(const std::string& folder);
// The message part of a log line: what follows the fourth " | ".
std::string message_of(const std::string& line);

#endif
