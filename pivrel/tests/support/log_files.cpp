/*
 * Helpers that read back what logs wrote during tests. read_text loads a whole file, and
 * read_lines splits it at line feeds. read_log_lines joins the lines of every other file below the
 * live file's folder, in sorted path order, then the live file's lines. list_files supplies the
 * sorted file list, and message_of strips each line down to its message.
 */
#include "support/log_files.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

std::string read_text(const std::string& path) {
    // Binary mode keeps carriage returns and other bytes unchanged.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> read_lines(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream in(read_text(path));
    std::string line;
    // getline drops each line feed. A last line without one is still returned.
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> read_log_lines(const std::string& live) {
    std::vector<std::string> lines;
    const std::string folder = std::filesystem::path(live).parent_path().string();
    // Dated folders sort by date, and before the live file's name.
    for (const std::string& file : list_files(folder)) {
        // The live file is skipped here so its lines come last.
        if (file != live) {
            const std::vector<std::string> archived = read_lines(file);
            lines.insert(lines.end(), archived.begin(), archived.end());
        }
    }
    const std::vector<std::string> current = read_lines(live);
    lines.insert(lines.end(), current.begin(), current.end());
    return lines;
}

std::vector<std::string> list_files(const std::string& folder) {
    std::vector<std::string> files;
    // With the error_code overload, a missing folder yields no files instead of throwing.
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
        if (it->is_regular_file()) {
            files.push_back(it->path().string());
        }
    }
    // Paths sort as plain strings.
    std::sort(files.begin(), files.end());
    return files;
}

std::string message_of(const std::string& line) {
    std::string::size_type at = 0;
    // Each pass finds the next " | " and steps past its 3 characters, so "t | l | f | g | hi"
    // gives "hi". Fewer than four separators give an empty string.
    for (int i = 0; i < 4; ++i) {
        at = line.find(" | ", at);
        if (at == std::string::npos) {
            return std::string();
        }
        at += 3;
    }
    return line.substr(at);
}
