/*
 * Tests Pivrel::Ini by writing small INI texts, loading them and reading values back, then
 * changing values, saving and comparing the saved text. load takes the path, the comment character
 * and two flags. The tests show that the first flag must be set for set_value and save to work and
 * lets a missing file load as empty. The second flag selects the spaced " = " and "[ name ]"
 * output over the compact form. A save must leave no path + "_tmp.ini" file behind, writes nothing
 * when nothing changed, and on failure must leave the original text in place; one test checks this
 * in a child process under a file-size limit.
 */
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "config/ini.h"
#include "support/log_files.h"
#include "test_support/temp_dir.h"

namespace {

using Pivrel::Ini;

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

TEST(Ini, ReadsSectionsKeysAndComments) {
    TempDir dir;
    const std::string path = dir.file("a.ini");
    write_text(path,
               "; a comment line\n"
               "key=value=more\r\n"
               "flag\n"
               "=value\n"
               "\n"
               "  [ net ]  \n"
               "port = 80 ; note\n"
               "dup = 1\n"
               "dup = 2\n"
               "[raw] ; the raw section\n"
               "dup = 3\n"
               "[half\n"
               "x=1\n"
               "[]\n"
               "late = back in the unnamed section\n");
    Ini ini;
    // Comment character ';', not writable, compact form.
    ASSERT_TRUE(ini.load(path, ';', false, false));

    struct Case {
        const char* section;
        const char* key;
        bool found;
        const char* value;
    };
    // Values split at the first '=', so key=value=more keeps value=more, and a CRLF ending is
    // stripped; a bare flag has an empty value, and a line with an empty key is dropped. Headers
    // are trimmed of blanks and of a trailing comment. An unclosed [half still names a section,
    // and [] returns to the unnamed one. The first of duplicate keys wins, and section names are
    // case-sensitive.
    const Case cases[] = {
        {"", "key", true, "value=more"},
        {"", "flag", true, ""},
        {"", "", false, ""},
        {"net", "port", true, "80"},
        {"net", "dup", true, "1"},
        {"raw", "dup", true, "3"},
        {"raw]", "dup", false, ""},
        {"half", "x", true, "1"},
        {"", "late", true, "back in the unnamed section"},
        {"NET", "port", false, ""},
        {"net", "missing", false, ""},
    };
    for (const Case& c : cases) {
        std::string value = "untouched";
        EXPECT_EQ(c.found, ini.get_value(c.section, c.key, value)) << c.section << "/" << c.key;
        // A miss must leave the output untouched.
        EXPECT_EQ(c.found ? c.value : "untouched", value) << c.section << "/" << c.key;
    }
}

TEST(Ini, CommentCharacterAndMissingFile) {
    TempDir dir;
    const std::string path = dir.file("c.ini");
    write_text(path, "a = 1 # hash ; semicolon\n");
    Ini ini;
    std::string value;
    ASSERT_TRUE(ini.load(path, '#', false, false));
    EXPECT_TRUE(ini.get_value("", "a", value));
    EXPECT_EQ("1", value);
    // A blank is not taken as the comment character; the value is then cut at ';' instead and
    // keeps "1 # hash".
    for (char blank : {' ', '\t'}) {
        ASSERT_TRUE(ini.load(path, blank, false, false));
        EXPECT_TRUE(ini.get_value("", "a", value));
        EXPECT_EQ("1 # hash", value);
    }

    // A failed load drops the values read before.
    EXPECT_FALSE(ini.load(dir.file("missing.ini"), ';', false, false));
    EXPECT_FALSE(ini.get_value("", "a", value));
    // Loaded writable, a missing file counts as an empty document, and loading does not create it.
    EXPECT_TRUE(ini.load(dir.file("missing.ini"), ';', true, false));
    EXPECT_FALSE(exists(dir.file("missing.ini")));
}

TEST(Ini, BufferAndTypedReads) {
    TempDir dir;
    const std::string path = dir.file("t.ini");
    write_text(path, "four=abcd\nthree=abc\nsize = 20 ; MiB\non=true\none=1\n");
    Ini ini;
    ASSERT_TRUE(ini.load(path, ';', false, false));

    char buffer[4];
    std::memset(buffer, 'z', sizeof(buffer));
    // A four-character value needs five bytes with the terminator, so the read fails and leaves
    // the buffer as it was.
    EXPECT_FALSE(ini.get_value("", "four", buffer, sizeof(buffer)));
    EXPECT_EQ('z', buffer[0]);
    EXPECT_FALSE(ini.get_value("", "three", nullptr, sizeof(buffer)));
    EXPECT_TRUE(ini.get_value("", "three", buffer, sizeof(buffer)));
    EXPECT_EQ(0, std::memcmp(buffer, "abc", 4));

    unsigned long size = 0;
    // The inline comment is cut before the number is parsed, giving 20.
    EXPECT_TRUE(ini.get_value("", "size", size));
    EXPECT_EQ(20u, size);
    bool on = false;
    EXPECT_TRUE(ini.get_value("", "on", on));
    EXPECT_TRUE(on);
    // Only true reads as a bool; 1 fails.
    EXPECT_FALSE(ini.get_value("", "one", on));
    EXPECT_FALSE(ini.get_value("", "missing", size));
}

TEST(Ini, SavesInCompactAndSpacedForm) {
    struct Case {
        bool spaced;
        const char* expected;
    };
    const Case cases[] = {
        {false, "top=1\nnew=2\n[net]\nport=8080\nhost=a b\n[log]\nlevel=3\n"},
        {true, "top = 1\nnew = 2\n[ net ]\nport = 8080\nhost = a b\n[ log ]\nlevel = 3\n"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string path = dir.file("s.ini");
        // The leading comment and the second host line are dropped on save, and the new log
        // section goes at the end.
        write_text(path, "; dropped\ntop = 1\n[net]\nport = 80\nhost = a b\nhost = dropped\n");
        Ini ini;
        ASSERT_TRUE(ini.load(path, ';', true, c.spaced));
        EXPECT_TRUE(ini.set_value("net", "port", "8080"));
        EXPECT_TRUE(ini.set_value("log", "level", "3"));
        // A new unnamed key is saved after the existing one and ahead of every header.
        EXPECT_TRUE(ini.set_value("", "new", std::string("2")));
        ASSERT_TRUE(ini.save());
        EXPECT_EQ(c.expected, read_text(path));
        EXPECT_FALSE(exists(path + "_tmp.ini"));

        Ini reread;
        ASSERT_TRUE(reread.load(path, ';', false, false));
        std::string value;
        EXPECT_TRUE(reread.get_value("", "new", value));
        EXPECT_EQ("2", value);
        EXPECT_TRUE(reread.get_value("net", "port", value));
        EXPECT_EQ("8080", value);

        // Nothing changed since: save() writes nothing.
        std::remove(path.c_str());
        EXPECT_TRUE(ini.save());
        EXPECT_FALSE(exists(path));
    }
}

TEST(Ini, StartsFromAMissingFileAndKeepsUnnamedKeysFirst) {
    TempDir dir;
    const std::string path = dir.file("new.ini");
    Ini ini;
    // A writable load of a missing file starts empty; the unnamed key set after a section still
    // saves ahead of that section's header.
    ASSERT_TRUE(ini.load(path, ';', true, true));
    EXPECT_TRUE(ini.set_value("net", "port", "80"));
    EXPECT_TRUE(ini.set_value("", "top", "x"));
    ASSERT_TRUE(ini.save());
    EXPECT_EQ("top = x\n[ net ]\nport = 80\n", read_text(path));

    // A later "[]" header in the file still saves its keys ahead of every header.
    write_text(path, "[a]\nk=1\n[]\nlate=2\n");
    ASSERT_TRUE(ini.load(path, ';', true, false));
    EXPECT_TRUE(ini.save(path));
    EXPECT_EQ("late=2\n[a]\nk=1\n", read_text(path));
}

TEST(Ini, RefusesWritesTheFileCouldNotGiveBack) {
    TempDir dir;
    Ini ini;
    EXPECT_FALSE(ini.set_value("s", "k", "v"));  // not loaded writable
    ASSERT_FALSE(ini.load(dir.file("x.ini"), ';', false, false));
    EXPECT_FALSE(ini.set_value("s", "k", "v"));
    EXPECT_FALSE(ini.save());
    EXPECT_FALSE(ini.save(dir.file("x.ini")));

    ASSERT_TRUE(ini.load(dir.file("x.ini"), ';', true, false));
    struct Case {
        const char* section;
        const char* key;
        const char* value;
    };
    // Refused: an empty or blank key, a key holding '=' or starting with '[' even after blanks, a
    // line break in any part, and the comment character in a value or section name. A ']' in a key
    // and '=' or brackets in a value are accepted and read back unchanged.
    const Case refused[] = {
        {"s", "", "v"},    {"s", "  ", "v"},    {"s", "a=b", "v"},  {"s", "[k", "v"},
        {"s", " [k", "v"}, {"s", "k\n", "v"},   {"s", "k", "a\nb"}, {"s", "k", "a\rb"},
        {"s\n", "k", "v"}, {"s", "k", "a ; b"}, {"s;", "k", "v"},
    };
    for (const Case& c : refused) {
        EXPECT_FALSE(ini.set_value(c.section, c.key, c.value)) << c.section << "/" << c.key;
    }
    EXPECT_FALSE(ini.set_value("s", "k", static_cast<const char*>(nullptr)));
    EXPECT_TRUE(ini.set_value("s", "k]", "a=b [c]"));
    ASSERT_TRUE(ini.save());
    Ini reread;
    ASSERT_TRUE(reread.load(dir.file("x.ini"), ';', false, false));
    std::string value;
    EXPECT_TRUE(reread.get_value("s", "k]", value));
    EXPECT_EQ("a=b [c]", value);
}

// Runs in a child process: saves with the file size limited to 8 bytes and
// exits 0 when the save failed and the original is back unchanged.
void save_under_file_size_limit(Ini& ini, const std::string& path) {
    // Ignoring SIGXFSZ makes a write past the limit fail with an error instead of killing the
    // child.
    std::signal(SIGXFSZ, SIG_IGN);
    // Eight bytes is below the 14-byte original, so the new text cannot be written in full.
    const struct rlimit limit = {8, 8};
    setrlimit(RLIMIT_FSIZE, &limit);
    ini.set_value("net", "long", std::string(100, 'x'));
    if (ini.save())
        std::exit(1);
    if (read_text(path) != "[net]\nport=80\n")
        std::exit(2);
    std::exit(exists(path + "_tmp.ini") ? 3 : 0);
}

TEST(Ini, FailedSaveLeavesTheOriginal) {
    TempDir dir;
    const std::string path = dir.file("keep.ini");
    write_text(path, "[net]\nport=80\n");
    write_text(dir.file("file"), "in the way");
    Ini ini;
    ASSERT_TRUE(ini.load(path, ';', true, false));
    ASSERT_TRUE(ini.set_value("net", "port", "81"));
    // Both targets lie under a path that is not a folder, so the saves fail and the loaded file
    // keeps its text.
    EXPECT_FALSE(ini.save(dir.file("file/keep.ini")));
    EXPECT_FALSE(ini.save(dir.file("missing/keep.ini")));
    EXPECT_EQ("[net]\nport=80\n", read_text(path));

    // A write that fails part-way (the file size limit) puts the original back.
    EXPECT_EXIT(save_under_file_size_limit(ini, path), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ("[net]\nport=80\n", read_text(path));
}

}  // namespace
