#pragma once

#include <memory>
#include <string>
#include <vector>

// A framed connection as its user sees it.
class RawTcpConnectionBase {
public:
    virtual ~RawTcpConnectionBase() = default;

    virtual void set_user_data(void* data) = 0;
    virtual void* get_user_data() = 0;
    virtual void get_host_address(std::string& ip, unsigned short& port) = 0;
    virtual void get_peer_address(std::string& ip, unsigned short& port) = 0;
    // Sends data as one frame; false when the connection is closed, its
    // manager has ended or the payload cannot be framed.
    virtual bool send_buffer_fill(const void* data, unsigned long length) = 0;
    // Sends payload as one frame, as send_buffer_fill does. A connection that
    // can, queues it without a copy, so one payload can go to many
    // connections; payload must then stay unchanged.
    virtual bool send_buffer_share(std::shared_ptr<const std::vector<unsigned char>> payload) {
        return payload ? send_buffer_fill(payload->data(), payload->size()) : false;
    }
    virtual void close() = 0;
    // Bytes handed over for sending and not yet written.
    virtual unsigned long send_buffer_bytes() = 0;
};

// Implemented by the transport's user; called on the transport's I/O thread.
// For on_connect, on_accept and on_recv, false closes the connection.
class RawTcpServiceBase {
public:
    virtual ~RawTcpServiceBase() = default;

    virtual bool on_connect(std::shared_ptr<RawTcpConnectionBase> connection, const void* user) = 0;
    virtual bool on_accept(std::shared_ptr<RawTcpConnectionBase> connection, unsigned short port) = 0;
    virtual bool on_recv(std::shared_ptr<RawTcpConnectionBase> connection, const void* data,
                         unsigned int length) = 0;
    virtual bool on_send(std::shared_ptr<RawTcpConnectionBase> connection) = 0;
    virtual void on_error(std::shared_ptr<RawTcpConnectionBase> connection, const char* who, const char* what,
                          int code, const char* message) = 0;
    virtual void on_close(std::shared_ptr<RawTcpConnectionBase> connection) = 0;
};
