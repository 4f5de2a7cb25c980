// The HTTP command interface's entry: every request is answered with 202 and
// a JSON body saying whether its command was carried out.

#include <arpa/inet.h>

#include <cstring>

#include "command_line_invoker.h"
#include "string/string.h"
#include "webnet_log.h"
#include "webnet_manager_impl.h"

namespace {

const char* const WHITE_SPACE = " \t\v\r\n\f";

// 127.0.0.0/8, ::1, or 127.0.0.0/8 mapped into IPv6.
bool is_loopback(const std::string& ip) {
    in_addr v4{};
    if (inet_pton(AF_INET, ip.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, ip.c_str(), &v6) != 1) {
        return false;
    }
    static const unsigned char mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return IN6_IS_ADDR_LOOPBACK(&v6) ||
           (std::memcmp(v6.s6_addr, mapped_prefix, sizeof(mapped_prefix)) == 0 && v6.s6_addr[12] == 127);
}

// The command text: the target without its leading "/"; a POST body that is
// not a JSON object adds its parameters to it.
void read_command(const BoostWeb::HttpRequestBase& request, const std::string& target, std::string& command,
                  std::string& json) {
    const size_t start = target.find_first_not_of('/');
    command = start == std::string::npos ? std::string() : target.substr(start);
    if (request.get_method() != BoostWeb::http_method_t::post) {
        return;
    }
    std::string body = request.get_body();
    Pivrel::pivrel_string_trim(body, WHITE_SPACE);
    if (body.empty()) {
        return;
    }
    if (body.front() == '{' && body.back() == '}') {
        json = body;
    } else {
        command += command.find('?') == std::string::npos ? "?" : "&";
        command += body;
    }
}

}  // namespace

bool WebnetManagerImpl::target_is_path(const std::string& /*target*/) { return false; }

bool WebnetManagerImpl::handle_request(const BoostWeb::HttpConnectionBase& connection,
                                       const BoostWeb::HttpRequestBase& request,
                                       BoostWeb::HttpResponseBase& response) {
    const std::string target = request.get_target();
    // Parameter values (online keys) stay out of the log.
    WEBNET_LOG(ERR_LEVEL, "recv http request: {%s: %s}", request.get_method_string().c_str(),
               target.substr(0, target.find_first_of("?&")).c_str());
    CommandLineInvoker invoker(this);
    if (command_peer_allowed(connection)) {
        std::string command;
        std::string json;
        read_command(request, target, command, json);
        if (invoker.set_param(command, json)) {
            invoker.execute();
        }
    }
    response.set_result(BoostWeb::http_result_t::accepted);
    response.set_field_content_type("application/json");
    response.set_body(invoker.get_result());
    return true;
}

bool WebnetManagerImpl::command_peer_allowed(const BoostWeb::HttpConnectionBase& connection) const {
    std::string ip;
    unsigned short port = 0;
    connection.get_peer_address(ip, port);
    if (params_.http_command_any_peer || is_loopback(ip)) {
        return true;
    }
    WEBNET_LOG(WAR_LEVEL, "recv http request failure while peer (%s) is not loopback", ip.c_str());
    return false;
}
