/*
 * Gives buffered file streams and single POSIX file-system calls for UTF-8 paths, converting each
 * path with utf8_to_ansi right before the call. File holds one FILE* with the mode it was opened
 * in; its methods check that mode (no reading from a write stream, no seek or tell when appending)
 * and then hand off to the file_* functions, which treat a null stream as failure. The size and
 * time queries go through pivrel_stat_safe, which checks existence with access before calling
 * stat.
 */
#include "filesystem/file.h"

#include <unistd.h>
#include <utime.h>

#include <cstring>
#include <ctime>

#include "charset/charset.h"
#include "string/string.h"

namespace Pivrel {

namespace {

// The path as the operating system sees it; a path that cannot be converted
// becomes empty, so the call on it fails.
std::string os_path(const char* path) { return utf8_to_ansi(path); }

}  // namespace

// ---- File ----------------------------------------------------------------

File::File() : m_write(false), m_truncate(false), m_file(nullptr) {}

File::~File() { close(); }

// A null path keeps the earlier mode and path, yet the open below still fails because both open
// functions reject null.
bool File::open(const char* path, bool write, bool truncate) {
    if (path != nullptr) {
        m_write = write;
        m_truncate = truncate;
        m_path = path;
    }
    // file_close also sets m_file to null, so a failed open leaves no stale stream.
    file_close(m_file);
    // Without truncate a write stream opens in "ab" mode, where every write goes to the end.
    m_file = write ? file_open_for_write(path, truncate) : file_open_for_read(path);
    return m_file != nullptr;
}

void File::close() {
    file_close(m_file);
    // Resetting the mode makes a later write on a closed object refused before the stream is
    // touched.
    m_write = false;
    m_truncate = false;
    m_path.clear();
}

bool File::is_open() const { return file_is_open(m_file); }

bool File::is_eof() const { return file_eof(m_file); }

bool File::read(char* buffer, unsigned long size, unsigned long& count) {
    if (m_write) {
        count = 0;
        return false;
    }
    return file_read(m_file, buffer, size, count);
}

bool File::write(const char* data, unsigned long size) { return m_write && file_write(m_file, data, size); }

// In append mode writes land at the end whatever the position, so seeking and telling are refused.
bool File::seek(long long offset, int whence) { return !is_append() && file_seek(m_file, offset, whence); }

bool File::seek(long long offset) { return seek(offset, SEEK_SET); }

bool File::tell(long long& offset) { return !is_append() && file_tell(m_file, offset); }

bool File::flush() { return file_flush(m_file); }

// ---- Streams -------------------------------------------------------------

FILE* file_open_for_write(const char* path, bool truncate) {
    if (path == nullptr || *path == '\0')
        return nullptr;
    return std::fopen(os_path(path).c_str(), truncate ? "wb" : "ab");
}

FILE* file_open_for_read(const char* path) {
    if (path == nullptr || *path == '\0')
        return nullptr;
    return std::fopen(os_path(path).c_str(), "rb");
}

void file_close(FILE*& file) {
    if (file == nullptr)
        return;
    std::fclose(file);
    file = nullptr;
}

bool file_is_open(const FILE* file) { return file != nullptr; }

bool file_eof(FILE* file) { return file != nullptr && std::feof(file) != 0; }

bool file_read(FILE* file, char* buffer, unsigned long size, unsigned long& count) {
    count = 0;
    if (file == nullptr)
        return false;
    // fread may return fewer bytes than asked; the loop asks again for the rest. For 100 bytes
    // with 60 left, count becomes 60, the end flag is set and the result is true. An end flag
    // already set gives count 0 and true.
    while (std::feof(file) == 0) {
        const std::size_t got = std::fread(buffer, 1, size, file);
        count += got;
        if (got == size)
            break;
        if (std::ferror(file) != 0)
            return false;
        size -= got;
        buffer += got;
    }
    return true;
}

bool file_write(FILE* file, const char* data, unsigned long size) {
    if (file == nullptr)
        return false;
    while (size > 0) {
        const std::size_t written = std::fwrite(data, 1, size, file);
        // A write that stores nothing counts as failure; a partial write continues with the rest.
        if (written == 0)
            return false;
        size -= written;
        data += written;
    }
    return true;
}

bool file_seek(FILE* file, long long offset, int whence) {
    if (file == nullptr)
        return false;
    std::fflush(file);
    return fseeko(file, static_cast<off_t>(offset), whence) == 0;
}

bool file_seek(FILE* file, long long offset) { return file_seek(file, offset, SEEK_SET); }

bool file_tell(FILE* file, long long& offset) {
    offset = -1;
    if (file == nullptr)
        return false;
    // Clearing the error and end flags first keeps an earlier failure from touching this query;
    // ftello gives -1 on failure, which becomes false.
    std::clearerr(file);
    std::fflush(file);
    offset = ftello(file);
    return offset >= 0;
}

bool file_flush(FILE* file) {
    if (file == nullptr)
        return false;
    // The fflush result is ignored, so any open stream gives true.
    std::fflush(file);
    return true;
}

// ---- File-system calls ---------------------------------------------------

bool pivrel_access_safe(const char* path) {
    return path != nullptr && access(os_path(path).c_str(), F_OK) == 0;
}

bool pivrel_stat_safe(const char* path, struct stat& info) {
    // Zeroing first leaves info all zero after any failure.
    std::memset(&info, 0, sizeof(info));
    if (!pivrel_access_safe(path))
        return false;
    std::string trimmed(path);
    // Trailing separators of both kinds are cut, so "dir/" is statted as "dir"; a path made only
    // of separators becomes "/".
    pivrel_string_trim_tail(trimmed, "\\/");
    if (trimmed.empty())
        trimmed = "/";
    return stat(os_path(trimmed.c_str()).c_str(), &info) == 0;
}

bool pivrel_path_is_directory(const char* path, bool& is_directory) {
    struct stat info;
    if (!pivrel_stat_safe(path, info))
        return false;
    is_directory = S_ISDIR(info.st_mode);
    return true;
}

bool pivrel_mkdir_safe(const char* path) {
    // Mode 0755 is requested; the process umask can still narrow it.
    return path != nullptr && mkdir(os_path(path).c_str(), 0755) == 0;
}

bool pivrel_rmdir_safe(const char* path) { return path != nullptr && rmdir(os_path(path).c_str()) == 0; }

bool pivrel_rename_safe(const char* from, const char* to) {
    return from != nullptr && to != nullptr && std::rename(os_path(from).c_str(), os_path(to).c_str()) == 0;
}

bool pivrel_unlink_safe(const char* path) { return path != nullptr && unlink(os_path(path).c_str()) == 0; }

bool pivrel_chmod_safe(const char* path) {
    return path != nullptr && chmod(os_path(path).c_str(), 0755) == 0;
}

bool pivrel_truncate_safe(const char* path, unsigned long size) {
    return path != nullptr && truncate(os_path(path).c_str(), static_cast<off_t>(size)) == 0;
}

bool file_get_size(const char* path, long long& size) {
    struct stat info;
    // A stat size is never -1, so -1 stands for failure and the result follows from it.
    size = pivrel_stat_safe(path, info) ? static_cast<long long>(info.st_size) : -1;
    return size != -1;
}

bool file_get_time(const char* path, long long& time) {
    struct stat info;
    time = pivrel_stat_safe(path, info) ? static_cast<long long>(info.st_mtime) : -1;
    return time != -1;
}

bool file_set_time(const char* path, long long time) {
    if (path == nullptr)
        return false;
    struct utimbuf times;
    // The access time is set to the current time, since utime sets both times together.
    times.actime = std::time(nullptr);
    times.modtime = static_cast<time_t>(time);
    return utime(os_path(path).c_str(), &times) == 0;
}

}  // namespace Pivrel
