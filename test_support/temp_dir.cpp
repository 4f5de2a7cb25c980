/*
 * TempDir makes a unique folder with mkdtemp, throws if it cannot, and on destruction removes the
 * folder recursively, ignoring errors. WorkingDirectory saves the current directory, moves, and
 * moves back when destroyed.
 */
#include "test_support/temp_dir.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

TempDir::TempDir() {
    std::string pattern = "/tmp/tavrine_test_XXXXXX";
    // mkdtemp rewrites the X's in place, so it needs a writable, NUL-terminated copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    m_path = buffer.data();
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

void write_text(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

WorkingDirectory::WorkingDirectory(const std::string& path) {
    char buffer[PATH_MAX];
    if (getcwd(buffer, sizeof(buffer)) == nullptr || chdir(path.c_str()) != 0) {
        throw std::runtime_error("cannot change the working directory to " + path);
    }
    m_old = buffer;
}

WorkingDirectory::~WorkingDirectory() {
    // A destructor cannot report failure, and later code would otherwise run in the wrong
    // directory.
    if (chdir(m_old.c_str()) != 0)
        std::abort();
}
