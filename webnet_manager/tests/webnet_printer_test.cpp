// test-labels: tsan
// Printer forwarding end to end: controllers over raw TCP ask for printers,
// local print jobs connect to the printer listeners on 127.0.0.1, and the
// data travels both ways. The platform's hooks install nothing here, so the
// tests put hooks of their own in place.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zstd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/control_steps.h"
#include "test_support/eventually.h"
#include "test_support/loopback.h"
#include "test_support/manager_fixture.h"
#include "test_support/wait_limits.h"
#include "webnet_manager_impl.h"
#include "webnet_printer.h"

namespace {

using Clock = std::chrono::steady_clock;

// Message types for printer install requests and printer data blocks.
const uint8_t INSTALL = 0xA1;
const uint8_t DATA = 0xA2;
// One install record is 281 bytes.
const size_t INSTALL_SIZE = 281;
// The data header is four u32 fields plus two bytes: 4 * 4 + 2 = 18.
const size_t HEADER_SIZE = 18;

// ---- platform hooks that succeed and record ----------------------------------------------

struct HookRecord {
    std::mutex mutex;
    std::vector<std::string> calls;  // "install <ports>" and "remove <ports>"
    // Read by test_install on the manager's thread while tests change it.
    std::atomic<bool> install_result{true};
    std::function<void(std::vector<printer_params_t>&)> during_install;  // under mutex

    void set_during_install(std::function<void(std::vector<printer_params_t>&)> action) {
        std::lock_guard<std::mutex> lock(mutex);
        during_install = std::move(action);
    }
    // Returns a copy, so test_install runs the action without holding the mutex.
    std::function<void(std::vector<printer_params_t>&)> action() {
        std::lock_guard<std::mutex> lock(mutex);
        return during_install;
    }
    void add(const std::string& what, const std::vector<printer_params_t>& printers) {
        std::string line = what;
        for (const printer_params_t& printer : printers) {
            // For example, "install 9101 9102" for two printers.
            line += " " + std::to_string(printer.port);
        }
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(line);
    }
    // Returns a copy taken under the lock.
    std::vector<std::string> taken() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
};

// The hooks are plain function pointers with no context, so they reach the record through this
// pointer, which is set in SetUp and cleared in TearDown.
HookRecord* hooks_seen = nullptr;

// Fixed scripts that test_install and test_remove check they are handed back.
bool test_scripts(std::string& script, std::string& second_script) {
    script = "install script";
    second_script = "second script";
    return true;
}

bool test_install(std::vector<printer_params_t>& printers, const std::string& script,
                  const std::string& second_script) {
    EXPECT_EQ(script, "install script");
    EXPECT_EQ(second_script, "second script");
    // The optional action runs with the printers the manager passed, before the call is recorded;
    // one test uses it to connect early.
    if (auto action = hooks_seen->action()) {
        action(printers);
    }
    hooks_seen->add("install", printers);
    // Decides whether the manager sees the install as successful.
    return hooks_seen->install_result;
}

bool test_remove(std::vector<printer_params_t>& printers, const std::string& script) {
    EXPECT_EQ(script, "install script");
    hooks_seen->add("remove", printers);
    return true;
}

// Brace order: scripts, install, remove.
const printer_platform::hooks_t TEST_HOOKS = {&test_scripts, &test_install, &test_remove};

// ---- a local print job --------------------------------------------------------------------

class LocalClient {
public:
    // fd_ stays negative when the connect fails, which connected() reports.
    explicit LocalClient(unsigned short port) : fd_(loopback_connect(port)) {}
    ~LocalClient() { close(); }

    bool connected() const { return fd_ >= 0; }
    bool send(const bytes_t& data) {
        // MSG_NOSIGNAL makes a send to a closed peer fail instead of raising SIGPIPE.
        return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
    }
    void close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    // Reads until size bytes have come or the host has closed; what came.
    bytes_t read(size_t size, int timeout_ms = MUST_HAPPEN_MS) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(scaled_ms(timeout_ms));
        // received_ accumulates across calls, so size counts every byte read since construction,
        // not only this call's.
        while (received_.size() < size && !eof_ && Clock::now() < deadline) {
            pollfd entry{fd_, POLLIN, 0};
            // The 20 ms poll lets the loop recheck the deadline.
            if (::poll(&entry, 1, 20) <= 0) {
                continue;
            }
            unsigned char chunk[65536];
            const ssize_t got = ::recv(fd_, chunk, sizeof(chunk), 0);
            // An orderly close (0) and an error both count as end of stream.
            if (got <= 0) {
                eof_ = true;
            } else {
                received_.insert(received_.end(), chunk, chunk + got);
            }
        }
        return received_;
    }
    // Whether the host closes the connection within the time.
    bool closed_by_host(int timeout_ms = MUST_HAPPEN_MS) {
        // SIZE_MAX is never reached, so this reads until the host closes or the time runs out.
        read(SIZE_MAX, timeout_ms);
        return eof_;
    }

private:
    int fd_ = -1;
    bool eof_ = false;
    bytes_t received_;
};

