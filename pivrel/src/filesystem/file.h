#ifndef PIVREL_FILESYSTEM_FILE_H
#define PIVREL_FILESYSTEM_FILE_H

#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "utility/uncopy.h"

namespace Pivrel {

// Owner of one open buffered file, for reading, writing with truncation or
// appending. Paths are UTF-8.
class File : private Uncopy {
public:
    File();
    ~File();

    // Closes any open stream first. A failed open keeps the given arguments.
    bool open(const char* path, bool write, bool truncate);
    void close();
    bool is_open() const;
    bool is_eof() const;

    // Refused (count 0, false) when opened for writing.
    bool read(char* buffer, unsigned long size, unsigned long& count);
    // Refused when opened for reading.
    bool write(const char* data, unsigned long size);
    // seek and tell are refused in append mode.
    bool seek(long long offset, int whence);
    bool seek(long long offset);
    bool tell(long long& offset);
    bool flush();

private:
    bool is_append() const { return m_write && !m_truncate; }

    bool m_write;
    bool m_truncate;
    std::string m_path;
    FILE* m_file;
};

FILE* file_open_for_write(const char* path, bool truncate);
FILE* file_open_for_read(const char* path);
void file_close(FILE*& file);
bool file_is_open(const FILE* file);
bool file_eof(FILE* file);
// Reads until size bytes arrived or the file ended (true, count tells how
// many arrived); a read error gives false.
bool file_read(FILE* file, char* buffer, unsigned long size, unsigned long& count);
bool file_write(FILE* file, const char* data, unsigned long size);
bool file_seek(FILE* file, long long offset, int whence);
bool file_seek(FILE* file, long long offset);
bool file_tell(FILE* file, long long& offset);
bool file_flush(FILE* file);

// Single file-system calls on UTF-8 paths; a null path gives false.
bool pivrel_access_safe(const char* path);
// Trailing separators are ignored; info is zeroed first.
bool pivrel_stat_safe(const char* path, struct stat& info);
bool pivrel_path_is_directory(const char* path, bool& is_directory);
bool pivrel_mkdir_safe(const char* path);
bool pivrel_rmdir_safe(const char* path);
bool pivrel_rename_safe(const char* from, const char* to);
bool pivrel_unlink_safe(const char* path);
bool pivrel_chmod_safe(const char* path);
bool pivrel_truncate_safe(const char* path, unsigned long size);
bool file_get_size(const char* path, long long& size);
// Seconds since the Unix epoch of the last modification.
bool file_get_time(const char* path, long long& time);
// Sets the modification time to time and the access time to now.
bool file_set_time(const char* path, long long time);

}  // namespace Pivrel

#endif
