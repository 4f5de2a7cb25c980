/*
 * Checks the MIME lookup, path joining and case-blind ordering from http_utility.h against fixed
 * expectations. Each table case pairs a path with the type the lookup must give, and the path is
 * printed when a case fails.
 */
#include <gtest/gtest.h>

#include "http_utility.h"

namespace BoostWeb {
namespace {

// Only the text after the last dot of the path decides the type, matched without regard to case:
// "index.HTML" gives text/html and "archive.tar.gz" gives the gzip type. A dot in a directory
// name, as in "docs.d/README", or no dot at all, gives application/octet-stream, as does the empty
// path. A query string stays part of the extension, so "photo.jpg?size=2" is unknown.
TEST(MimeTest, TypeByLastExtension) {
    const struct {
        const char* path;
        const char* type;
    } cases[] = {
        {"/www/index.HTML", "text/html"},
        {"/www/archive.tar.gz", "application/x-gzip"},
        {"/www/docs.d/README", "application/octet-stream"},
        {"/www/file.", "application/x-"},
        {"/www/.svg", "text/xml"},
        {"/www/image.webp", "application/octet-stream"},
        {"/www/photo.jpg?size=2", "application/octet-stream"},
        {"/www/icon.ico", "application/x-ico"},
        {"/www/scan.tif", "application/x-tif"},
        {"/www/scan.tiff", "image/tiff"},
        {"/www/setup.CAB", "application/x-shockwave-flash"},
        {"/www/data.json", "application/json"},
        {"/www/Main.java", "java/*"},
        {"/www/x.tgz", "application/x-tar"},
        {"/www/paper.latex", "application/x-latex"},
        {"noextension", "application/octet-stream"},
        {"", "application/octet-stream"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(get_mime_type(c.path), c.type) << c.path;
    }
}

// The lookup returns a reference to one stored string per type: "a.png" and "c.PNG" give the same
// object even with another lookup in between.
TEST(MimeTest, ReferenceStaysValid) {
    const std::string& first = get_mime_type("a.png");
    get_mime_type("b.gif");
    EXPECT_EQ(&first, &get_mime_type("c.PNG"));
}

// The two parts are joined as they are; no slash is removed or added.
TEST(MimeTest, PathCatenateAddsNothing) {
    EXPECT_EQ(path_catenate("/srv/www", "/index.html"), "/srv/www/index.html");
    EXPECT_EQ(path_catenate("/srv/www/", "/index.html"), "/srv/www//index.html");
    EXPECT_EQ(path_catenate("/", "/index.html"), "//index.html");
}

// Strings that differ only in case are equivalent, so neither is less than the other.
TEST(MimeTest, OrderingIgnoresCase) {
    compare_string_ignore_case_t less;
    EXPECT_FALSE(less("ABC", "abc"));
    EXPECT_FALSE(less("abc", "ABC"));
    EXPECT_TRUE(less("abc", "ABD"));
}

}  // namespace
}  // namespace BoostWeb
