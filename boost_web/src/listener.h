#pragma once

#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl/context.hpp>

#include "web_service.h"

namespace BoostWeb {

// Accepts the connections of one node, each on a strand of its own, and hands them to detection.
// An accept failure is reported; the listener then goes on or stops as accept_error_is_recoverable says.
class Listener : public std::enable_shared_from_this<Listener> {
public:
    // Sets the acceptor up; a failing step is reported and the listener then accepts nothing.
    Listener(boost::asio::io_context& context, boost::asio::ssl::context& tls,
             const boost::asio::ip::tcp::endpoint& endpoint,
             const std::shared_ptr<const std::string>& doc_root, unsigned long timeout,
             unsigned long long body_limit, unsigned char protocols, WebServiceBase* service);

    void run();

private:
    void accept();
    void on_accept(boost::system::error_code ec, boost::asio::ip::tcp::socket socket);
    bool setup(const boost::asio::ip::tcp::endpoint& endpoint);

    boost::asio::io_context& context_;
    boost::asio::ssl::context& tls_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer retry_;  // delays the next accept after a lack of resources
    std::shared_ptr<const std::string> doc_root_;
    unsigned long timeout_;
    unsigned long long body_limit_;
    unsigned char protocols_;
    WebServiceBase* service_;
    bool ready_ = false;
};

}  // namespace BoostWeb
