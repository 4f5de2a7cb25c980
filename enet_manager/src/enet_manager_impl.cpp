#include "enet_manager_impl.h"

#include <chrono>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "enet_connection.h"
#include "enet_packet_list.h"
#include "log/log.h"

// The transport reports only failures.
#define ENET_LOG_ERROR(message) pivrel_run_log(ERR_LEVEL, __FILE__, __func__, __LINE__, message)

namespace {

constexpr size_t LISTEN_PEER_COUNT = ENET_PROTOCOL_MAXIMUM_PEER_ID;
constexpr enet_uint32 CONNECT_WAIT_MS = 5000;
constexpr int EVENT_WAIT_MS = 1;
// After a packet is handed to the user, a reply sent at once from another
// thread is usually queued within this time: watched for without sleeping, it
// goes out without waking the host thread.
constexpr std::chrono::microseconds REPLY_SPIN{25};

}  // namespace

EnetManagerImpl::~EnetManagerImpl() { exit(); }

bool EnetManagerImpl::init(EnetServiceBase* user_service, const char* bind_ip, unsigned short* ports,
                           unsigned long count) {
    exit();
    if (!user_service || (!ports && count != 0)) {
        ENET_LOG_ERROR("enet manager init failure while invalid parameters");
        return false;
    }
    if (enet_initialize() != 0) {
        ENET_LOG_ERROR("enet manager init failure while enet initialize");
        return false;
    }
    running = true;
    service = user_service;
    if (count == 0) {
        return true;
    }
    ENetAddress address{};
    // An unresolvable address must not silently become "any address".
    if (enet_address_set_host(&address, bind_ip ? bind_ip : "0.0.0.0") != 0) {
        ENET_LOG_ERROR("enet manager init failure while invalid parameters");
        exit();
        return false;
    }
    for (unsigned long i = 0; i < count; ++i) {
        if (!start_listening(address, ports[i])) {
            exit();
            return false;
        }
    }
    return true;
}

bool EnetManagerImpl::start_listening(const ENetAddress& address, unsigned short port) {
    ENetAddress local = address;
    local.port = port;
    ENetHost* host = enet_host_create(&local, LISTEN_PEER_COUNT, ENET_CHANNEL_COUNT, 0, 0);
    if (!host) {
        ENET_LOG_ERROR("enet manager init failure while enet server create");
        return false;
    }
    if (!start_host_thread(host, std::make_shared<EnetPacketList>(), nullptr)) {
        ENET_LOG_ERROR("enet manager init failure while event thread create");
        enet_host_destroy(host);
        return false;
    }
    return true;
}

bool EnetManagerImpl::start_host_thread(ENetHost* host, const std::shared_ptr<EnetPacketList>& list,
                                        const std::shared_ptr<EnetConnection>& connection) {
    ++thread_count;
    try {
        std::thread(&EnetManagerImpl::handle_event, this, host, list, connection, service).detach();
    } catch (const std::system_error&) {
        --thread_count;
        return false;
    }
    return true;
}

std::shared_ptr<EnetConnectionBase> EnetManagerImpl::create_connection(const std::string& host_name,
                                                                       unsigned short port, const void* user,
                                                                       const char* bind_ip,
                                                                       unsigned short bind_port) {
    if (!running) {
        return nullptr;
    }
    auto list = std::make_shared<EnetPacketList>();
    // Until the host thread runs, this thread drives the host.
    list->set_host_thread(std::this_thread::get_id());
    ENetHost* host = enet_host_create(nullptr, 1, ENET_CHANNEL_COUNT, 0, 0);
    if (!host) {
        ENET_LOG_ERROR("create connection failure while enet client create");
        return nullptr;
    }
    ENetPeer* peer = nullptr;
    std::shared_ptr<EnetConnection> connection;
    auto fail = [&]() -> std::shared_ptr<EnetConnectionBase> {
        if (connection) {
            connection->mark_closed();
        }
        list->shut();
        if (peer) {
            enet_peer_reset(peer);
        }
        enet_host_destroy(host);
        return nullptr;
    };

    if (bind_port != 0) {
        ENetAddress local{};
        enet_address_set_host_ip(&local, bind_ip ? bind_ip : "0.0.0.0");
        local.port = bind_port;
        enet_socket_bind(host->socket, &local);
    }
    ENetAddress remote{};
    if (enet_address_set_host(&remote, host_name.c_str()) != 0) {
        ENET_LOG_ERROR("create connection failure while invalid remote address");
        return fail();
    }
    remote.port = port;
    peer = enet_host_connect(host, &remote, ENET_CHANNEL_COUNT, 0);
    if (!peer) {
        ENET_LOG_ERROR("create connection failure while enet peer create");
        return fail();
    }
    ENetEvent event;
    if (enet_host_service(host, &event, CONNECT_WAIT_MS) <= 0) {
        ENET_LOG_ERROR("create connection failure while enet peer connect timeout");
        return fail();
    }
    if (event.type != ENET_EVENT_TYPE_CONNECT) {
        if (event.type == ENET_EVENT_TYPE_RECEIVE) {
            enet_packet_destroy(event.packet);
        }
        ENET_LOG_ERROR("create connection failure while enet peer connect failure");
        return fail();
    }
    enet_socket_get_address(host->socket, &host->address);
    connection = std::make_shared<EnetConnection>(nullptr, service, host, peer, list);
    if (!connection->on_connect(user)) {
        ENET_LOG_ERROR("create connection failure while user preprocess failure");
        return fail();
    }
    list->set_host_thread(std::thread::id());
    if (!start_host_thread(host, list, connection)) {
        ENET_LOG_ERROR("create connection failure while event thread create");
        service->on_connection_close(connection);
        return fail();
    }
    return connection;
}