// ---- messages ---------------------------------------------------------------------------------

bytes_t install_body(size_t count) {
    bytes_t body;
    for (size_t i = 0; i < count; ++i) {
        bytes_t record(INSTALL_SIZE, 0);
        record[3] = static_cast<unsigned char>(40 + i);  // the controller's own index
        std::memcpy(&record[4], "name", 4);
        // Fixed byte the tests do not inspect.
        record[260] = 0x12;
        record[262] = 'x';  // the host writes its address here
        body.insert(body.end(), record.begin(), record.end());
    }
    return body;
}

struct install_reply_t {
    uint32_t index;
    std::string address;
    uint16_t port;
    uint8_t result;
};

std::vector<install_reply_t> install_replies(const bytes_t& body) {
    std::vector<install_reply_t> out;
    // Each record has the index as a u32 at 0, a NUL-terminated address from 262, a big-endian
    // port at 278 (0x23, 0x8D gives 9101) and the result at 280.
    for (size_t at = 0; at + INSTALL_SIZE <= body.size(); at += INSTALL_SIZE) {
        out.push_back({get_u32(body, at), std::string(reinterpret_cast<const char*>(&body[at + 262])),
                       static_cast<uint16_t>(body[at + 278] << 8 | body[at + 279]), body[at + 280]});
    }
    return out;
}

struct printer_message_t {
    uint32_t printer_index = 0;
    uint32_t connection_id = 0;
    uint32_t raw_length = 0;
    uint8_t forward_type = 0;
    uint8_t compressed = 0;
    bytes_t payload;  // as sent
    bytes_t raw;      // decompressed when compressed
};

// The header holds the printer index at 0, connection id at 4, payload length at 8, raw length at
// 12, forward type at 16 and the compressed flag at 17. The payload starts at 18.
printer_message_t parse_printer_message(const bytes_t& body) {
    printer_message_t out;
    EXPECT_GE(body.size(), HEADER_SIZE);
    if (body.size() < HEADER_SIZE) {
        return out;
    }
    out.printer_index = get_u32(body, 0);
    out.connection_id = get_u32(body, 4);
    // The payload length field must equal the bytes after the header.
    EXPECT_EQ(get_u32(body, 8), body.size() - HEADER_SIZE);
    out.raw_length = get_u32(body, 12);
    out.forward_type = body[16];
    out.compressed = body[17];
    out.payload.assign(body.begin() + HEADER_SIZE, body.end());
    out.raw = out.payload;
    if (out.compressed != 0) {
        out.raw.assign(out.raw_length, 0);
        // ZSTD_decompress returns the bytes written, which must be exactly raw_length.
        EXPECT_EQ(ZSTD_decompress(out.raw.data(), out.raw.size(), out.payload.data(), out.payload.size()),
                  out.raw_length);
    }
    return out;
}

// Mirrors parse_printer_message. The payload length comes from the payload, while raw_length is
// given separately so tests can make it disagree.
bytes_t printer_message(uint32_t printer_index, uint32_t connection_id, uint8_t forward_type,
                        const bytes_t& payload, uint32_t raw_length, uint8_t compressed) {
    bytes_t body;
    put_u32(body, printer_index);
    put_u32(body, connection_id);
    put_u32(body, static_cast<uint32_t>(payload.size()));
    put_u32(body, raw_length);
    put_u8(body, forward_type);
    put_u8(body, compressed);
    body.insert(body.end(), payload.begin(), payload.end());
    return body;
}

bytes_t plain_message(uint32_t connection_id, uint8_t forward_type, const bytes_t& payload) {
    // Printer 0, uncompressed, with the raw length equal to the payload size.
    return printer_message(0, connection_id, forward_type, payload, static_cast<uint32_t>(payload.size()), 0);
}

