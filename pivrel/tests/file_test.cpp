/*
 * Tests Pivrel::File and the free file helpers on files in TempDir folders, checking results with
 * read_text, stat and direct reads. A File is reopened for each mode, and the tests show how the
 * two open flags combine. Write with truncate empties the file and allows seeking. Write without
 * truncate appends and refuses seek and tell. Neither flag gives reading. The *_safe wrappers and
 * the stat, size and time helpers are driven through success and failure alike; on failure,
 * outputs are expected to be reset to 0, -1 or zero bytes, and null streams are refused.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "filesystem/file.h"
#include "support/log_files.h"
#include "test_support/temp_dir.h"

namespace {

using Pivrel::File;

TEST(File, TruncateEmptiesAndAppendAddsAtTheEnd) {
    TempDir dir;
    const std::string path = dir.file("f.txt");
    write_text(path, "old contents");

    File file;
    // Opening for writing with truncation empties the file at once, before any write.
    ASSERT_TRUE(file.open(path.c_str(), true, true));
    EXPECT_EQ("", read_text(path));
    ASSERT_TRUE(file.write("hello", 5));
    long long offset = 0;
    EXPECT_TRUE(file.tell(offset));
    EXPECT_EQ(5, offset);
    // This mode allows seeking, so overwriting byte 0 turns hello into Jello.
    EXPECT_TRUE(file.seek(0));
    EXPECT_TRUE(file.write("J", 1));
    file.close();
    EXPECT_EQ("Jello", read_text(path));

    // Writing without truncation appends: seek and tell fail, tell leaves its output at 42, and
    // the text lands after the existing five bytes.
    ASSERT_TRUE(file.open(path.c_str(), true, false));
    EXPECT_FALSE(file.seek(0));
    EXPECT_FALSE(file.seek(0, SEEK_END));
    offset = 42;
    EXPECT_FALSE(file.tell(offset));
    EXPECT_EQ(42, offset);
    EXPECT_TRUE(file.write(" world", 6));
    // flush alone must make the data visible to a separate reader.
    EXPECT_TRUE(file.flush());
    EXPECT_EQ("Jello world", read_text(path));
}

TEST(File, ReadStopsAtTheEndAndRefusesTheWrongMode) {
    TempDir dir;
    const std::string path = dir.file("ten.bin");
    write_text(path, "0123456789");

    File file;
    EXPECT_FALSE(file.open(nullptr, false, false));
    EXPECT_FALSE(file.open("", false, false));
    ASSERT_TRUE(file.open(path.c_str(), false, false));
    char buffer[100];
    // count is set to the bytes actually read, 10 of a 100-byte buffer; the next read still
    // returns true, with 0, and sets end of file.
    unsigned long count = 99;
    EXPECT_TRUE(file.read(buffer, sizeof(buffer), count));
    EXPECT_EQ(10u, count);
    EXPECT_EQ("0123456789", std::string(buffer, count));
    EXPECT_TRUE(file.read(buffer, sizeof(buffer), count));
    EXPECT_EQ(0u, count);
    EXPECT_TRUE(file.is_eof());
    EXPECT_FALSE(file.write("x", 1));
    EXPECT_TRUE(file.seek(4));
    EXPECT_TRUE(file.read(buffer, 3, count));
    EXPECT_EQ("456", std::string(buffer, count));

    // Reopening the same object for appending replaces the read handle, so read fails and zeroes
    // count.
    ASSERT_TRUE(file.open(path.c_str(), true, false));
    count = 7;
    EXPECT_FALSE(file.read(buffer, sizeof(buffer), count));
    EXPECT_EQ(0u, count);

    // A failed open leaves the file closed.
    EXPECT_FALSE(file.open(dir.file("missing/x").c_str(), true, true));
    EXPECT_FALSE(file.is_open());
    EXPECT_FALSE(file.write("x", 1));
}

TEST(File, ReadAndWriteErrorsAreFailures) {
    TempDir dir;
    // A folder opens for reading but cannot be read.
    FILE* folder = Pivrel::file_open_for_read(dir.path().c_str());
    // The read checks run only when opening the folder succeeded.
    if (folder != nullptr) {
        char buffer[16];
        unsigned long count = 1;
        EXPECT_FALSE(Pivrel::file_read(folder, buffer, sizeof(buffer), count));
        EXPECT_EQ(0u, count);
        // file_close takes the pointer by reference and sets it to null, as the next line checks.
        Pivrel::file_close(folder);
        EXPECT_EQ(nullptr, folder);
    }
    // A full device refuses the write once the stream buffer is passed.
    FILE* full = Pivrel::file_open_for_write("/dev/full", true);
    ASSERT_NE(nullptr, full);
    const std::vector<char> data(1 << 16, 'x');
    EXPECT_FALSE(Pivrel::file_write(full, data.data(), data.size()));
    Pivrel::file_close(full);

    // With a null stream every call fails, count becomes 0, offset becomes -1, and eof reports
    // false.
    unsigned long count = 5;
    long long offset = 5;
    EXPECT_FALSE(Pivrel::file_read(nullptr, nullptr, 0, count));
    EXPECT_EQ(0u, count);
    EXPECT_FALSE(Pivrel::file_write(nullptr, "x", 1));
    EXPECT_FALSE(Pivrel::file_seek(nullptr, 0));
    EXPECT_FALSE(Pivrel::file_tell(nullptr, offset));
    EXPECT_EQ(-1, offset);
    EXPECT_FALSE(Pivrel::file_flush(nullptr));
    EXPECT_FALSE(Pivrel::file_eof(nullptr));
}

// Names the test treats as not well-formed text must be refused by open, mkdir and access alike;
// is_empty then shows that no entry was made under any shorter form of the name.
TEST(File, PathThatIsNotWellFormedTextIsNeverShortened) {
    TempDir dir;
    const std::string bad = dir.file("name\xC0\xAF");
    EXPECT_EQ(nullptr, Pivrel::file_open_for_write(bad.c_str(), true));
    EXPECT_FALSE(Pivrel::pivrel_mkdir_safe(bad.c_str()));
    EXPECT_FALSE(Pivrel::pivrel_access_safe(dir.file("name\xED\xA0\x80").c_str()));
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));  // nothing under a shorter name

    // A well-formed multibyte name must still open and then be found by access.
    const std::string euro = dir.file("\xE2\x82\xAC.txt");
    FILE* file = Pivrel::file_open_for_write(euro.c_str(), true);
    ASSERT_NE(nullptr, file);
    Pivrel::file_close(file);
    EXPECT_TRUE(Pivrel::pivrel_access_safe(euro.c_str()));
}

// A trailing run of separators must reach the same inode, for a folder and for the root itself.
TEST(File, StatIgnoresTrailingSeparators) {
    TempDir dir;
    struct stat plain, slashed;
    ASSERT_TRUE(Pivrel::pivrel_stat_safe(dir.path().c_str(), plain));
    ASSERT_TRUE(Pivrel::pivrel_stat_safe((dir.path() + "//").c_str(), slashed));
    EXPECT_EQ(plain.st_ino, slashed.st_ino);
    EXPECT_TRUE(Pivrel::pivrel_stat_safe("/", plain));
    EXPECT_TRUE(Pivrel::pivrel_stat_safe("///", slashed));
    EXPECT_EQ(plain.st_ino, slashed.st_ino);

    struct stat missing;
    // Filled with 0xAB so the check below proves that a failed stat zeroes the whole struct.
    std::memset(&missing, 0xAB, sizeof(missing));
    EXPECT_FALSE(Pivrel::pivrel_stat_safe(dir.file("missing").c_str(), missing));
    const std::vector<char> zero(sizeof(missing), 0);
    EXPECT_EQ(0, std::memcmp(&missing, zero.data(), sizeof(missing)));
    EXPECT_FALSE(Pivrel::pivrel_stat_safe(nullptr, missing));
}

TEST(File, PathIsDirectoryOnlyForRealDirectories) {
    TempDir dir;
    write_text(dir.file("regular"), "x");
    const std::string socket_path = dir.file("socket");
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    ASSERT_EQ(0, mkfifo(dir.file("fifo").c_str(), 0600));

    struct Case {
        std::string path;
        bool found;
        bool is_directory;
    };
    const Case cases[] = {
        {dir.path(), true, true},   {dir.path() + "/", true, true},  {dir.file("regular"), true, false},
        {socket_path, true, false}, {dir.file("fifo"), true, false}, {dir.file("missing"), false, false},
    };
    for (const Case& c : cases) {
        // The return value reports whether the path exists; the flag must be true only for the
        // real folder, with or without a trailing slash.
        bool is_directory = false;
        EXPECT_EQ(c.found, Pivrel::pivrel_path_is_directory(c.path.c_str(), is_directory)) << c.path;
        EXPECT_EQ(c.is_directory, is_directory) << c.path;
    }
    close(fd);
}

TEST(File, FileSystemCallsReportTheirOutcome) {
    TempDir dir;
    const std::string sub = dir.file("sub");
    // umask can only be read by setting it, so it is set and restored at once. The expected mode
    // is 0755 & ~mask, e.g. 0755 with a mask of 022 and 0700 with 077.
    const mode_t mask = umask(022);
    umask(mask);

    EXPECT_TRUE(Pivrel::pivrel_mkdir_safe(sub.c_str()));
    struct stat info;
    ASSERT_EQ(0, stat(sub.c_str(), &info));
    EXPECT_EQ(0755u & ~mask, info.st_mode & 07777);
    EXPECT_FALSE(Pivrel::pivrel_mkdir_safe(sub.c_str()));
    EXPECT_FALSE(Pivrel::pivrel_mkdir_safe(dir.file("no/such").c_str()));
    EXPECT_FALSE(Pivrel::pivrel_mkdir_safe(nullptr));

    const std::string a = dir.file("a");
    const std::string b = dir.file("sub/b");
    write_text(a, "abcdef");
    EXPECT_TRUE(Pivrel::pivrel_truncate_safe(a.c_str(), 2));
    EXPECT_EQ("ab", read_text(a));
    EXPECT_TRUE(Pivrel::pivrel_rename_safe(a.c_str(), b.c_str()));
    EXPECT_FALSE(Pivrel::pivrel_access_safe(a.c_str()));
    // a is gone after the rename, so a second rename fails.
    EXPECT_FALSE(Pivrel::pivrel_rename_safe(a.c_str(), b.c_str()));
    EXPECT_FALSE(Pivrel::pivrel_rename_safe(nullptr, b.c_str()));
    ASSERT_EQ(0, chmod(b.c_str(), 0400));
    // chmod_safe sets mode 0755 outright, here raising 0400 to it.
    EXPECT_TRUE(Pivrel::pivrel_chmod_safe(b.c_str()));
    ASSERT_EQ(0, stat(b.c_str(), &info));
    EXPECT_EQ(0755u, info.st_mode & 07777);
    EXPECT_FALSE(Pivrel::pivrel_rmdir_safe(sub.c_str()));  // not empty
    EXPECT_TRUE(Pivrel::pivrel_unlink_safe(b.c_str()));
    EXPECT_FALSE(Pivrel::pivrel_unlink_safe(b.c_str()));
    EXPECT_TRUE(Pivrel::pivrel_rmdir_safe(sub.c_str()));
    // b was unlinked, so truncate has nothing to act on.
    EXPECT_FALSE(Pivrel::pivrel_truncate_safe(b.c_str(), 0));
}

TEST(File, SizeAndTime) {
    TempDir dir;
    const std::string empty = dir.file("empty");
    write_text(empty, "");
    long long size = 7;
    // An empty file has size 0; a missing one fails and sets size to -1.
    EXPECT_TRUE(Pivrel::file_get_size(empty.c_str(), size));
    EXPECT_EQ(0, size);
    EXPECT_FALSE(Pivrel::file_get_size(dir.file("missing").c_str(), size));
    EXPECT_EQ(-1, size);

    const std::time_t before = std::time(nullptr);
    // Time 0 must read back as 0 while the access time stays at or after the moment before the
    // call, so the given value does not go to the access time.
    EXPECT_TRUE(Pivrel::file_set_time(empty.c_str(), 0));
    long long time = 7;
    EXPECT_TRUE(Pivrel::file_get_time(empty.c_str(), time));
    EXPECT_EQ(0, time);
    struct stat info;
    ASSERT_EQ(0, stat(empty.c_str(), &info));
    EXPECT_GE(info.st_atime, before);
    EXPECT_TRUE(Pivrel::file_set_time(empty.c_str(), 1700000000));
    EXPECT_TRUE(Pivrel::file_get_time(empty.c_str(), time));
    EXPECT_EQ(1700000000, time);
    // A missing file fails both ways, and get_time sets -1.
    EXPECT_FALSE(Pivrel::file_get_time(dir.file("missing").c_str(), time));
    EXPECT_EQ(-1, time);
    EXPECT_FALSE(Pivrel::file_set_time(dir.file("missing").c_str(), 0));
}

}  // namespace
