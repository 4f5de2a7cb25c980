/*
 * Lists one directory, builds and deletes folder trees, and rewrites path text for UTF-8 paths.
 * Directory keeps an opendir stream and reads one entry ahead: open fetches the first entry, and
 * each read takes the entry it holds, fetches the next, and stats the joined path so that only
 * directories and regular files fill the sub-path fields. Paths go through utf8_to_ansi before a
 * system call, and entry names come back through ansi_to_utf8. The free functions either swap
 * separators, collapse runs of them, resolve "." and "..", or split a path at its last separator.
 */
#include "filesystem/directory.h"

#include <ftw.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <list>
#include <vector>

#include "charset/charset.h"
#include "filesystem/file.h"
#include "string/splitter.h"

namespace Pivrel {

namespace {

// Both separator kinds count, both for find_last_of and for splitting a path into pieces.
const char* const kSeparators = "\\/";
// Blanks are skipped when finding the first and last real character of an absolute path.
const char* const kWhiteSpace = " \t\v\r\n\f";

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool ends_with_separator(const std::string& path) { return !path.empty() && is_separator(path.back()); }

void replace_all(std::string& text, char from, char to) {
    for (char& c : text) {
        if (c == from)
            c = to;
    }
}

// Every run of separators becomes one `separator`; `keep_double_start` keeps a
// leading pair of separators as two (a Windows network path).
void format_strictly(const std::string& path, std::string& result, char separator, bool keep_leading,
                     bool keep_double_start) {
    result.clear();
    // The double start is tested first, so "\\\\srv//x" to Windows form gives "\\\\srv\\x" rather
    // than one leading separator.
    if (keep_double_start && path.size() > 1 && is_separator(path[0]) && is_separator(path[1])) {
        result.append(2, separator);
    } else if (keep_leading && !path.empty() && is_separator(path[0])) {
        result.push_back(separator);
    }
    // Starting with last equal to separator drops every leading separator not added above, so
    // "//a//b/" in Unix form traces to "/", then "a", "/", "b", "/", giving "/a/b/", while "/a" in
    // Windows form gives "a".
    char last = separator;
    for (char c : path) {
        if (!is_separator(c)) {
            result.push_back(c);
            last = c;
        } else if (last != separator) {
            result.push_back(separator);
            last = separator;
        }
    }
}

// With FTW_DEPTH a directory arrives as FTW_DP after its contents, so rmdir finds it empty; an
// unreadable directory (FTW_DNR) is still tried with rmdir. Returning 0 keeps the walk going even
// after a failed removal.
int remove_entry(const char* path, const struct stat*, int type, struct FTW*) {
    if (type == FTW_DP || type == FTW_DNR) {
        rmdir(path);
    } else {
        unlink(path);
    }
    return 0;
}

}  // namespace

// ---- Directory -----------------------------------------------------------

Directory::Directory() : m_sub_is_directory(false), m_stream(nullptr), m_next(nullptr) {}

Directory::~Directory() { close(); }

bool Directory::open(const char* path) {
    // Closing first stops a reopened object from leaking its earlier stream.
    close();
    if (path == nullptr || *path == '\0')
        return false;
    m_directory_path = path;
    // The trailing separator lets read join entry names straight on, both for stat and for
    // sub_path_name.
    if (!ends_with_separator(m_directory_path))
        m_directory_path += "/";
    m_stream = opendir(utf8_to_ansi(m_directory_path).c_str());
    if (m_stream == nullptr)
        return false;
    // The first entry is fetched here; read always works on the entry fetched before it.
    m_next = readdir(m_stream);
    return true;
}

void Directory::close() {
    if (m_stream == nullptr)
        return;
    // Clearing the entry keeps the accessors from reporting a name of a closed directory.
    clear_entry();
    closedir(m_stream);
    m_stream = nullptr;
    m_next = nullptr;
}

bool Directory::is_open() const { return m_stream != nullptr; }

void Directory::clear_entry() {
    m_sub_path_name.clear();
    m_sub_short_name.clear();
    m_sub_is_directory = false;
}

bool Directory::read() {
    if (m_stream == nullptr)
        return false;
    // Entry names are in the system encoding, so the directory is converted once per call and
    // joined in that encoding for stat.
    const std::string os_directory = utf8_to_ansi(m_directory_path);
    while (m_next != nullptr) {
        const std::string name = m_next->d_name;
        // Advancing before the filters means each continue below moves on rather than seeing the
        // same entry again.
        m_next = readdir(m_stream);
        if (name == "." || name == "..")
            continue;
        struct stat info;
        // stat follows links, so a link reports its target's kind; an entry that vanished or
        // cannot be inspected is skipped.
        if (stat((os_directory + name).c_str(), &info) != 0)
            continue;
        const bool is_directory = S_ISDIR(info.st_mode);
        if (!is_directory && !S_ISREG(info.st_mode))
            continue;
        // A name that is not valid text cannot be given back as a UTF-8 path.
        const std::string short_name = ansi_to_utf8(name);
        if (short_name.empty())
            continue;
        m_sub_short_name = short_name;
        // For "/tmp/" and directory "logs" this gives "/tmp/logs/"; a file "a.txt" gives
        // "/tmp/a.txt".
        m_sub_path_name = m_directory_path + short_name + (is_directory ? "/" : "");
        m_sub_is_directory = is_directory;
        return true;
    }
    // At the end the fields are emptied, so no stale entry stays visible.
    clear_entry();
    return false;
}

// ---- Trees ---------------------------------------------------------------

void pivrel_create_directory_recursive(const std::string& path) {
    // Each prefix ending at a separator is made in turn: "a/b/c" tries "a/", "a/b/", then "a/b/c"
    // below. Results are ignored, so an existing folder does not stop the walk.
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (is_separator(path[i]))
            pivrel_mkdir_safe(path.substr(0, i + 1).c_str());
    }
    // A path ending in a separator already made its last folder inside the loop.
    if (!path.empty() && !ends_with_separator(path))
        pivrel_mkdir_safe(path.c_str());
}