bytes_t text_bytes(size_t size) {
    // A repeated short line, so it compresses well, unlike random_bytes.
    const std::string line = "%!PS-Adobe-3.0 showpage\n";
    bytes_t out;
    while (out.size() < size) {
        out.insert(out.end(), line.begin(), line.end());
    }
    out.resize(size);
    return out;
}

bytes_t random_bytes(size_t size) {
    // The fixed seed gives the same bytes on every call, and random bytes compress poorly.
    std::mt19937 engine(11);
    bytes_t out(size);
    for (unsigned char& byte : out) {
        byte = static_cast<unsigned char>(engine());
    }
    return out;
}

// Whether a logged message holds the text.
bool logged_part(RunLog& log, const std::string& text) {
    for (const std::string& message : log.messages()) {
        if (message.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

std::string acquire_failure(uint32_t key, const std::string& reason) {
    // Builds the error text logged for the controller with this access key.
    return "webnet manager acquire (" + std::to_string(key) + ") printers failure while " + reason;
}

// ---- fixture -------------------------------------------------------------------------------------

class PrinterTest : public ManagerFixture {
protected:
    void SetUp() override {
        ManagerFixture::SetUp();
        hooks_seen = &hooks;
        // The hooks are installed before start, because init already asks for the scripts.
        printer_platform::set_hooks(&TEST_HOOKS);
    }

    void TearDown() override {
        // Exit runs while the test hooks are still in place, so printers released during exit
        // reach test_remove.
        manager->exit();
        printer_platform::set_hooks(nullptr);
        hooks_seen = nullptr;
        ManagerFixture::TearDown();
    }

    // The first printer of the run listens on printer_port + 1, each later
    // one on the next port: a test acquires a few.
    void start(const std::function<void(webnet_params_t&)>& change = {}) {
        params = host_params(1, 0);
        // The first printer listens on printer_port + 1, so the base sits one below the 16 free
        // ports; if they begin at 40000, the base is 39999.
        params.printer_port = static_cast<unsigned short>(free_ports(16) - 1);
        if (change) {
            change(params);
        }
        ASSERT_TRUE(manager->init(&control, params));
        // The controllers' login port.
        port = static_cast<unsigned short>(registration().free_port());
        ASSERT_NE(port, 0);
    }

    // Logged in with every channel on this connection and in control.
    std::unique_ptr<TestController> controller(uint32_t* access_key = nullptr) {
        auto session = logged_in_controller(port, access_key);
        EXPECT_TRUE(session && capture_start(*session) == 1);
        return session;
    }

    std::vector<install_reply_t> install(TestController& session, size_t count) {
        bytes_t reply;
        EXPECT_TRUE(session.send(INSTALL, install_body(count)));
        EXPECT_TRUE(session.wait_message(INSTALL, reply));
        // The reply holds one 281-byte record per requested record.
        EXPECT_EQ(reply.size(), count * INSTALL_SIZE);
        return install_replies(reply);
    }

    // One printer acquired for the session; its port.
    unsigned short printer(TestController& session) {
        const std::vector<install_reply_t> replies = install(session, 1);
        EXPECT_EQ(replies.size(), 1u);
        // Result 1 means the printer was acquired.
        EXPECT_EQ(replies.empty() ? 0 : replies[0].result, 1);
        return replies.empty() ? 0 : replies[0].port;
    }

    printer_message_t next_block(TestController& session) {
        bytes_t body;
        EXPECT_TRUE(session.wait_message(DATA, body));
        return parse_printer_message(body);
    }

    // The data blocks up to the connection's close block, joined; every
    // block belongs to the connection.
    bytes_t data_until_close(TestController& session, uint32_t connection_id,
                             bool* compressed_any = nullptr) {
        bytes_t data;
        for (;;) {
            const printer_message_t block = next_block(session);
            EXPECT_EQ(block.connection_id, connection_id);
            // Anything but a data block (type 2) ends the loop and must be the close block (type
            // 1). A failure ends it too, so a broken stream cannot loop forever.
            if (block.forward_type != 2 || HasFailure()) {
                EXPECT_EQ(block.forward_type, 1);
                return data;
            }
            if (compressed_any != nullptr && block.compressed != 0) {
                *compressed_any = true;
                // A compressed block must be smaller than its raw data.
                EXPECT_LT(block.payload.size(), block.raw_length);
            }
            if (block.compressed == 0) {
                EXPECT_EQ(block.raw_length, block.payload.size());
            }
            data.insert(data.end(), block.raw.begin(), block.raw.end());
        }
    }

    // Messages from one controller are handled in order: once the echo is
    // back, everything sent before it has been handled.
    static void settle(TestController& session) {
        bytes_t body;
        ASSERT_TRUE(session.send(0xC6, {}));
        ASSERT_TRUE(session.wait_message(0xC6, body));
    }

    HookRecord hooks;
    ControlHost control;
    webnet_params_t params{};
    std::unique_ptr<WebnetManagerImpl> manager{new WebnetManagerImpl()};
    unsigned short port = 0;
};

// ---- install ---------------------------------------------------------------------------------------

TEST_F(PrinterTest, InstallRepliesPerRecordOrWithTheTypeByteAloneAndRefusesBrokenSizes) {
    start();
    auto session = controller();
    ASSERT_TRUE(session);
    // Pre-filled, so an empty reply proves wait_message replaced it.
    bytes_t reply{1};
    ASSERT_TRUE(session->send(INSTALL, {}));
    ASSERT_TRUE(session->wait_message(INSTALL, reply));
    // An empty install request is answered with the type byte alone and calls no hook.
    EXPECT_TRUE(reply.empty());
    EXPECT_TRUE(hooks.taken().empty());

    // 282 bytes is not a whole number of 281-byte records, so the connection is closed.
    ASSERT_TRUE(session->send(INSTALL, bytes_t(INSTALL_SIZE + 1, 0)));
    EXPECT_TRUE(session->wait_closed());
    EXPECT_TRUE(log.has_error("handle printer install message failure while size is invalid"));
}

TEST_F(PrinterTest, PortsCountOnFromTheBaseAcrossRequestsAndControllers) {
    printer_platform::set_hooks(nullptr);  // this platform's: nothing is installed
    start([](webnet_params_t& p) {
        p.printer_port = 9100;
        std::strcpy(p.printer_ip, "127.0.0.1");
    });
    // The platform's hooks supply no scripts, and init only warns.
    EXPECT_TRUE(log.contains("webnet manager init warning while get printer scripts failed"));
    uint32_t key = 0;
    auto first = controller(&key);
    auto second = controller();
    ASSERT_TRUE(first && second);
    // Two records from the first controller get the configured address, ports 9101 and 9102, and
    // result 0 because nothing could be installed.
    const std::vector<install_reply_t> replies = install(*first, 2);
    ASSERT_EQ(replies.size(), 2u);
    for (uint32_t j = 0; j < 2; ++j) {
        EXPECT_EQ(replies[j].index, j);
        EXPECT_EQ(replies[j].address, "127.0.0.1");
        EXPECT_EQ(replies[j].port, 9101 + j);
        EXPECT_EQ(replies[j].result, 0);
    }
    // The listeners open (unless the ports are taken) and close again.
    EXPECT_TRUE(log.has_error(acquire_failure(key, "printer script install failed")) ||
                log.has_error(acquire_failure(key, "tcp manager init failed")));
    const std::vector<install_reply_t> next = install(*second, 1);
    ASSERT_EQ(next.size(), 1u);
    // The port counter goes on across requests and controllers, even after a failed acquisition:
    // 9103.
    EXPECT_EQ(next[0].port, 9103);
}

TEST_F(PrinterTest, OnlyASessionInControlWithAPrinterChannelAndAConfiguredListenerGetsPrinters) {
    start();
    const unsigned short first_port = static_cast<unsigned short>(params.printer_port + 1);

    // Authenticated but not in control: the records come back with result 0.
    uint32_t key = 0;
    auto waiting = logged_in_controller(port, &key);
    ASSERT_TRUE(waiting);
    bytes_t request = install_body(1);
    bytes_t reply;
    ASSERT_TRUE(waiting->send(INSTALL, request));
    ASSERT_TRUE(waiting->wait_message(INSTALL, reply));
    // The reply is the request with only the result byte set to 0, so even the placeholder address
    // at 262 comes back untouched.
    request[280] = 0;
    EXPECT_EQ(reply, request);

    // In control without a printer channel.
    auto no_printer = TestController::connect(TestController::transport_t::raw_tcp, port);
    ASSERT_TRUE(no_printer);
    uint32_t other = no_printer->login();
    ASSERT_NE(other, 0u);
    // Channels 0 to 3 are opened, which leaves this session without a printer channel.
    for (uint8_t channel = 0; channel < 4; ++channel) {
        uint32_t reply_key = 0;
        ASSERT_TRUE(no_printer->open_channel(other, channel, reply_key));
    }
    ASSERT_EQ(capture_start(*no_printer), 1);
    EXPECT_EQ(install(*no_printer, 1)[0].result, 0);
    // Neither refusal reached the install hook.
    EXPECT_TRUE(hooks.taken().empty());

    // The counter has not moved: the first qualified request gets the first port.
    ASSERT_EQ(capture_start(*waiting), 1);
    const std::vector<install_reply_t> granted = install(*waiting, 1);
    EXPECT_EQ(granted[0].port, first_port);
    EXPECT_EQ(granted[0].result, 1);
    // The hook was called once, with the first port.
    EXPECT_EQ(hooks.taken(), (std::vector<std::string>{"install " + std::to_string(first_port)}));
    EXPECT_TRUE(port_accepts(first_port));
}

TEST_F(PrinterTest, ListenerAddressMustBeIpv4AndThePortConfigured) {
    struct Case {
        const char* name;
        const char* address;
        bool zero_port;
        uint8_t result;
    };
    const Case cases[] = {
        {"no address: loopback", "", false, 1}, {"an IPv4 address", "127.0.0.1", false, 1},
        {"a host name", "localhost", false, 0}, {"an IPv6 address", "::1", false, 0},
        {"no port", "127.0.0.1", true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts afresh and ends by closing the session and exiting, so the next start
        // initialises the same manager again.
        start([&c](webnet_params_t& p) {
            std::strcpy(p.printer_ip, c.address);
            if (c.zero_port) {
                p.printer_port = 0;
            }
        });
        auto session = controller();
        ASSERT_TRUE(session);
        const std::vector<install_reply_t> replies = install(*session, 1);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].result, c.result);
        if (c.result == 1) {
            EXPECT_EQ(replies[0].address, "127.0.0.1");
            EXPECT_TRUE(port_accepts(replies[0].port));
        }
        session.reset();
        manager->exit();
    }
}

TEST_F(PrinterTest, PortZeroIsSkippedWhenTheCounterWraps) {
    // A base of 65534 gives 65535 first; the counter then wraps past 0 to 1 and 2.
    start([](webnet_params_t& p) { p.printer_port = 65534; });
    auto session = controller();
    ASSERT_TRUE(session);
    printer_platform::set_hooks(nullptr);  // only the ports matter here
    const std::vector<install_reply_t> replies = install(*session, 3);
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0].port, 65535);
    EXPECT_EQ(replies[1].port, 1);
    EXPECT_EQ(replies[2].port, 2);
}

