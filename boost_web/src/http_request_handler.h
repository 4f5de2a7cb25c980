#pragma once

#include <string>
#include <utility>
#include <variant>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/file_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "web_service.h"

namespace BoostWeb {

using HttpStringRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpStringResponse = boost::beast::http::response<boost::beast::http::string_body>;
using HttpEmptyResponse = boost::beast::http::response<boost::beast::http::empty_body>;
using HttpFileResponse = boost::beast::http::response<boost::beast::http::file_body>;
using HttpAnyResponse = std::variant<HttpStringResponse, HttpEmptyResponse, HttpFileResponse>;

// The one response to a request that was read: a static file, an error, or what the service
// made of the prefilled response.
HttpAnyResponse make_response(WebServiceBase* service, const std::string& doc_root,
                              const HttpConnectionBase& connection, HttpStringRequest&& request);

// Answers one request by calling send exactly once with its response.
template <class Send>
void handle_request(WebServiceBase* service, const std::string& doc_root,
                    const HttpConnectionBase& connection, HttpStringRequest&& request, Send& send) {
    std::visit([&send](auto&& response) { send(std::move(response)); },
               make_response(service, doc_root, connection, std::move(request)));
}

// Replaces the characters that HTML gives a meaning to by their entities.
std::string escape_html(const std::string& text);

}  // namespace BoostWeb