void pivrel_remove_directory_recursive(const std::string& path) {
    std::string root = utf8_to_ansi(path);
    // Trailing slashes are cut so that lstat inspects the named entry itself, "a/b/" becoming
    // "a/b"; with the slash a link to a directory would be followed.
    const std::size_t last = root.find_last_not_of('/');
    if (last != std::string::npos)
        root.erase(last + 1);
    struct stat info;
    // Only a real directory is emptied: a link to one is not followed.
    if (root.empty() || lstat(root.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return;
    // FTW_PHYS walks links as entries instead of their targets, and at most 16 descriptors are
    // held open during the walk; the result is ignored.
    nftw(root.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// ---- Path text -----------------------------------------------------------

void pivrel_directory_format_to_windows(std::string& path) { replace_all(path, '/', '\\'); }

void pivrel_directory_format_to_unix(std::string& path) { replace_all(path, '\\', '/'); }

// The default form is the Unix one.
void pivrel_directory_format(std::string& path) { pivrel_directory_format_to_unix(path); }

void pivrel_pathname_format_strictly_to_windows(const std::string& path, std::string& result) {
    format_strictly(path, result, '\\', false, true);
}

std::string pivrel_pathname_format_strictly_to_windows(const std::string& path) {
    std::string result;
    pivrel_pathname_format_strictly_to_windows(path, result);
    return result;
}

void pivrel_pathname_format_strictly_to_unix(const std::string& path, std::string& result) {
    format_strictly(path, result, '/', true, false);
}

std::string pivrel_pathname_format_strictly_to_unix(const std::string& path) {
    std::string result;
    pivrel_pathname_format_strictly_to_unix(path, result);
    return result;
}

void pivrel_pathname_format_strictly(const std::string& path, std::string& result) {
    pivrel_pathname_format_strictly_to_unix(path, result);
}

std::string pivrel_pathname_format_strictly(const std::string& path) {
    return pivrel_pathname_format_strictly_to_unix(path);
}

bool pivrel_absolute_pathname_format_strictly(const std::string& path, std::string& result, bool) {
    result.clear();
    const std::size_t first = path.find_first_not_of(kWhiteSpace);
    // Leading blanks are allowed, but the first real character must be a separator, so "a/b" gives
    // false with an empty result.
    if (first == std::string::npos || !is_separator(path[first]))
        return false;
    std::list<std::string> pieces;
    pivrel_split_piece(path, kSeparators, false, true, pieces);
    std::vector<std::string> kept;
    for (const std::string& piece : pieces) {
        if (piece == ".")
            continue;
        // A ".." with nothing kept is dropped: "/a/../../b" keeps only "b" and gives "/b".
        if (piece == "..") {
            if (!kept.empty())
                kept.pop_back();
            continue;
        }
        kept.push_back(piece);
    }
    for (const std::string& piece : kept)
        result += "/" + piece;
    // The index is valid because a non-blank character was found above. "/a/b/" keeps its trailing
    // "/", and "/" or "/.." keep nothing and give "/".
    if (result.empty() || is_separator(path[path.find_last_not_of(kWhiteSpace)]))
        result += "/";
    return true;
}

std::string pivrel_absolute_pathname_format_strictly(const std::string& path, bool flag) {
    std::string result;
    pivrel_absolute_pathname_format_strictly(path, result, flag);
    return result;
}

// ---- Working directory and process path ----------------------------------

bool pivrel_get_current_work_directory(std::string& path) {
    // getcwd fails when the path does not fit in PATH_MAX bytes.
    char buffer[PATH_MAX] = {};
    path.clear();
    if (getcwd(buffer, sizeof(buffer)) == nullptr)
        return false;
    // A folder name that is not valid text has no UTF-8 path.
    path = ansi_to_utf8(buffer);
    if (path.empty())
        return false;
    if (!ends_with_separator(path))
        path += "/";
    pivrel_directory_format(path);
    return true;
}

bool pivrel_set_current_work_directory(const std::string& path) {
    std::string unix_path = path;
    pivrel_directory_format(unix_path);
    return chdir(unix_path.c_str()) == 0;
}

bool pivrel_extract_path(const char* path, std::string& directory, std::string& file, bool append_separator) {
    directory.clear();
    file.clear();
    if (path == nullptr || *path == '\0')
        return false;
    const std::string text(path);
    // The split is at the last separator of either kind: "dir/sub/f.txt" gives "dir/sub" and
    // "f.txt", "a/" gives an empty file name, and with no separator both outputs get the whole
    // text.
    const std::size_t split = text.find_last_of(kSeparators);
    directory = split == std::string::npos ? text : text.substr(0, split);
    file = split == std::string::npos ? text : text.substr(split + 1);
    if (append_separator) {
        // The "/" is added even after a directory that already ends in one, and then backslashes
        // become slashes.
        directory += "/";
        pivrel_directory_format(directory);
    }
    return true;
}

bool pivrel_extract_directory(const char* path, std::string& directory, bool append_separator) {
    std::string file;
    return pivrel_extract_path(path, directory, file, append_separator);
}

std::string pivrel_extract_directory(const char* path, bool append_separator) {
    std::string directory;
    pivrel_extract_directory(path, directory, append_separator);
    return directory;
}

bool pivrel_extract_file(const char* path, std::string& file) {
    std::string directory;
    return pivrel_extract_path(path, directory, file, false);
}

std::string pivrel_extract_file(const char* path) {
    std::string file;
    pivrel_extract_file(path, file);
    return file;
}

bool pivrel_get_current_process_pathname(std::string& path) {
    // The /proc link names the running executable; readlink does not add a terminator, so the
    // returned length is used.
    const std::string link = "/proc/" + std::to_string(getpid()) + "/exe";
    char buffer[1024] = {};
    const ssize_t length = readlink(link.c_str(), buffer, sizeof(buffer));
    // A result filling the whole buffer may have been cut short, so it counts as failure along
    // with errors and empty results.
    if (length <= 0 || length >= static_cast<ssize_t>(sizeof(buffer)))
        return false;
    path.assign(buffer, static_cast<std::size_t>(length));
    return true;
}

}  // namespace Pivrel