TEST_F(PrinterTest, RepeatedOrFailedAcquisitionAndEarlyConnectionsAreRefused) {
    start();
    uint32_t key = 0;
    auto session = controller(&key);
    ASSERT_TRUE(session);

    // A print job connecting before the printers are recorded is refused.
    std::atomic<bool> refused{false};
    hooks.install_result = false;
    // While the manager is still inside the install hook, a local job connects to the new port and
    // expects the host to close it.
    hooks.set_during_install([&refused](std::vector<printer_params_t>& printers) {
        LocalClient early(printers[0].port);
        refused = early.connected() && early.closed_by_host();
    });
    // A failing install hook gives result 0.
    EXPECT_EQ(install(*session, 1)[0].result, 0);
    EXPECT_TRUE(refused);
    EXPECT_TRUE(log.has_error("unknown tcp connection establish, maybe it is from expire printer"));
    EXPECT_TRUE(log.has_error(acquire_failure(key, "printer script install failed")));

    // After a failure a new request is tried afresh; once acquired, a
    // second is a repeated request.
    hooks.set_during_install(nullptr);
    hooks.install_result = true;
    EXPECT_EQ(install(*session, 1)[0].result, 1);
    // The second request after a success is refused as repeated.
    EXPECT_EQ(install(*session, 1)[0].result, 0);
    EXPECT_TRUE(log.has_error(acquire_failure(key, "repeated request")));
}

