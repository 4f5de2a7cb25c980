#include "service_connection.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "config/json.h"
#include "local_service.pb.h"
#include "process_exit.h"
#include "webnet_log.h"
#include "webnet_manager.h"

// A global: when it is non-empty, it replaces the HOME-based config path.
std::string EXTERN_CONFIG_PATH;

// Each array is sized for its text plus the terminating NUL.
const char service_connection::HOST_IDENTITY[17] = "TavrineCapture01";
const char service_connection::SERVICE_IDENTITY[16] = "TavrineService1";

TcpHeader::TcpHeader() : magic{0, 0}, version(0), type(0), length(0) {}

TcpHeader::TcpHeader(uint8_t message_type, uint32_t payload_length)
    : magic{'Q', 'X'}, version(1), type(message_type), length(htonl(payload_length)) {}

// Only the two magic bytes are checked; version and type are not.
bool TcpHeader::check() const { return magic[0] == 'Q' && magic[1] == 'X'; }

uint8_t TcpHeader::get_type() const { return type; }

uint32_t TcpHeader::get_length() const { return ntohl(length); }

service_connection::service_connection()
    : service_(nullptr), free_port_(0), professional_port_(0), stopping_(false) {}

service_connection::~service_connection() {
    // Our own teardown is not a lost link: the close callbacks that the
    // manager's stop may still deliver must not end the process.
    stopping_ = true;
    manager_.exit();
}

std::string service_connection::config_file_path() {
    if (!EXTERN_CONFIG_PATH.empty()) {
        return EXTERN_CONFIG_PATH;
    }
    const char* home = std::getenv("HOME");
    // With no HOME there is no path, the port stays 0, and init ends the process.
    if (home == nullptr || *home == '\0') {
        return std::string();
    }
    return std::string(home) + "/.config/" + "Ysmar" + "/config.json";
}

bool service_connection::init(WebnetServiceBase* service, unsigned short free_port,
                              unsigned short professional_port) {
    // The handlers capture this, which is why the destructor stops the manager that calls them.
    handlers_[local_service::msg_check_response] = [this](const unsigned char* data, uint32_t length) {
        return on_check_response(data, length);
    };
    handlers_[local_service::msg_register_capturer_port_response] = [this](const unsigned char* data,
                                                                           uint32_t length) {
        return on_register_capturer_port_response(data, length);
    };
    service_ = service;
    free_port_ = free_port;
    professional_port_ = professional_port;

    unsigned short service_port = 0;
    const std::string path = config_file_path();
    if (!path.empty()) {
        Pivrel::Json json;
        // Only the port counts: a read that fails leaves what the conversion
        // stored (nothing, 0, or the clamped 65535 for an over-large number).
        json.load(path.c_str());
        json.get_element("service_port", service_port);
    }
    // A port of 0 means the file, the key or its value was unusable. terminate(0, false) skips
    // exit handlers, and the return after it is reached only when the terminate function has been
    // replaced.
    if (service_port == 0) {
        WEBNET_LOG(ERR_LEVEL, "can not load service port");
        process_exit::terminate(0, false);
        return false;
    }

    WEBNET_LOG(DBG_LEVEL, "init client");
    if (!manager_.init(this, 1, nullptr, nullptr, 0, nullptr, nullptr, nullptr)) {
        process_exit::terminate(0, false);
        return false;
    }
    WEBNET_LOG(DBG_LEVEL, "connect service");
    // The outcome arrives later through on_connect: a live link starts the check, a null one ends
    // the process.
    manager_.create_connection("127.0.0.1", service_port, false, nullptr, "0.0.0.0", 0);
    return true;
}

void service_connection::set_connection_count(int count) {
    local_service::connection_count message;
    message.set_count(count);
    send_msg(local_service::msg_connection_count, message.SerializeAsString());
}

void service_connection::send_msg(uint8_t type, const std::string& payload) {
    // The link is copied under the lock; with no link, the message is dropped without error.
    std::shared_ptr<BoostNet::TcpConnectionBase> link = connection();
    if (!link) {
        return;
    }
    const TcpHeader header(type, static_cast<uint32_t>(payload.size()));
    // The header's bytes are copied as they lie in memory, so TcpHeader's layout is the wire
    // format.
    std::string frame(reinterpret_cast<const char*>(&header), sizeof(header));
    frame += payload;
    link->send_buffer_fill(frame.data(), frame.size());
}

