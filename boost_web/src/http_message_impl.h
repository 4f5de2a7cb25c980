/*
 * Implements the abstract message interfaces over Beast messages by holding a pointer to one and
 * forwarding each accessor to it. HttpMessage carries the shared version, field and body
 * accessors. HttpRequest and HttpResponse add the request line or status line, reaching the
 * message through the protected message(). A view must not outlive the Beast message it was built
 * on, and changes made through it land in that message directly.
 */
#pragma once

#include <string>
#include <utility>

#include <boost/beast/http/message.hpp>

#include "http_message.h"

namespace BoostWeb {

// A view over a Beast message: it writes straight into the message it views and owns nothing.
template <bool isRequest, class Body, class Fields, class Interface>
class HttpMessage : public Interface {
public:
    using message_type = boost::beast::http::message<isRequest, Body, Fields>;

    // Keeps only the address, so the message must stay alive and in place for as long as the view
    // is used.
    explicit HttpMessage(message_type& message) : message_(&message) {}

    void set_version(http_version_t::value_t version) override { message_->version(version); }
    http_version_t::value_t get_version() const override {
        // Beast stores the version as major times ten plus minor, the same numbering as
        // http_version_t, so the cast keeps the value.
        return static_cast<http_version_t::value_t>(message_->version());
    }
    void set_field_server(const std::string& v) override { set(boost::beast::http::field::server, v); }
    std::string get_field_server() const override { return get(boost::beast::http::field::server); }
    void set_field_accept(const std::string& v) override { set(boost::beast::http::field::accept, v); }
    std::string get_field_accept() const override { return get(boost::beast::http::field::accept); }
    void set_field_cookie(const std::string& v) override { set(boost::beast::http::field::cookie, v); }
    std::string get_field_cookie() const override { return get(boost::beast::http::field::cookie); }
    void set_field_user_agent(const std::string& v) override {
        set(boost::beast::http::field::user_agent, v);
    }
    std::string get_field_user_agent() const override { return get(boost::beast::http::field::user_agent); }
    void set_field_content_type(const std::string& v) override {
        set(boost::beast::http::field::content_type, v);
    }
    std::string get_field_content_type() const override {
        return get(boost::beast::http::field::content_type);
    }
    void set_field_content_md5(const std::string& v) override {
        set(boost::beast::http::field::content_md5, v);
    }
    std::string get_field_content_md5() const override { return get(boost::beast::http::field::content_md5); }
    void set_body(const std::string& body) override { message_->body() = body; }
    const std::string& get_body() const override { return message_->body(); }
    void set_body(std::string&& body) override { message_->body() = std::move(body); }
    // No move happens here: how the caller uses the returned rvalue decides whether the body is
    // taken out of the message.
    std::string&& get_body() override { return std::move(message_->body()); }

protected:
    message_type& message() const { return *message_; }

private:
    // Beast's set removes every existing field of that name and stores this single value.
    void set(boost::beast::http::field field, const std::string& value) { message_->set(field, value); }
    std::string get(boost::beast::http::field field) const {
        auto it = message_->find(field);
        // An absent field and a present empty one both give an empty string.
        return it == message_->end() ? std::string() : std::string(it->value());
    }

    message_type* message_;
};

template <class Body, class Fields>
class HttpRequest : public HttpMessage<true, Body, Fields, HttpRequestBase> {
public:
    using HttpMessage<true, Body, Fields, HttpRequestBase>::HttpMessage;

    void set_method(http_method_t::value_t method) override {
        // Relies on http_method_t listing methods in Beast's verb order, because the cast converts
        // the position, not the name.
        this->message().method(static_cast<boost::beast::http::verb>(method));
    }
    http_method_t::value_t get_method() const override {
        return static_cast<http_method_t::value_t>(this->message().method());
    }
    std::string get_method_string() const override { return std::string(this->message().method_string()); }
    void set_target(const std::string& target) override { this->message().target(target); }
    std::string get_target() const override { return std::string(this->message().target()); }
};

template <class Body, class Fields>
class HttpResponse : public HttpMessage<false, Body, Fields, HttpResponseBase> {
public:
    using HttpMessage<false, Body, Fields, HttpResponseBase>::HttpMessage;

    void set_result(http_result_t::value_t result) override { this->message().result(result); }
    http_result_t::value_t get_result() const override {
        // A code missing from http_result_t still casts; a caller that needs the exact number uses
        // get_result_integer.
        return static_cast<http_result_t::value_t>(this->message().result_int());
    }
    unsigned get_result_integer() const override { return this->message().result_int(); }
    void set_reason(const std::string& reason) override { this->message().reason(reason); }
    std::string get_reason() const override { return std::string(this->message().reason()); }
};

}  // namespace BoostWeb