// ---- data from local print jobs ---------------------------------------------------------------------

TEST_F(PrinterTest, UnbatchedJobReachesTheControllerRawAndInOrder) {
    start();
    auto session = controller();
    ASSERT_TRUE(session);
    const unsigned short printer_port = printer(*session);
    const bytes_t job = text_bytes(30000);
    {
        LocalClient client(printer_port);
        ASSERT_TRUE(client.connected());
        // The open block (type 0) names printer 0 and the first connection id, 1, and carries no
        // payload.
        const printer_message_t open = next_block(*session);
        EXPECT_EQ(open.forward_type, 0);
        EXPECT_EQ(open.printer_index, 0u);
        EXPECT_EQ(open.connection_id, 1u);
        EXPECT_TRUE(open.payload.empty());
        // Leaving the scope closes the client, so a close block follows the data.
        ASSERT_TRUE(client.send(job));
    }
    bool compressed = false;
    EXPECT_EQ(data_until_close(*session, 1, &compressed), job);
    // Without batching, blocks are sent raw.
    EXPECT_FALSE(compressed);
    EXPECT_TRUE(log.contains("printer forward connection (0 - 1) establish"));
}

TEST_F(PrinterTest, BatchedJobsAreCompressedWhenThatMakesThemSmaller) {
    start([](webnet_params_t& p) {
        p.printer_enable = true;
        p.printer_batch_bytes = 8192;
        // 20 ms, taking 50000000 as 50 ms.
        p.printer_batch_time = 20000000;
        p.zstd_level = -1;
    });
    auto session = controller();
    ASSERT_TRUE(session);
    const unsigned short printer_port = printer(*session);
    struct Job {
        bytes_t data;
        bool compressed;
    };
    // The text shrinks under compression, while the random bytes do not and go raw.
    const Job jobs[] = {{text_bytes(100000), true}, {random_bytes(50000), false}};
    uint32_t connection_id = 0;
    for (const Job& job : jobs) {
        // Connection ids count up per connection: 1, then 2.
        ++connection_id;
        {
            LocalClient client(printer_port);
            ASSERT_TRUE(client.connected());
            EXPECT_EQ(next_block(*session).forward_type, 0);
            ASSERT_TRUE(client.send(job.data));
        }
        bool compressed = false;
        EXPECT_EQ(data_until_close(*session, connection_id, &compressed), job.data);
        EXPECT_EQ(compressed, job.compressed);
    }
}

