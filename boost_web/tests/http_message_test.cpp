// The message views write straight into the Beast messages they view.
#include <gtest/gtest.h>

#include <boost/beast/http/string_body.hpp>

#include "http_message_impl.h"

namespace BoostWeb {
namespace {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Each field's setter and getter are called through member pointers. Calling the setter twice and
// then finding one field shows that a set replaces the field rather than adding a second one.
TEST(HttpMessageTest, FieldSettersReplaceAndGettersCopy) {
    Response message{http::status::ok, 11};
    message.set(http::field::content_type, "text/html");
    HttpResponse<http::string_body, http::fields> view(message);
    using Setter = void (HttpMessageBase::*)(const std::string&);
    using Getter = std::string (HttpMessageBase::*)() const;
    const struct {
        Setter set;
        Getter get;
        http::field field;
    } cases[] = {
        {&HttpMessageBase::set_field_server, &HttpMessageBase::get_field_server, http::field::server},
        {&HttpMessageBase::set_field_accept, &HttpMessageBase::get_field_accept, http::field::accept},
        {&HttpMessageBase::set_field_cookie, &HttpMessageBase::get_field_cookie, http::field::cookie},
        {&HttpMessageBase::set_field_user_agent, &HttpMessageBase::get_field_user_agent,
         http::field::user_agent},
        {&HttpMessageBase::set_field_content_type, &HttpMessageBase::get_field_content_type,
         http::field::content_type},
        {&HttpMessageBase::set_field_content_md5, &HttpMessageBase::get_field_content_md5,
         http::field::content_md5},
    };
    for (const auto& c : cases) {
        // Content-Type was set before the view was made, so only the other fields start out empty.
        if (c.field != http::field::content_type) {
            EXPECT_EQ((view.*c.get)(), "");
        }
        (view.*c.set)("one");
        (view.*c.set)("two");
        EXPECT_EQ((view.*c.get)(), "two");
        // The count is taken on the Beast message itself, which shows that the view writes
        // straight into it.
        EXPECT_EQ(message.count(c.field), 1u);
    }
}

TEST(HttpMessageTest, RequestView) {
    Request message{http::verb::get, "/x?y=1", 10};
    message.method_string("BREW");
    message.body() = "payload";
    const HttpRequest<http::string_body, http::fields> view(message);
    // BREW is not one of Beast's verbs, so get_method reports unknown while get_method_string
    // keeps the text.
    EXPECT_EQ(view.get_method(), http_method_t::unknown);
    EXPECT_EQ(view.get_method_string(), "BREW");
    EXPECT_EQ(view.get_target(), "/x?y=1");
    // The version 10 given to the message maps to http_10.
    EXPECT_EQ(view.get_version(), http_version_t::http_10);
    EXPECT_EQ(view.get_body(), "payload");
    EXPECT_EQ(view.get_field_cookie(), "");

    // The const view above only reads; this non-const view over the same message writes into it.
    HttpRequest<http::string_body, http::fields> writable(message);
    writable.set_method(http_method_t::post);
    writable.set_target("/z");
    EXPECT_EQ(message.method(), http::verb::post);
    EXPECT_EQ(message.target(), "/z");
    // The body is still readable after the method and target have been replaced.
    std::string taken = writable.get_body();
    EXPECT_EQ(taken, "payload");
}

TEST(HttpMessageTest, ResponseView) {
    Response message{http::status::ok, 11};
    HttpResponse<http::string_body, http::fields> view(message);
    view.set_result(http_result_t::accepted);
    view.set_reason("Taken");
    view.set_version(http_version_t::http_10);
    view.set_body(std::string("body"));
    EXPECT_EQ(message.result(), http::status::accepted);
    EXPECT_EQ(view.get_result(), http_result_t::accepted);
    // The integer form of accepted is 202.
    EXPECT_EQ(view.get_result_integer(), 202u);
    EXPECT_EQ(view.get_reason(), "Taken");
    EXPECT_EQ(message.version(), 10u);
    EXPECT_EQ(message.body(), "body");
    // These pin two of http_method_t's values to Beast's verb values at compile time.
    static_assert(http_method_t::connect == static_cast<unsigned>(http::verb::connect));
    static_assert(http_method_t::unlink == static_cast<unsigned>(http::verb::unlink));
}

}  // namespace
}  // namespace BoostWeb
