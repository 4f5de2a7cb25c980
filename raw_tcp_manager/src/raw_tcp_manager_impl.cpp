/*
 * Bridges the TCP library and the framed service. init starts tcp_manager, listening on ip only
 * when one is given. Each connected or accepted connection gets a RawTcpConnection, kept in a
 * table under mutex and keyed by the library's pointer. on_recv finds it there to cut frames, and
 * on_close tells the service and then removes it.
 */
#include "raw_tcp_manager_impl.h"

RawTcpManagerImpl::RawTcpManagerImpl() : running(false), service(nullptr) {}

RawTcpManagerImpl::~RawTcpManagerImpl() { exit(); }

bool RawTcpManagerImpl::init(RawTcpServiceBase* service_, const std::string& ip, unsigned short port,
                             unsigned short& bound_port) {
    if (service_ == nullptr || running) {
        return false;
    }
    service = service_;
    bool started = ip.empty()
                       ? tcp_manager.init(this, 1, nullptr, nullptr, 0, nullptr, nullptr, nullptr)
                       : tcp_manager.init(this, 1, ip.c_str(), &port, 1, nullptr, nullptr, &bound_port);
    if (!started) {
        service = nullptr;
        return false;
    }
    running = true;
    return true;
}

bool RawTcpManagerImpl::create_connection(const std::string& host, unsigned short port, const void* user) {
    return running && tcp_manager.create_connection(host, port, false, user, "0.0.0.0", 0);
}

void RawTcpManagerImpl::exit() {
    if (!running) {
        return;
    }
    // The I/O thread has ended before the callback pointer is forgotten.
    tcp_manager.exit();
    std::lock_guard<std::mutex> lock(mutex);
    // Clearing under the lock drops the table's references only after the last callback has run.
    connections.clear();
    service = nullptr;
    running = false;
}

std::shared_ptr<RawTcpConnection> RawTcpManagerImpl::add_connection(const BoostNet::TcpConnectionPtr& conn) {
    // Built outside the lock, which only guards the table.
    auto framed = std::make_shared<RawTcpConnection>(service, conn);
    std::lock_guard<std::mutex> lock(mutex);
    connections[conn] = framed;
    return framed;
}

bool RawTcpManagerImpl::on_connect(BoostNet::TcpConnectionPtr conn, const void* user) {
    std::shared_ptr<RawTcpConnection> framed;
    // A null conn, such as one from a failed connect, still reaches the service, with a null
    // connection.
    if (conn) {
        framed = add_connection(conn);
    }
    return service->on_connect(framed, user);
}

bool RawTcpManagerImpl::on_accept(BoostNet::TcpConnectionPtr conn, unsigned short port) {
    return service->on_accept(add_connection(conn), port);
}

bool RawTcpManagerImpl::on_recv(BoostNet::TcpConnectionPtr conn) {
    // Most reads of a large frame only add to it: nothing to look up yet.
    if (!RawTcpConnection::frame_ready(*conn)) {
        return true;
    }
    std::lock_guard<std::mutex> lock(mutex);
    auto found = connections.find(conn);
    if (found == connections.end()) {
        // A connection no longer in the table is closed.
        return false;
    }
    return found->second->on_recv();
}

bool RawTcpManagerImpl::on_send(BoostNet::TcpConnectionPtr) { return true; }

void RawTcpManagerImpl::on_close(BoostNet::TcpConnectionPtr conn) {
    std::lock_guard<std::mutex> lock(mutex);
    auto found = connections.find(conn);
    if (found == connections.end()) {
        return;
    }
    // The service hears of the close while the entry still exists and the lock is held.
    service->on_close(found->second);
    connections.erase(found);
}