TEST_F(PrinterTest, DataOfAJobThatStaysOpenLeavesOnceItsBatchIsOld) {
    start([](webnet_params_t& p) {
        p.printer_enable = true;
        p.printer_batch_bytes = 65536;
        p.printer_batch_time = 50000000;  // 50 ms
    });
    auto session = controller();
    ASSERT_TRUE(session);
    LocalClient client(printer(*session));
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(next_block(*session).forward_type, 0);
    // Far below the byte limit, and no close block follows while the job is open.
    // The job may reach the host in pieces, each of which leaves in its own batch.
    const bytes_t job = text_bytes(1000);
    ASSERT_TRUE(client.send(job));
    bytes_t data;
    // Only data blocks arrive until every byte has come, because the job stays open.
    while (data.size() < job.size() && !HasFailure()) {
        const printer_message_t block = next_block(*session);
        EXPECT_EQ(block.forward_type, 2);
        data.insert(data.end(), block.raw.begin(), block.raw.end());
    }
    EXPECT_EQ(data, job);
}

TEST_F(PrinterTest, ClosingTheSessionReleasesItsPrinters) {
    start();
    auto session = controller();
    ASSERT_TRUE(session);
    const unsigned short printer_port = printer(*session);
    LocalClient client(printer_port);
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(next_block(*session).forward_type, 0);
    // Closing the controller makes the host close the local job, call the remove hook for the port
    // and stop listening.
    session.reset();
    EXPECT_TRUE(client.closed_by_host());
    // One install call and one remove call.
    EXPECT_TRUE(eventually([&] { return hooks.taken().size() == 2; }));
    EXPECT_EQ(hooks.taken().back(), "remove " + std::to_string(printer_port));
    EXPECT_FALSE(port_accepts(printer_port));
}

// ---- data from the controller ---------------------------------------------------------------------------

