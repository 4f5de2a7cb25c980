#ifndef WEBNET_MANAGER_CONNECTION_USER_DATA_H
#define WEBNET_MANAGER_CONNECTION_USER_DATA_H

// From a transport connection (for ENet, a channel) to what the session
// manager keeps for it.

#include <memory>

#include "webnet_connection.h"

template <typename Connection>
webnet_connection_data_t* connection_data(const std::shared_ptr<Connection>& connection) {
    return connection ? static_cast<webnet_connection_data_t*>(connection->get_user_data()) : nullptr;
}

// The connection's session; null before it authenticates or opens a channel,
// and once it has left the session.
template <typename Connection>
webnet_connection_t* session_of(const std::shared_ptr<Connection>& connection) {
    webnet_connection_data_t* data = connection_data(connection);
    return data != nullptr ? data->webnet_connection.load() : nullptr;
}

#endif
