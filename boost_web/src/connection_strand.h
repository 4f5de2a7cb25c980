#pragma once

#include <utility>

#include <boost/asio/execution/relationship.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/strand.hpp>

namespace BoostWeb {

// The loop's executor for work that continues the handler at hand: what a
// connection's strand schedules for itself is queued on the running thread
// rather than waking an idle one, which would only wait for the strand.
using continuation_executor =
    decltype(boost::asio::require(std::declval<boost::asio::io_context::executor_type>(),
                                  boost::asio::execution::relationship.continuation));

// The strand that carries one connection.
using connection_strand = boost::asio::strand<continuation_executor>;

inline connection_strand make_connection_strand(boost::asio::io_context& context) {
    return connection_strand(
        boost::asio::require(context.get_executor(), boost::asio::execution::relationship.continuation));
}

}  // namespace BoostWeb