TEST_F(PrinterTest, ControllerDataReachesTheLocalJobAndItsCloseSendsNothingBack) {
    start();
    uint32_t key = 0;
    auto session = controller(&key);
    ASSERT_TRUE(session);
    LocalClient client(printer(*session));
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(next_block(*session).forward_type, 0);

    const bytes_t plain = text_bytes(1000);
    const bytes_t packed_raw = text_bytes(20000);
    bytes_t packed(ZSTD_compressBound(packed_raw.size()));
    // ZSTD_compressBound sizes the buffer, and the resize keeps only the compressed bytes.
    packed.resize(ZSTD_compress(packed.data(), packed.size(), packed_raw.data(), packed_raw.size(), 3));
    ASSERT_TRUE(session->send(DATA, plain_message(1, 2, plain)));
    // The same connection gets a compressed block that unpacks to 20000 bytes.
    ASSERT_TRUE(session->send(DATA, printer_message(0, 1, 2, packed, 20000, 1)));
    bytes_t expected = plain;
    expected.insert(expected.end(), packed_raw.begin(), packed_raw.end());
    // The local job receives both payloads, unpacked, in order.
    EXPECT_EQ(client.read(expected.size()), expected);

    ASSERT_TRUE(session->send(DATA, plain_message(1, 2, {})));  // nothing to write
    // Forward type 1 closes the local connection.
    ASSERT_TRUE(session->send(DATA, plain_message(1, 1, {})));
    EXPECT_TRUE(client.closed_by_host());
    // A close that came from the controller sends no close block back to it.
    EXPECT_TRUE(session->no_message(DATA, 300));
    EXPECT_TRUE(
        log.contains("printer forward connection (" + std::to_string(key) + " - 0 - 1) data size is zero"));
    // Two sends with 1000 + 20000 = 21000 raw bytes, and flow counts the bytes as sent, the
    // compressed one at its packed size.
    EXPECT_TRUE(logged_part(log, "disconnect, printer send: times (2), size (21000), flow (" +
                                     std::to_string(plain.size() + packed.size()) + ")"));

    // The connection is gone now: its data is logged and dropped.
    ASSERT_TRUE(session->send(DATA, plain_message(1, 2, plain)));
    settle(*session);
    EXPECT_TRUE(log.has_error("invalid or expire printer forward connection (0 - 1)"));
}

TEST_F(PrinterTest, MalformedControllerDataClosesTheControllersConnection) {
    const bytes_t packed_raw = text_bytes(5000);
    bytes_t packed(ZSTD_compressBound(packed_raw.size()));
    packed.resize(ZSTD_compress(packed.data(), packed.size(), packed_raw.data(), packed_raw.size(), 3));
    // The header declares 3 payload bytes, but 4 follow.
    bytes_t too_long = plain_message(1, 2, {1, 2, 3});
    too_long.push_back(4);
    struct Case {
        const char* text;
        bytes_t body;
    };
    // In order: 17 bytes is short of the header; the payload length disagrees; type 0 (open) is
    // refused from a controller; the raw length is one byte short; and the raw length exceeds
    // PRINTER_MAX_RAW_LENGTH.
    const Case cases[] = {
        {"size is invalid", bytes_t(HEADER_SIZE - 1, 0)},
        {"data size is invalid", too_long},
        {"forward type is invalid", plain_message(1, 0, {})},
        {"decompress data failed", printer_message(0, 1, 2, packed, 4999, 1)},
        {"decompress data failed", printer_message(0, 1, 2, packed, PRINTER_MAX_RAW_LENGTH + 1, 1)},
    };
    start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto session = controller();
        ASSERT_TRUE(session);
        log.mark();
        ASSERT_TRUE(session->send(DATA, c.body));
        EXPECT_TRUE(session->wait_closed());
        EXPECT_TRUE(log.has_error(std::string("forward printer data failure while ") + c.text));
    }
}

TEST_F(PrinterTest, DataOnlyReachesTheOwnersConnectionsFromItsPrinterChannel) {
    start();
    uint32_t owner_key = 0;
    auto owner = controller(&owner_key);
    auto stranger = controller();
    ASSERT_TRUE(owner && stranger);
    LocalClient client(printer(*owner));
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(next_block(*owner).forward_type, 0);

    // Another controller naming the same printer and connection.
    ASSERT_TRUE(stranger->send(DATA, plain_message(1, 2, {1, 2, 3})));
    settle(*stranger);
    EXPECT_TRUE(log.has_error("invalid or expire printer forward connection (0 - 1)"));
    // A connection of the owner that is not its printer channel: ignored.
    auto side = TestController::connect(TestController::transport_t::raw_tcp, port);
    ASSERT_TRUE(side);
    uint32_t reply_key = 0;
    // Channel 0 under the owner's key joins the owner's session, and the reply key confirms it.
    ASSERT_TRUE(side->open_channel(owner_key, 0, reply_key));
    ASSERT_EQ(reply_key, owner_key);
    ASSERT_TRUE(side->send(DATA, plain_message(1, 2, {4, 5, 6})));
    settle(*side);
    ASSERT_TRUE(owner->send(DATA, plain_message(1, 2, {7, 8, 9})));
    // Only the owner's bytes reach the job; {4, 5, 6} was never written, or it would have come
    // first.
    EXPECT_EQ(client.read(3), (bytes_t{7, 8, 9}));
}

