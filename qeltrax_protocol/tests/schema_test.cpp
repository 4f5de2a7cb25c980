/*
 * Checks how the generated local_service messages encode and parse. Zero and empty fields are left
 * out, broken UTF-8 in a string is refused, undeclared fields survive a round trip, and an
 * explicitly optional field is written once it is set.
 */
#include <string>

#include <gtest/gtest.h>

#include "local_service.pb.h"

namespace {

TEST(LocalServiceSchema, ConnectionCountZeroIsEmptyAndEmptyParsesToZero) {
    local_service::connection_count count;
    // A count of zero is the default and so writes no bytes; parsing nothing resets a set value to
    // zero.
    count.set_count(0);
    EXPECT_EQ(count.SerializeAsString(), "");

    local_service::connection_count parsed;
    parsed.set_count(9);
    ASSERT_TRUE(parsed.ParseFromArray("", 0));
    EXPECT_EQ(parsed.count(), 0);
}

TEST(LocalServiceSchema, CheckAsTheHostSendsItIsEighteenBytes) {
    local_service::check check;
    // message_id 0 is left out, leaving only the sign field: two bytes ahead of the 16 characters,
    // 18 bytes in all.
    check.set_message_id(0);
    check.set_sign("ABCDEFGHIJKLMNOP");
    EXPECT_EQ(check.SerializeAsString(), std::string("\x12\x10", 2) + "ABCDEFGHIJKLMNOP");
}

TEST(LocalServiceSchema, RegisterPortWritesOnlyTheNonZeroPort) {
    struct Case {
        int port;
        std::string bytes;
    };
    const Case cases[] = {
        {1, std::string("\x10\x01", 2)},
        {300, std::string("\x10\xac\x02", 3)},
        {65535, std::string("\x10\xff\xff\x03", 4)},
    };
    for (const Case& c : cases) {
        local_service::register_capturer_port msg;
        msg.set_message_id(0);
        // Only free_port is non-zero, so it alone appears, and its bytes grow with the size of the
        // port.
        msg.set_free_port(c.port);
        msg.set_professional_port(0);
        EXPECT_EQ(msg.SerializeAsString(), c.bytes) << c.port;
    }
}

TEST(LocalServiceSchema, ParsingChecksUtf8AndKeepsUnknownFields) {
    local_service::check_response bad;
    const std::string invalid("\x12\x02\xc3\x28", 4);  // sign = broken UTF-8
    EXPECT_FALSE(bad.ParseFromArray(invalid.data(), static_cast<int>(invalid.size())));

    local_service::check_response good;
    // sign "ok", then field 9 (varint 5), which the schema does not declare
    const std::string with_unknown("\x12\x02ok\x48\x05", 6);
    ASSERT_TRUE(good.ParseFromArray(with_unknown.data(), static_cast<int>(with_unknown.size())));
    EXPECT_EQ(good.sign(), "ok");
    EXPECT_EQ(good.SerializeAsString(), with_unknown);

    local_service::register_clipboard_port_response empty;
    // A message that declares neither field still parses these bytes.
    EXPECT_TRUE(empty.ParseFromArray(with_unknown.data(), static_cast<int>(with_unknown.size())));
}

TEST(LocalServiceSchema, MessageTypeNumbersAndOptionalPresence) {
    // Valid message numbers run from 0 to 27 at the ends checked here.
    EXPECT_TRUE(local_service::message_type_IsValid(0));
    EXPECT_TRUE(local_service::message_type_IsValid(27));
    EXPECT_FALSE(local_service::message_type_IsValid(28));
    EXPECT_EQ(local_service::msg_check_response, 3);
    EXPECT_EQ(local_service::msg_connection_count, 17);
    EXPECT_EQ(version_too_low_no_force, 20);

    local_service::device_control_switch sw;
    EXPECT_FALSE(sw.has_voice());
    sw.set_voice(false);  // explicit presence: sent even at its default
    EXPECT_TRUE(sw.has_voice());
    EXPECT_EQ(sw.SerializeAsString(), std::string("\x20\x00", 2));
}

}  // namespace
