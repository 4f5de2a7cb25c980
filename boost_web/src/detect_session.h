#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "address.h"
#include "web_service.h"

namespace BoostWeb {

// Tells TLS from plain text by the first bytes and hands the connection to the matching
// HTTP session when the node serves that kind.
class DetectSession : public std::enable_shared_from_this<DetectSession> {
public:
    DetectSession(boost::asio::ip::tcp::socket&& socket, boost::asio::ssl::context& tls,
                  const std::shared_ptr<const std::string>& doc_root, unsigned long timeout,
                  unsigned long long body_limit, unsigned char protocols, WebServiceBase* service);

    void run();

private:
    void on_run();
    void on_detect(boost::beast::error_code ec, bool is_tls);

    boost::beast::tcp_stream stream_;
    boost::asio::ssl::context& tls_;
    std::shared_ptr<const std::string> doc_root_;
    boost::beast::flat_buffer buffer_;
    Address address_;
    std::chrono::seconds timeout_;
    unsigned long long body_limit_;
    unsigned char protocols_;
    WebServiceBase* service_;
};

}  // namespace BoostWeb