// ---- pacing and stopping
// ------------------------------------------------------------------------------------

TEST_F(PrinterTest, PacedBudgetSpreadsBlocksOverSteps) {
    start([](webnet_params_t& p) { p.printer_send_budget = 100000; });
    uint32_t key = 0;
    auto session = controller(&key);
    ASSERT_TRUE(session);
    // Ten copies of the same bytes, each marked with its index in the first byte so the order can
    // be checked.
    std::vector<bytes_t> blocks(10, random_bytes(30000));
    const auto begin = Clock::now();
    for (size_t i = 0; i < blocks.size(); ++i) {
        blocks[i][0] = static_cast<unsigned char>(i);
        // Blocks go straight into the sender for printer 0, connection 1, without a local job.
        ASSERT_TRUE(manager->save_printer_data(key, 0, 1, forward_t::DATA, blocks[i].data(), 30000));
    }
    for (const bytes_t& block : blocks) {
        ASSERT_EQ(next_block(*session).payload, block);
    }
    const double last = std::chrono::duration<double>(Clock::now() - begin).count();
    // Four blocks (120,000 bytes) per step, a step 1.2 s after the one
    // before (printer_data_test.cpp checks the steps on a clock of its own).
    // However late the sender's passes come, the last block leaves in the
    // third step, at least 2.4 s after the first; 2.2 s when a first step of
    // three blocks or fewer is cut short by a second of idleness, which the
    // pacing forgives. The bound leaves room for this clock's rate.
    EXPECT_GE(last, 2.1);
}

TEST_F(PrinterTest, SaveRefusesBlocksWithoutOwnerOrData) {
    start();
    // Key 0 is refused, and so is a null buffer with length 5, while an open with no data under
    // key 1 is accepted.
    EXPECT_FALSE(manager->save_printer_data(0, 0, 1, forward_t::OPEN, nullptr, 0));
    EXPECT_FALSE(manager->save_printer_data(1, 0, 1, forward_t::DATA, nullptr, 5));
    EXPECT_TRUE(manager->save_printer_data(1, 0, 1, forward_t::OPEN, nullptr, 0));
}

TEST_F(PrinterTest, ExitWhileJobsAreWritingStopsPromptly) {
    start([](webnet_params_t& p) {
        p.printer_enable = true;
        p.printer_batch_bytes = 4096;
        // 1 ms batches and a paced budget keep the sender busy while exit runs.
        p.printer_batch_time = 1000000;
        p.printer_send_budget = 1000000;
    });
    auto session = controller();
    ASSERT_TRUE(session);
    const unsigned short printer_port = printer(*session);
    std::atomic<bool> writing{true};
    std::vector<std::thread> jobs;
    for (int i = 0; i < 3; ++i) {
        // Three threads keep reconnecting and write up to 20 blocks of 2000 bytes per connection,
        // stopping a connection at its first failed send.
        jobs.emplace_back([&writing, printer_port] {
            while (writing) {
                LocalClient client(printer_port);
                for (int n = 0; n < 20 && writing && client.send(text_bytes(2000)); ++n) {
                }
            }
        });
    }
    // Waits until the third connection is established.
    EXPECT_TRUE(eventually([&] { return log.contains("printer forward connection (0 - 3) establish"); }));
    // Exit stops the threads without waiting for the jobs: a watchdog that
    // only a hang reaches.
    const auto begin = Clock::now();
    manager->exit();
    EXPECT_LT(Clock::now() - begin, std::chrono::milliseconds(scaled_ms(60000)));
    EXPECT_TRUE(log.contains("handle printer send data thread end"));
    EXPECT_TRUE(log.contains("webnet manager release printers while tcp manager exit end"));
    // The writers stop only after exit has returned.
    writing = false;
    for (std::thread& job : jobs) {
        job.join();
    }
    // After exit the printer port no longer accepts.
    EXPECT_FALSE(port_accepts(printer_port));
}

}  // namespace
