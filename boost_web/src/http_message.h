/*
 * Declares a library-neutral view of HTTP traffic: enums for versions, methods and status codes,
 * and abstract connection, request and response interfaces that a service reads and fills.
 * Requests and responses share the version, field and body accessors of HttpMessageBase. Requests
 * add the method and target, and responses add the status and reason. The enum values are cast
 * straight to and from Beast's own types, so their numbering must stay in step with Beast's.
 */
#pragma once

#include <string>

namespace BoostWeb {

// Values pass through to the HTTP library unchanged, so they keep its numbering.
struct http_version_t {
    // The number is major times ten plus minor, so 11 is HTTP/1.1. A version outside these two
    // still casts to this type but matches no enumerator.
    enum value_t : unsigned { http_10 = 10, http_11 = 11 };
};

struct http_method_t {
    // Order matters: each enumerator's position is cast directly to and from Beast's verb, so
    // inserting or reordering one shifts every method after it. Request handling also compares
    // positions and passes only methods ordered no later than connect to the service.
    enum value_t : unsigned {
        unknown = 0,
        delete_,
        get,
        head,
        post,
        put,
        connect,
        options,
        trace,
        copy,
        lock,
        mkcol,
        move,
        propfind,
        proppatch,
        search,
        unlock,
        bind,
        rebind,
        unbind,
        acl,
        report,
        mkactivity,
        checkout,
        merge,
        msearch,
        notify,
        subscribe,
        unsubscribe,
        patch,
        purge,
        mkcalendar,
        link,
        unlink
    };
};

struct http_result_t {
    // The values are the numeric status codes themselves. A code not listed here is still
    // available through get_result_integer.
    enum value_t : unsigned {
        continue_ = 100,
        switching_protocols = 101,
        ok = 200,
        created = 201,
        accepted = 202,
        no_content = 204,
        moved_permanently = 301,
        found = 302,
        not_modified = 304,
        bad_request = 400,
        unauthorized = 401,
        forbidden = 403,
        not_found = 404,
        internal_server_error = 500,
        not_implemented = 501,
        service_unavailable = 503
    };
};

// The connection a request came in on.
class HttpConnectionBase {
public:
    virtual ~HttpConnectionBase() = default;
    // Both results come back through the out parameters, with the address as a string.
    virtual void get_host_address(std::string& ip, unsigned short& port) const = 0;
    virtual void get_peer_address(std::string& ip, unsigned short& port) const = 0;
};

// What requests and responses share. Setters replace any field of the same name;
// getters return a copy, empty when the field is absent.
class HttpMessageBase {
public:
    virtual ~HttpMessageBase() = default;
    virtual void set_version(http_version_t::value_t version) = 0;
    virtual http_version_t::value_t get_version() const = 0;
    virtual void set_field_server(const std::string& value) = 0;
    virtual std::string get_field_server() const = 0;
    virtual void set_field_accept(const std::string& value) = 0;
    virtual std::string get_field_accept() const = 0;
    virtual void set_field_cookie(const std::string& value) = 0;
    virtual std::string get_field_cookie() const = 0;
    virtual void set_field_user_agent(const std::string& value) = 0;
    virtual std::string get_field_user_agent() const = 0;
    virtual void set_field_content_type(const std::string& value) = 0;
    virtual std::string get_field_content_type() const = 0;
    virtual void set_field_content_md5(const std::string& value) = 0;
    virtual std::string get_field_content_md5() const = 0;
    virtual void set_body(const std::string& body) = 0;
    virtual const std::string& get_body() const = 0;
    virtual void set_body(std::string&& body) = 0;
    // Returns the body as an rvalue so a caller can move it out. Taking it through this overload
    // may leave the message's body empty.
    virtual std::string&& get_body() = 0;
};

class HttpRequestBase : public HttpMessageBase {
public:
    virtual void set_method(http_method_t::value_t method) = 0;
    virtual http_method_t::value_t get_method() const = 0;
    // The method as received, also for one the parser does not recognise.
    virtual std::string get_method_string() const = 0;
    virtual void set_target(const std::string& target) = 0;
    virtual std::string get_target() const = 0;
};

class HttpResponseBase : public HttpMessageBase {
public:
    virtual void set_result(http_result_t::value_t result) = 0;
    virtual http_result_t::value_t get_result() const = 0;
    virtual unsigned get_result_integer() const = 0;
    virtual void set_reason(const std::string& reason) = 0;
    virtual std::string get_reason() const = 0;
};

}  // namespace BoostWeb
