/*
 * EnetChannel gives the service one numbered ENet channel of a connection: sends are handed to the
 * owning EnetConnection, which it reaches only through a weak reference, and opening or closing is
 * reported to the service. The closed flag makes each close report once, while reopen lets the
 * same channel object be offered to the service again.
 */
#include "enet_channel.h"

#include "enet_connection.h"

EnetChannel::EnetChannel(const std::shared_ptr<EnetConnection>& connection, EnetServiceBase* service,
                         unsigned char channel_id)
    : connection(connection), service(service), channel_id(channel_id) {}

void EnetChannel::set_user_data(void* data) { user_data = data; }

void* EnetChannel::get_user_data() { return user_data; }

// Refused when the channel is closed or its connection is gone; otherwise the result is whatever
// the connection's send returns.
bool EnetChannel::send_data(const void* data, unsigned long length, bool reliable) {
    if (closed()) {
        return false;
    }
    auto owner = connection.lock();
    return owner && owner->send(channel_id, data, length, reliable);
}

void EnetChannel::close() {
    if (closed()) {
        return;
    }
    auto owner = connection.lock();
    // The host thread's close sequence may close this channel at the same
    // moment: only the caller that flips the flag reports the close.
    if (!owner || closed_flag.exchange(true)) {
        return;
    }
    service->on_channel_close(owner, shared_from_this());
}

// Only a closed channel whose connection is still alive and open can be reopened.
bool EnetChannel::reopen() {
    if (!closed()) {
        return false;
    }
    auto owner = connection.lock();
    if (!owner || owner->closed()) {
        return false;
    }
    // Cleared before asking the service, so the channel is open during its on_channel_open call.
    closed_flag = false;
    if (service->on_channel_open(owner, shared_from_this())) {
        return true;
    }
    // A refusal closes the channel again, which also reports the close to the service.
    close();
    return false;
}

std::shared_ptr<EnetConnectionBase> EnetChannel::get_connection() { return connection.lock(); }

bool EnetChannel::closed() const { return closed_flag; }
