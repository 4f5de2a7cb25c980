#ifndef ENET_MANAGER_ENET_SERVICE_H
#define ENET_MANAGER_ENET_SERVICE_H

#include <memory>
#include <string>

class EnetChannelBase;

// One ENet peer as the user sees it. open_channel and close act on the
// host thread; called from another thread they are handed to it.
class EnetConnectionBase {
public:
    virtual ~EnetConnectionBase() = default;

    virtual void set_user_data(void* data) = 0;
    virtual void* get_user_data() = 0;
    // Dotted IPv4 text and port; outputs untouched once the connection is closed.
    virtual void get_host_address(std::string& ip, unsigned short& port) = 0;
    virtual void get_peer_address(std::string& ip, unsigned short& port) = 0;
    // Lowest free channel id (0 to 254); null when closed, full or refused.
    virtual std::shared_ptr<EnetChannelBase> open_channel() = 0;
    virtual void close() = 0;
};

// One logical channel of a connection.
class EnetChannelBase {
public:
    virtual ~EnetChannelBase() = default;

    virtual void set_user_data(void* data) = 0;
    virtual void* get_user_data() = 0;
    // Queues one packet for the host thread; callable from any thread.
    virtual bool send_data(const void* data, unsigned long length, bool reliable) = 0;
    virtual void close() = 0;
    virtual bool reopen() = 0;
    virtual std::shared_ptr<EnetConnectionBase> get_connection() = 0;
};

// Implemented by the transport's user; called on the host threads.
class EnetServiceBase {
public:
    virtual ~EnetServiceBase() = default;

    virtual bool on_connection_connect(std::shared_ptr<EnetConnectionBase> connection, const void* user) = 0;
    virtual bool on_connection_accept(std::shared_ptr<EnetConnectionBase> connection,
                                      unsigned short port) = 0;
    virtual void on_connection_close(std::shared_ptr<EnetConnectionBase> connection) = 0;
    virtual bool on_channel_open(std::shared_ptr<EnetConnectionBase> connection,
                                 std::shared_ptr<EnetChannelBase> channel) = 0;
    virtual bool on_channel_recv(std::shared_ptr<EnetConnectionBase> connection,
                                 std::shared_ptr<EnetChannelBase> channel, const void* data,
                                 unsigned long length) = 0;
    virtual void on_channel_close(std::shared_ptr<EnetConnectionBase> connection,
                                  std::shared_ptr<EnetChannelBase> channel) = 0;
};

#endif
