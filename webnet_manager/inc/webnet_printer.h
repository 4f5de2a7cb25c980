#ifndef WEBNET_MANAGER_WEBNET_PRINTER_H
#define WEBNET_MANAGER_WEBNET_PRINTER_H

// Printer forwarding's own types, the platform hooks that install local
// printers, and the compression of printer data.

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "webnet_service.h"

namespace BoostNet {
class TcpConnectionBase;
}

// The largest raw length a controller's printer data block may announce.
const uint32_t PRINTER_MAX_RAW_LENGTH = 16 * 1024 * 1024;

// One acquired printer, from its install record once the host has filled in
// index, address and port.
struct printer_params_t {
    uint32_t index = 0;
    std::string text1;
    std::string text2;
    std::string text3;
    uint16_t value = 0;
    std::string address;
    uint16_t port = 0;
    uint32_t connection_counter = 0;  // the last connection id given out
    bool installed = false;           // the install hook's to use

    printer_params_t() = default;
    explicit printer_params_t(const printer_install_t& record);
};

// One local printer connection.
struct printer_id_t {
    uint32_t access_key = 0;  // the owner
    uint32_t printer_index = 0;
    uint32_t connection_id = 0;

    bool operator<(const printer_id_t& other) const {
        return std::tie(access_key, printer_index, connection_id) <
               std::tie(other.access_key, other.printer_index, other.connection_id);
    }
};

// One queued block of a local printer connection.
struct printer_block_data_t {
    forward_t forward_type = forward_t::DATA;
    std::vector<unsigned char> data;  // compressed when shorter than raw_length
    uint32_t raw_length = 0;
};

// Blocks by connection, each connection's in order.
using printer_queue_t = std::map<printer_id_t, std::list<printer_block_data_t>>;

// Moves every list of from to the end (or the front) of the same
// connection's list in into; from is left empty.
void splice_printer_queue(printer_queue_t& into, printer_queue_t& from, bool at_front);

// What a local connection's user value points at. It lives from the accept
// until the connection's close callback, or until its listener has stopped.
struct printer_link_t {
    printer_id_t id;
    bool closed_by_controller = false;  // its close callback queues nothing
};

// One accepted local connection.
struct printer_connection_data_t {
    uint32_t recv_count = 0;  // reads from the local connection
    uint32_t recv_size = 0;   // bytes read
    uint32_t send_count = 0;  // data blocks written to it
    uint32_t send_size = 0;   // raw bytes written
    uint32_t send_flow = 0;   // bytes received on the wire for it
    uint64_t first_write_time = 0;
    uint64_t close_time = 0;
    uint32_t owner = 0;
    std::shared_ptr<BoostNet::TcpConnectionBase> connection;
    printer_link_t* link = nullptr;
};

// ---- platform hooks ----
// They install and remove local printers that print to the listeners; on
// this platform each does nothing and returns false, so no printer is ever
// acquired.
bool get_printer_scripts(std::string& script, std::string& second_script);
// May change the entries of the list.
bool install_printers(std::vector<printer_params_t>& printers, const std::string& script,
                      const std::string& second_script);
bool remove_printers(std::vector<printer_params_t>& printers, const std::string& script);

namespace printer_platform {

struct hooks_t {
    bool (*get_scripts)(std::string& script, std::string& second_script);
    bool (*install)(std::vector<printer_params_t>& printers, const std::string& script,
                    const std::string& second_script);
    bool (*remove)(std::vector<printer_params_t>& printers, const std::string& script);
};

// Tests put their own hooks in place (kept alive by the caller); null
// restores this platform's. Returns the hooks replaced, null for this
// platform's.
const hooks_t* set_hooks(const hooks_t* hooks);

}  // namespace printer_platform

// ---- compression ----
// Output holds input compressed at level when that is shorter, else input's
// bytes (input is then left empty). Always true.
bool zstd_compress_data(std::vector<unsigned char>& input, std::vector<unsigned char>& output, int level);
// Output holds the raw_length bytes of one zstd frame; false (output empty)
// unless the frame yields exactly raw_length bytes, at most
// PRINTER_MAX_RAW_LENGTH, and declares that size or none. A raw_length of 0
// gives true and no bytes.
bool zstd_decompress_data(const unsigned char* data, size_t length, std::vector<unsigned char>& output,
                          uint32_t raw_length);

#endif
