// Requests to the session manager's HTTP command interface as a peer sends
// them on one connection: parsed by the HTTP library as the server's sessions
// parse them, then answered by the server's request handling and the
// commands. Every command reply is one of the interface's JSON bodies.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <variant>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "command_line.h"
#include "http_request_handler.h"
#include "support/session_host.h"

namespace {

namespace http = boost::beast::http;

const std::string HELP_OPENING =
    R"({"version":"1.0.0","result":true,"code":1000,"message":"ok","command_line":[)";

class LoopbackPeer : public BoostWeb::HttpConnectionBase {
public:
    void get_host_address(std::string& ip, unsigned short& port) const override {
        ip = "127.0.0.1";
        port = 1;
    }
    void get_peer_address(std::string& ip, unsigned short& port) const override {
        ip = "127.0.0.1";
        port = 2;
    }
};

bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The reply to a request the commands answered (202) is an interface body.
void check(const BoostWeb::HttpAnyResponse& response) {
    const auto* text = std::get_if<BoostWeb::HttpStringResponse>(&response);
    if (text == nullptr || text->result() != http::status::accepted) {
        return;
    }
    const std::string& body = text->body();
    const bool known = body == COMMAND_REPLY_OK || body == COMMAND_REPLY_INVALID ||
                       (body.compare(0, HELP_OPENING.size(), HELP_OPENING) == 0 && ends_with(body, "]}"));
    if (!known || (*text)[http::field::content_type] != "application/json") {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SessionHost& host = session_host();
    static const LoopbackPeer peer;
    boost::asio::const_buffer rest(data, size);
    while (rest.size() > 0) {
        http::request_parser<http::string_body> parser;
        boost::beast::error_code ec;
        while (!parser.is_done()) {
            const size_t used = parser.put(rest, ec);
            rest += used;
            if (ec == http::error::need_more) {
                ec = {};
            }
            // Everything there is was offered: the peer has closed.
            if (!ec && used == 0 && !parser.is_done()) {
                parser.put_eof(ec);
            }
            if (ec) {
                return 0;
            }
        }
        // An upgrade leaves HTTP for a WebSocket session.
        if (boost::beast::websocket::is_upgrade(parser.get())) {
            return 0;
        }
        const bool keep_alive = parser.get().keep_alive();
        check(BoostWeb::make_response(&host.manager, "/", peer, parser.release()));
        if (!keep_alive) {
            return 0;
        }
    }
    return 0;
}
