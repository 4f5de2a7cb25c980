/*
 * Turns one parsed HTTP request into the single response sent for it. The target is checked first.
 * Targets the service marks as paths are served as regular files under the document root, and all
 * others go to the service, which fills a prefilled string response through the view classes.
 * Replies carry the same server and CORS headers and mirror the request's keep-alive, and for HEAD
 * they are cut down to their headers at the end.
 */
#include "http_request_handler.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "http_message_impl.h"
#include "http_utility.h"

namespace BoostWeb {

namespace http = boost::beast::http;

namespace {

const char k_server[] = "boost web server 1.0 by quelt";

template <class Response>
void set_common_fields(Response& response, const std::string& content_type) {
    response.set(http::field::server, k_server);
    response.set(http::field::content_type, content_type);
    response.set(http::field::access_control_allow_origin, "*");
}

HttpStringResponse reply_text(const HttpStringRequest& request, http::status status,
                              const std::string& body) {
    // Copies the request's version so an HTTP/1.0 client gets a 1.0 status line. prepare_payload
    // below then sets Content-Length from the body.
    HttpStringResponse response{status, request.version()};
    set_common_fields(response, "text/html");
    response.keep_alive(request.keep_alive());
    response.body() = body;
    response.prepare_payload();
    return response;
}

HttpStringResponse reply_bad_request(const HttpStringRequest& request, const std::string& text) {
    return reply_text(request, http::status::bad_request, text);
}

HttpStringResponse reply_not_found(const HttpStringRequest& request, const std::string& target) {
    return reply_text(request, http::status::not_found,
                      "The resource '" + escape_html(target) + "' was not found");
}

HttpStringResponse reply_server_error(const HttpStringRequest& request, const std::string& what) {
    return reply_text(request, http::status::internal_server_error,
                      "An error occurred: '" + escape_html(what) + "'");
}

bool is_illegal_target(const std::string& target) {
    // A target must be nonempty, start with a slash, and hold no embedded NUL, which would cut the
    // C string handed to the file system.
    if (target.empty() || target[0] != '/' || target.find('\0') != std::string::npos) {
        return true;
    }
    // The appended slash lets a trailing segment match too: "/a/.." becomes "/a/../" and is
    // refused, while "/a..b" is not. Backslashes count as separators as well.
    std::string copy = target + "/";
    for (auto& c : copy) {
        if (c == '\\')
            c = '/';
    }
    return copy.find("/../") != std::string::npos;
}

std::string canonical_path(const std::string& path, int& error) {
    // With a null buffer, realpath allocates its result with malloc, hence free as the deleter. On
    // failure errno is read at once.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    error = resolved ? 0 : errno;
    return resolved ? std::string(resolved.get()) : std::string();
}

bool is_below(const std::string& path, const std::string& root) {
    if (root == "/")
        return true;
    // With root "/srv/www", "/srv/www/a" is below but "/srv/www2/a" is not. Root "/" needs its own
    // case because its prefix would be "//".
    return path == root || path.compare(0, root.size() + 1, root + "/") == 0;
}

bool is_missing(int error) { return error == ENOENT || error == ENOTDIR; }

// Resolves links and dots and keeps only regular files inside the root: an empty root,
// a path leaving the root and anything but a regular file count as missing (error ENOENT).
std::string resolve_file(const std::string& doc_root, const std::string& path, int& error) {
    // Starts at ENOENT so the empty-root return below reports the file as missing rather than as
    // success.
    error = ENOENT;
    if (doc_root.empty())
        return std::string();
    std::string root = canonical_path(doc_root, error);
    if (error)
        return std::string();
    std::string file = canonical_path(path, error);
    if (error)
        return std::string();
    struct stat info;
    if (!is_below(file, root) || ::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        error = ENOENT;
        return std::string();
    }
    return file;
}

HttpAnyResponse serve_file(const std::string& doc_root, const HttpStringRequest& request,
                           const std::string& target) {
    std::string path = path_catenate(doc_root, target);
    // A directory target such as "/docs/" serves "/docs/index.html".
    if (!path.empty() && path.back() == '/')
        path += "index.html";

    int error = 0;
    std::string file = resolve_file(doc_root, path, error);
    http::file_body::value_type body;
    boost::beast::error_code ec;
    if (!error) {
        body.open(file.c_str(), boost::beast::file_mode::scan, ec);
        error = ec ? ec.value() : 0;
    }
    if (is_missing(error))
        return reply_not_found(request, target);
    if (error) {
        // ec is set only when open failed, so its message is preferred. Otherwise the errno from
        // resolution is turned into text.
        return reply_server_error(request, ec ? ec.message() : std::generic_category().message(error));
    }

    // HEAD is answered like GET; make_response drops the body, which closes the file unread.
    if (request.method() == http::verb::get || request.method() == http::verb::head) {
        const auto size = body.size();
        HttpFileResponse response{std::piecewise_construct, std::make_tuple(std::move(body)),
                                  std::make_tuple(http::status::ok, request.version())};
        set_common_fields(response, get_mime_type(path));
        response.content_length(size);
        response.keep_alive(request.keep_alive());
        return response;
    }
    return reply_bad_request(request, "Unsupported HTTP-method '" +
                                          escape_html(std::string(request.method_string())) +
                                          "' while request file");
}

// Statuses that carry no body make Beast refuse a body; such a response goes out without it.
void prepare_payload(HttpStringResponse& response) {
    try {
        response.prepare_payload();
    } catch (const std::invalid_argument&) {
        response.body().clear();
        response.prepare_payload();
    }
}

HttpAnyResponse serve_service(WebServiceBase* service, const HttpConnectionBase& connection,
                              HttpStringRequest& request) {
    // Beast orders verbs as http_method_t does, so delete, get, head, post, put, connect and
    // unknown verbs pass, while options and everything after it are refused.
    if (request.method() > http::verb::connect) {
        return reply_bad_request(
            request, "Unsupported HTTP-method '" + escape_html(std::string(request.method_string())) + "'");
    }
    // The service receives an OK, HTTP/1.1, text/html response and may overwrite any part of it.
    HttpStringResponse response{http::status::ok, 11};
    set_common_fields(response, "text/html");
    {
        const HttpRequest<http::string_body, http::fields> request_view(request);
        HttpResponse<http::string_body, http::fields> response_view(response);
        service->handle_request(connection, request_view, response_view);
    }
    response.keep_alive(request.keep_alive());
    prepare_payload(response);
    return response;
}

HttpAnyResponse answer(WebServiceBase* service, const std::string& doc_root,
                       const HttpConnectionBase& connection, HttpStringRequest& request) {
    const std::string target(request.target());
    if (is_illegal_target(target)) {
        return reply_bad_request(request, "Illegal request-target '" + escape_html(target) + "'");
    }
    // Only legal targets reach this point, so file serving and the service both rely on the check
    // above.
    if (service->target_is_path(target)) {
        return serve_file(doc_root, request, target);
    }
    return serve_service(service, connection, request);
}

// An answer to HEAD ends at its headers, which still announce the body's length; a body sent
// after them would be read as the start of the next answer.
HttpAnyResponse without_body(HttpAnyResponse&& response) {
    // base() is the header alone, so each alternative, file or string, is rebuilt with an empty
    // body while its status and fields, Content-Length included, are kept.
    return std::visit(
        [](auto&& message) -> HttpAnyResponse { return HttpEmptyResponse(std::move(message.base())); },
        std::move(response));
}

}  // namespace

std::string escape_html(const std::string& text) {
    std::string out;
    // The output is at least as long as the input, so the input size is a lower bound. Each
    // escaped character grows it: "a<b" becomes "a&lt;b".
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

HttpAnyResponse make_response(WebServiceBase* service, const std::string& doc_root,
                              const HttpConnectionBase& connection, HttpStringRequest&& request) {
    // The full answer is built even for HEAD, so its headers, Content-Length among them, match
    // what GET would send.
    auto response = answer(service, doc_root, connection, request);
    if (request.method() == http::verb::head)
        return without_body(std::move(response));
    return response;
}

}  // namespace BoostWeb