void EnetManagerImpl::handle_event(ENetHost* host, std::shared_ptr<EnetPacketList> list,
                                   std::shared_ptr<EnetConnection> connection,
                                   EnetServiceBase* user_service) {
    list->set_host_thread(std::this_thread::get_id());
    const bool outgoing = connection != nullptr;
    const unsigned short port = host->address.port;
    EnetConnectionTable table;
    auto linked = [](ENetPeer* peer) -> std::shared_ptr<EnetConnection> {
        auto* owner = static_cast<EnetConnection*>(peer->data);
        return owner ? owner->shared_from_this() : nullptr;
    };

    std::vector<EnetPacket> taken;
    bool delivered = false;  // a packet went to the user since the last wait
    // The host's last service left only queued events to give, and nothing
    // has touched the host since: taking those needs no socket call.
    bool fresh = false;
    while (running) {
        list->take(taken);
        for (EnetPacket& entry : taken) {
            fresh = entry.connection->run(entry);
        }
        taken.clear();
        // Waits at most EVENT_WAIT_MS, as a service with that wait would, but
        // a packet queued meanwhile ends the wait at once; with nothing come
        // in, the next pass sends it before the host is serviced again.
        ENetEvent event;
        int serviced = fresh ? enet_host_check_events(host, &event) : enet_host_service(host, &event, 0);
        if (serviced == 0) {
            const bool woken = list->wait(host->socket, EVENT_WAIT_MS,
                                          delivered ? REPLY_SPIN : std::chrono::microseconds::zero());
            delivered = false;
            if (woken) {
                continue;
            }
            serviced = enet_host_service(host, &event, 0);
        }
        // An event's callbacks may touch the host (a close on this thread
        // starts a disconnect), so the next pass services it again.
        fresh = serviced == 0;
        if (serviced > 0) {
            if (event.type == ENET_EVENT_TYPE_CONNECT && !outgoing) {
                auto accepted =
                    std::make_shared<EnetConnection>(&table, user_service, host, event.peer, list);
                if (!accepted->on_accept(port)) {
                    enet_peer_reset(event.peer);
                }
            } else if (event.type == ENET_EVENT_TYPE_DISCONNECT) {
                if (auto owner = linked(event.peer)) {
                    owner->on_close();
                }
                if (outgoing) {
                    break;
                }
            } else if (event.type == ENET_EVENT_TYPE_RECEIVE) {
                if (auto owner = linked(event.peer)) {
                    owner->on_recv(event.channelID, event.packet->data, event.packet->dataLength);
                    delivered = true;
                }
                enet_packet_destroy(event.packet);
            }
        } else if (outgoing && connection->closed()) {
            break;
        }
    }

    // Whatever is still queued is dropped unsent; the connections left open
    // are closed without callbacks so that later sends fail.
    list->shut();
    for (auto& entry : table) {
        entry.second->mark_closed();
    }
    if (connection) {
        connection->mark_closed();
    }
    enet_host_destroy(host);
    table.clear();
    connection.reset();
    list.reset();
    // Last touch of the manager: exit may return and destroy it now.
    --thread_count;
}

void EnetManagerImpl::exit() {
    if (!running) {
        return;
    }
    running = false;
    while (thread_count != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    enet_deinitialize();
    service = nullptr;
}
