/*
 * Implements Address. Moves leave the source with empty texts and zero ports. from_socket reads
 * the socket's local end into host_address and host_port, and its remote end into peer_address and
 * peer_port.
 */
#include "address.h"

#include <utility>

namespace BoostWeb {

// std::exchange hands over each port and sets the source's to 0. The texts are cleared after the
// move because a moved-from string is only valid with unspecified contents.
Address::Address(Address&& other) noexcept
    : host_address(std::move(other.host_address)),
      host_port(std::exchange(other.host_port, 0)),
      peer_address(std::move(other.peer_address)),
      peer_port(std::exchange(other.peer_port, 0)) {
    other.host_address.clear();
    other.peer_address.clear();
}

Address& Address::operator=(Address&& other) noexcept {
    // The self-check stops a self-move from clearing the object's own texts.
    if (this != &other) {
        host_address = std::move(other.host_address);
        host_port = std::exchange(other.host_port, 0);
        peer_address = std::move(other.peer_address);
        peer_port = std::exchange(other.peer_port, 0);
        other.host_address.clear();
        other.peer_address.clear();
    }
    return *this;
}

namespace {

void read_endpoint(const boost::asio::ip::tcp::endpoint& endpoint, bool ok, std::string& ip,
                   unsigned short& port) {
    if (ok) {
        ip = endpoint.address().to_string();
        port = endpoint.port();
    } else {
        ip = "0.0.0.0";
        port = 0;
    }
}

}  // namespace

Address Address::from_socket(const boost::asio::ip::tcp::socket& socket) {
    Address address;
    boost::system::error_code ec;
    // The error_code overloads keep an unconnected or failed socket from throwing, so a missing
    // end becomes the placeholder. ec is reused, because remote_endpoint overwrites it.
    auto local = socket.local_endpoint(ec);
    read_endpoint(local, !ec, address.host_address, address.host_port);
    auto remote = socket.remote_endpoint(ec);
    read_endpoint(remote, !ec, address.peer_address, address.peer_port);
    return address;
}

}  // namespace BoostWeb
