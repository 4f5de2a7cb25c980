/*
 * Tests Pivrel::Directory and the free path helpers by building real entries in TempDir folders
 * with POSIX calls: files, folders, FIFOs, bound Unix sockets and symlinks. Results are checked
 * with lstat-based helpers, so a link counts as itself and is never followed. Directory is driven
 * as open, then a read() loop, then the sub_path accessors for the current entry. The format and
 * extract tests compare strings only, while the create tests run relative paths inside a
 * WorkingDirectory scope.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "filesystem/directory.h"
#include "test_support/temp_dir.h"

namespace {

using Pivrel::Directory;

// Writes one byte through a default ofstream, which creates the file or truncates an existing one.
void touch(const std::string& path) { std::ofstream(path) << "x"; }

// Uses lstat, so any symlink, even a dangling one, counts as present without being followed.
bool exists(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

// Because of lstat, a symlink to a folder reports false; only a real directory entry passes.
bool is_directory(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Binds a Unix socket at path; returns the descriptor.
int bind_socket(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address is value-initialised and at most size minus one bytes are copied, so sun_path
    // keeps a terminating zero and a longer path is cut.
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    return fd;
}

// Maps each entry's full path to its directory flag until read() returns false; the map orders by
// name, so the comparison does not depend on the order in which the folder yields entries.
std::map<std::string, bool> list(Directory& directory) {
    std::map<std::string, bool> entries;
    while (directory.read())
        entries[directory.sub_path_name()] = directory.sub_path_is_directory();
    return entries;
}

// Expects the listing to hold only the two regular files and the two entries that reach a folder,
// the real one and the link to one, each folder path ending in a separator. The FIFO, the socket
// and the dangling link are left out, and sub/hidden must not appear, so read() stays one level
// deep.
TEST(Directory, ListsDirectoriesAndRegularFilesOnly) {
    TempDir dir;
    TempDir outside;
    touch(dir.file("a.txt"));
    touch(dir.file("b.txt"));
    mkdir(dir.file("sub").c_str(), 0755);
    touch(dir.file("sub/hidden"));
    mkfifo(dir.file("fifo").c_str(), 0600);
    const int fd = bind_socket(dir.file("socket"));
    symlink(outside.path().c_str(), dir.file("linked").c_str());
    symlink(dir.file("nowhere").c_str(), dir.file("dangling").c_str());

    // The root is tried bare and with a trailing separator; both must give the same paths, e.g.
    // dir.file("sub/"), so no separator is doubled.
    for (const std::string& root : {dir.path(), dir.path() + "/"}) {
        Directory directory;
        ASSERT_TRUE(directory.open(root.c_str()));
        const std::map<std::string, bool> expected = {
            {dir.file("a.txt"), false},
            {dir.file("b.txt"), false},
            {dir.file("sub/"), true},
            {dir.file("linked/"), true},
        };
        EXPECT_EQ(expected, list(directory));
        // At the end the entry is cleared but the directory stays open.
        EXPECT_FALSE(directory.read());
        EXPECT_EQ("", directory.sub_path_name());
        EXPECT_EQ("", directory.sub_path_short_name());
        EXPECT_TRUE(directory.is_open());
    }
    close(fd);
}

// The folder's only entry is a directory with a multibyte name, so the short name must be that
// bare name, with none of the parent path.
TEST(Directory, ShortNameAndFailedOpen) {
    TempDir dir;
    mkdir(dir.file("\xE2\x82\xAC").c_str(), 0755);
    Directory directory;
    ASSERT_TRUE(directory.open(dir.path().c_str()));
    ASSERT_TRUE(directory.read());
    EXPECT_EQ("\xE2\x82\xAC", directory.sub_path_short_name());
    EXPECT_TRUE(directory.sub_path_is_directory());

    touch(dir.file("file"));
    // Each failed open must close the object even though it was open on dir before, so read() then
    // fails at once.
    for (const char* path : {(const char*)nullptr, "", "/no/such/dir"}) {
        EXPECT_FALSE(directory.open(path));
        EXPECT_FALSE(directory.is_open());
        EXPECT_FALSE(directory.read());
    }
    EXPECT_FALSE(directory.open(dir.file("file").c_str()));
    directory.close();
}

TEST(Directory, CreateRecursiveMakesEveryLevel) {
    TempDir dir;
    {
        WorkingDirectory cwd(dir.path());
        // Relative paths resolve against the WorkingDirectory set above; the repeated call meets
        // an existing tree and must leave it as it is.
        Pivrel::pivrel_create_directory_recursive("a/b/c");
        Pivrel::pivrel_create_directory_recursive("a/b/c");
        // Doubled and trailing separators are expected to collapse, giving x/y.
        Pivrel::pivrel_create_directory_recursive("x//y/");
    }
    EXPECT_TRUE(is_directory(dir.file("a/b/c")));
    EXPECT_TRUE(is_directory(dir.file("x/y")));

    Pivrel::pivrel_create_directory_recursive(dir.file("p/q/r"));
    EXPECT_TRUE(is_directory(dir.file("p/q/r")));

    // A regular file in the way stops it without harm.
    touch(dir.file("file"));
    Pivrel::pivrel_create_directory_recursive(dir.file("file/inner"));
    EXPECT_FALSE(exists(dir.file("file/inner")));
    Pivrel::pivrel_create_directory_recursive("");
}

// Builds a tree holding a read-only file, a folder of mode 0555, a FIFO, a socket and two links
// leading outside, then removes it through a root written with a trailing separator.
TEST(Directory, RemoveRecursiveRemovesTheTreeButNotWhatLinksPointTo) {
    TempDir dir;
    TempDir outside;
    touch(outside.file("keep.txt"));
    chmod(outside.file("keep.txt").c_str(), 0600);
    const std::string root = dir.file("tree");
    mkdir(root.c_str(), 0755);
    mkdir((root + "/one").c_str(), 0755);
    mkdir((root + "/one/two").c_str(), 0555);
    touch(root + "/top.txt");
    touch(root + "/one/two/deep.txt");
    chmod((root + "/top.txt").c_str(), 0444);
    mkfifo((root + "/one/fifo").c_str(), 0600);
    const int fd = bind_socket(root + "/one/socket");
    symlink(outside.path().c_str(), (root + "/one/out").c_str());
    symlink(outside.file("keep.txt").c_str(), (root + "/file_link").c_str());
    chmod((root + "/one/two").c_str(), 0555);

    Pivrel::pivrel_remove_directory_recursive(root + "/");
    close(fd);
    EXPECT_FALSE(exists(root));
    // keep.txt is reachable from the tree only through the two links, so its survival shows each
    // link was removed as an entry, not followed.
    EXPECT_TRUE(exists(outside.file("keep.txt")));
    struct stat info;
    ASSERT_EQ(0, stat(outside.file("keep.txt").c_str(), &info));
    EXPECT_EQ(0600u, info.st_mode & 07777);  // the link's target kept its mode

    // A link named as the root is not followed either.
    const std::string link = dir.file("link");
    symlink(outside.path().c_str(), link.c_str());
    Pivrel::pivrel_remove_directory_recursive(link);
    // A trailing separator normally makes a path resolve through the link to the folder it names,
    // so this call must still leave the outside folder alone.
    Pivrel::pivrel_remove_directory_recursive(link + "/");
    EXPECT_TRUE(exists(outside.file("keep.txt")));

    Pivrel::pivrel_remove_directory_recursive("");
    Pivrel::pivrel_remove_directory_recursive(dir.file("missing"));
}

// Both slash kinds count as separators, and runs of them collapse to one while a trailing one is
// kept: a\b//c/ becomes a/b/c/ and a\b\c\. The Windows form keeps a doubled leading separator but
// drops a single one, so /a/b gives a\b and / gives an empty string.
TEST(Directory, PathFormats) {
    struct Case {
        const char* path;
        const char* unix_form;
        const char* windows_form;
    };
    const Case cases[] = {
        {"a\\b//c/", "a/b/c/", "a\\b\\c\\"},
        {"\\\\x", "/x", "\\\\x"},
        {"//srv//share/", "/srv/share/", "\\\\srv\\share\\"},
        {"/a/b", "/a/b", "a\\b"},
        {"a//b\\c", "a/b/c", "a\\b\\c"},
        {"/", "/", ""},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.unix_form, Pivrel::pivrel_pathname_format_strictly_to_unix(c.path)) << c.path;
        EXPECT_EQ(c.unix_form, Pivrel::pivrel_pathname_format_strictly(c.path)) << c.path;
        EXPECT_EQ(c.windows_form, Pivrel::pivrel_pathname_format_strictly_to_windows(c.path)) << c.path;
    }
    std::string path = "a/b\\c";
    Pivrel::pivrel_directory_format_to_windows(path);
    EXPECT_EQ("a\\b\\c", path);
    Pivrel::pivrel_directory_format(path);
    EXPECT_EQ("a/b/c", path);
}

// Dot segments are resolved: /a/./b/../c/ drops . and b to give /a/c/, and .. above the root stays
// at /. Leading blanks become a first folder name, so "  /a/b/" gives "/  /a/b/", while a relative
// path or an all-whitespace string fails.
TEST(Directory, AbsolutePathFormat) {
    struct Case {
        const char* path;
        bool ok;
        const char* result;
    };
    const Case cases[] = {
        {"/a/./b/../c/", true, "/a/c/"},
        {"/../..", true, "/"},
        {"\\a\\\\b", true, "/a/b"},
        {"  /a/b/", true, "/  /a/b/"},
        {"/a/b/..", true, "/a"},
        {"a/b", false, ""},
        {"", false, ""},
        {" \t\n", false, ""},
    };
    for (const Case& c : cases) {
        // Seeded with stale text so each case shows the output is overwritten, and emptied on
        // failure.
        std::string result = "stale";
        EXPECT_EQ(c.ok, Pivrel::pivrel_absolute_pathname_format_strictly(c.path, result, true)) << c.path;
        EXPECT_EQ(c.result, result) << c.path;
        EXPECT_EQ(c.result, Pivrel::pivrel_absolute_pathname_format_strictly(c.path, false));
    }
}

// A path with no separator counts as both directory and file, so b.txt yields b.txt, b.txt/ and
// b.txt. With the separator flag the directory comes back in forward-slash form, as D:/dir/ from
// D:\dir\f.log; without it the original separators stay. For /x/ the file name is empty.
TEST(Directory, ExtractParts) {
    struct Case {
        const char* path;
        const char* directory;
        const char* directory_with_separator;
        const char* file;
    };
    const Case cases[] = {
        {"/a/b.txt", "/a", "/a/", "b.txt"},
        {"b.txt", "b.txt", "b.txt/", "b.txt"},
        {"D:\\dir\\f.log", "D:\\dir", "D:/dir/", "f.log"},
        {"a/b\\c", "a/b", "a/b/", "c"},
        {"/x/", "/x", "/x/", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.directory, Pivrel::pivrel_extract_directory(c.path, false)) << c.path;
        EXPECT_EQ(c.directory_with_separator, Pivrel::pivrel_extract_directory(c.path, true));
        EXPECT_EQ(c.file, Pivrel::pivrel_extract_file(c.path)) << c.path;
        std::string directory, file;
        EXPECT_TRUE(Pivrel::pivrel_extract_path(c.path, directory, file, true));
        EXPECT_EQ(c.directory_with_separator, directory);
        EXPECT_EQ(c.file, file);
    }
    // Null and empty paths must fail and clear the outputs rather than keep the stale text.
    for (const char* path : {(const char*)nullptr, ""}) {
        std::string directory = "stale", file = "stale";
        EXPECT_FALSE(Pivrel::pivrel_extract_directory(path, directory, true));
        EXPECT_EQ("", directory);
        EXPECT_FALSE(Pivrel::pivrel_extract_file(path, file));
        EXPECT_EQ("", file);
        directory = file = "stale";
        EXPECT_FALSE(Pivrel::pivrel_extract_path(path, directory, file, false));
        EXPECT_EQ("", directory + file);
    }
}

TEST(Directory, WorkingDirectoryAndProcessPath) {
    TempDir dir;
    mkdir(dir.file("sub").c_str(), 0755);
    {
        WorkingDirectory restore("/");
        std::string path;
        EXPECT_TRUE(Pivrel::pivrel_get_current_work_directory(path));
        EXPECT_EQ("/", path);
        // The backslash before sub is accepted as a separator, and the directory reads back with a
        // trailing separator added.
        EXPECT_TRUE(Pivrel::pivrel_set_current_work_directory(dir.path() + "\\sub"));
        EXPECT_TRUE(Pivrel::pivrel_get_current_work_directory(path));
        EXPECT_EQ(dir.file("sub/"), path);
        EXPECT_FALSE(Pivrel::pivrel_set_current_work_directory(dir.file("missing")));
        EXPECT_FALSE(Pivrel::pivrel_set_current_work_directory(""));
    }
    std::string process = "untouched";
    ASSERT_TRUE(Pivrel::pivrel_get_current_process_pathname(process));
    EXPECT_NE(std::string::npos, process.find("pivrel_tests")) << process;
}

}  // namespace
