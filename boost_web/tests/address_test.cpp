/*
 * Checks that Address copies keep the source and moves empty it, and what from_socket reports for
 * a socket that was never connected.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "address.h"

namespace BoostWeb {
namespace {

TEST(AddressTest, MoveLeavesTheSourceEmpty) {
    Address source;
    source.host_address = "192.168.1.5";
    source.host_port = 8080;
    source.peer_address = "192.168.1.10";
    source.peer_port = 51234;
    Address copy(source);
    EXPECT_EQ(copy.peer_port, 51234);
    EXPECT_EQ(source.host_address, "192.168.1.5");

    // A move must reset both strings and both ports in the source, not merely copy them.
    Address moved(std::move(source));
    EXPECT_EQ(moved.host_address, "192.168.1.5");
    EXPECT_EQ(moved.peer_address, "192.168.1.10");
    EXPECT_EQ(moved.host_port, 8080);
    EXPECT_EQ(moved.peer_port, 51234);
    EXPECT_EQ(source.host_address, "");
    EXPECT_EQ(source.peer_address, "");
    EXPECT_EQ(source.host_port, 0);
    EXPECT_EQ(source.peer_port, 0);

    Address assigned;
    // Move assignment must empty its source just as the move constructor does.
    assigned = std::move(moved);
    EXPECT_EQ(assigned.host_port, 8080);
    EXPECT_EQ(moved.host_address, "");
    EXPECT_EQ(moved.peer_port, 0);
}

TEST(AddressTest, UnconnectedSocketReadsAsZeroAddress) {
    boost::asio::io_context context;
    boost::asio::ip::tcp::socket socket(context);
    // The socket was never opened, so every field must come back as the zero address or the zero
    // port.
    auto address = Address::from_socket(socket);
    EXPECT_EQ(address.host_address, "0.0.0.0");
    EXPECT_EQ(address.peer_address, "0.0.0.0");
    EXPECT_EQ(address.host_port, 0);
    EXPECT_EQ(address.peer_port, 0);
}

}  // namespace
}  // namespace BoostWeb
