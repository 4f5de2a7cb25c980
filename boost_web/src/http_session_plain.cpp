#include "http_session_plain.h"

namespace BoostWeb {

HttpSession::HttpSession(boost::beast::tcp_stream&& stream, boost::beast::flat_buffer&& buffer,
                         const std::shared_ptr<const std::string>& doc_root, Address address,
                         std::chrono::seconds timeout, unsigned long long body_limit, unsigned char protocols,
                         WebServiceBase* service)
    : HttpSessionBase<HttpSession>(std::move(buffer), doc_root, std::move(address), timeout, body_limit,
                                   protocols, service),
      stream_(std::move(stream)) {}

HttpSession::~HttpSession() = default;

void HttpSession::run() { recv(); }

// Half-closes: the peer reads the last response to its end, and a pending read drains it.
void HttpSession::eof() {
    boost::beast::error_code ec;
    stream_.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
}

}  // namespace BoostWeb
