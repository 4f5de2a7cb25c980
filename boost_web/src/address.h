#pragma once

#include <string>

#include <boost/asio/ip/tcp.hpp>

namespace BoostWeb {

// The two end points of one connection, filled once when it is accepted or connected.
struct Address {
    std::string host_address;
    unsigned short host_port = 0;
    std::string peer_address;
    unsigned short peer_port = 0;

    Address() = default;
    Address(const Address&) = default;
    Address& operator=(const Address&) = default;
    // Moving leaves the source with empty texts and both ports 0.
    Address(Address&& other) noexcept;
    Address& operator=(Address&& other) noexcept;

    // An end point the socket cannot report reads as "0.0.0.0" and port 0.
    static Address from_socket(const boost::asio::ip::tcp::socket& socket);
};

}  // namespace BoostWeb
