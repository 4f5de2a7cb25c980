#pragma once

#include <boost/asio/execution/relationship.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/strand.hpp>

namespace BoostWeb {

// The loop's executor for a connection's strand. Whatever the strand hands
// to the loop continues the connection's own work, so it is scheduled as a
// continuation: queued on the running thread of the loop instead of waking
// an idle thread that would only wait for the strand. Work from outside the
// loop still wakes a thread. A post asking for a fork keeps this relationship.
class ContinuationExecutor : public boost::asio::io_context::executor_type {
public:
    using base_type = boost::asio::io_context::executor_type;

    explicit ContinuationExecutor(boost::asio::io_context& context)
        : base_type(boost::asio::require(context.get_executor(),
                                         boost::asio::execution::relationship.continuation)) {}

    using base_type::require;
    ContinuationExecutor require(boost::asio::execution::relationship_t::fork_t) const { return *this; }
};

// The strand that carries one connection.
using connection_strand = boost::asio::strand<ContinuationExecutor>;

inline connection_strand make_connection_strand(boost::asio::io_context& context) {
    return connection_strand(ContinuationExecutor(context));
}

}  // namespace BoostWeb