bool service_connection::on_msg(uint8_t type, const unsigned char* data, uint32_t length) {
    auto handler = handlers_.find(type);
    if (handler == handlers_.end()) {
        // Unknown types are ignored and keep the link open.
        return true;
    }
    return handler->second(data, length);
}

bool service_connection::on_check_response(const unsigned char* data, uint32_t length) {
    local_service::check_response response;
    if (!response.ParseFromArray(data, static_cast<int>(length))) {
        return false;
    }
    // A mismatched sign keeps the link open, but the ports are never registered.
    if (response.sign() == SERVICE_IDENTITY) {
        local_service::register_capturer_port message;
        message.set_message_id(0);
        message.set_free_port(free_port_);
        message.set_professional_port(professional_port_);
        send_msg(local_service::msg_register_capturer_port, message.SerializeAsString());
    }
    return true;
}

bool service_connection::on_register_capturer_port_response(const unsigned char* data, uint32_t length) {
    local_service::register_capturer_port_response response;
    // Only whether the payload parses matters; its content is not used.
    return response.ParseFromArray(data, static_cast<int>(length));
}

bool service_connection::on_connect(std::shared_ptr<BoostNet::TcpConnectionBase> link, const void* /*user*/) {
    // A null link reports a failed or lost connection.
    if (!link) {
        if (stopping_) {
            return false;
        }
        WEBNET_LOG(DBG_LEVEL, "disconnected");
        end_process_after_loss();
        return false;
    }
    WEBNET_LOG(DBG_LEVEL, "connected");
    set_connection(link);
    local_service::check message;
    message.set_message_id(0);
    message.set_sign(HOST_IDENTITY);
    send_msg(local_service::msg_check, message.SerializeAsString());
    return true;
}

bool service_connection::on_accept(std::shared_ptr<BoostNet::TcpConnectionBase> /*connection*/,
                                   unsigned short /*port*/) {
    // Incoming connections are refused; only the outgoing link is used.
    return false;
}

bool service_connection::on_recv(std::shared_ptr<BoostNet::TcpConnectionBase> link) {
    const unsigned long size = link->recv_buffer_size();
    if (size == 0) {
        return true;
    }
    // Bytes are appended to recv_buffer_, so a frame split across reads is completed by a later
    // call.
    recv_buffer_.append(link->recv_buffer_data(), size);
    link->recv_buffer_drop(size);

    size_t offset = 0;
    bool keep = true;
    while (keep && recv_buffer_.size() - offset >= sizeof(TcpHeader)) {
        TcpHeader header;
        std::memcpy(&header, recv_buffer_.data() + offset, sizeof(header));
        const uint32_t length = header.get_length();
        // A bad magic or an oversized length stops parsing, and false is returned to the
        // transport.
        if (!header.check() || length > MAX_PAYLOAD_LENGTH) {
            keep = false;
            break;
        }
        // A partial payload waits for more bytes.
        if (recv_buffer_.size() - offset - sizeof(header) < length) {
            break;
        }
        const auto* payload =
            reinterpret_cast<const unsigned char*>(recv_buffer_.data()) + offset + sizeof(header);
        // A handler returning false stops the loop after this frame.
        keep = on_msg(header.get_type(), payload, length);
        offset += sizeof(header) + length;
    }
    // Example: with two whole frames and half of a third buffered, offset ends at the start of the
    // third frame, which stays at the front of the buffer.
    recv_buffer_.erase(0, offset);
    return keep;
}

bool service_connection::on_send(std::shared_ptr<BoostNet::TcpConnectionBase> /*connection*/) { return true; }

void service_connection::on_close(std::shared_ptr<BoostNet::TcpConnectionBase> /*connection*/) {
    if (stopping_) {
        // During teardown, a close only drops the stored link.
        set_connection(nullptr);
        return;
    }
    WEBNET_LOG(DBG_LEVEL, "close");
    end_process_after_loss();
}

std::shared_ptr<BoostNet::TcpConnectionBase> service_connection::connection() {
    std::lock_guard<std::mutex> lock(connection_mutex_);
    return connection_;
}

void service_connection::set_connection(std::shared_ptr<BoostNet::TcpConnectionBase> link) {
    std::lock_guard<std::mutex> lock(connection_mutex_);
    connection_ = std::move(link);
}

void service_connection::end_process_after_loss() {
    if (service_ != nullptr) {
        // The service is told to exit before the process ends, with status 0 and no exit handlers.
        service_->do_exit();
    }
    set_connection(nullptr);
    process_exit::terminate(0, false);
}
