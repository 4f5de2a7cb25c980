#ifndef PIVREL_FILESYSTEM_DIRECTORY_H
#define PIVREL_FILESYSTEM_DIRECTORY_H

#include <dirent.h>

#include <string>

#include "utility/uncopy.h"

namespace Pivrel {

// Iterates the directories and regular files of one directory (links are
// followed; "." and ".." and other kinds of entry are skipped). Paths are
// UTF-8; "/" and "\\" both count as separators.
class Directory : private Uncopy {
public:
    Directory();
    ~Directory();

    // Closes first. A failed open keeps the new directory path.
    bool open(const char* path);
    void close();
    bool is_open() const;
    // Moves to the next entry; false at the end or when not open.
    bool read();

    // Directory path + name, with "/" added for a directory.
    const std::string& sub_path_name() const { return m_sub_path_name; }
    const std::string& sub_path_short_name() const { return m_sub_short_name; }
    bool sub_path_is_directory() const { return m_sub_is_directory; }

private:
    void clear_entry();

    std::string m_directory_path;
    std::string m_sub_path_name;
    std::string m_sub_short_name;
    bool m_sub_is_directory;
    DIR* m_stream;
    struct dirent* m_next;
};

// Creates every missing folder along the path; reports nothing.
void pivrel_create_directory_recursive(const std::string& path);
// Removes the folder and everything in it; symbolic links inside are removed
// themselves, never followed. Reports nothing; a partial result stays.
void pivrel_remove_directory_recursive(const std::string& path);

void pivrel_directory_format_to_windows(std::string& path);
void pivrel_directory_format_to_unix(std::string& path);
void pivrel_directory_format(std::string& path);

// Every run of separators becomes one separator of the target form.
void pivrel_pathname_format_strictly_to_windows(const std::string& path, std::string& result);
std::string pivrel_pathname_format_strictly_to_windows(const std::string& path);
void pivrel_pathname_format_strictly_to_unix(const std::string& path, std::string& result);
std::string pivrel_pathname_format_strictly_to_unix(const std::string& path);
void pivrel_pathname_format_strictly(const std::string& path, std::string& result);
std::string pivrel_pathname_format_strictly(const std::string& path);

// Resolves "." and ".." of an absolute path; false for a relative or blank
// path. The bool argument has no effect.
bool pivrel_absolute_pathname_format_strictly(const std::string& path, std::string& result, bool);
std::string pivrel_absolute_pathname_format_strictly(const std::string& path, bool);

// The working directory, ending in "/".
bool pivrel_get_current_work_directory(std::string& path);
bool pivrel_set_current_work_directory(const std::string& path);

bool pivrel_extract_directory(const char* path, std::string& directory, bool append_separator);
std::string pivrel_extract_directory(const char* path, bool append_separator);
bool pivrel_extract_file(const char* path, std::string& file);
std::string pivrel_extract_file(const char* path);
bool pivrel_extract_path(const char* path, std::string& directory, std::string& file, bool append_separator);

// The executable's path, from /proc.
bool pivrel_get_current_process_pathname(std::string& path);

}  // namespace Pivrel

#endif
