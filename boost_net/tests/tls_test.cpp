#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "support/tcp_test_support.h"
#include "tcp_manager.h"

using namespace TcpTest;
using BoostNet::Certificate;
using BoostNet::TcpManager;

namespace {

// Reads the whole file as text. A file that cannot be opened gives an empty string.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Self-signed P-256 certificates made with the openssl tool for this run.
class TlsFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/boost_net_tls_XXXXXX";
        // mkdtemp replaces the X's with a unique name and creates the directory. dir is static, so
        // every test in the suite shares it.
        dir = mkdtemp(pattern);
        make("localhost", "DNS:localhost,IP:127.0.0.1");
        make("other", "DNS:other.example");
        // Writes the localhost key again, encrypted with AES-256 under the passphrase s3cret, for
        // the encrypted-key and wrong-password cases.
        std::string command = "openssl pkey -in " + dir +
                              "/localhost.key -aes256 -passout pass:s3cret -out " + dir +
                              "/encrypted.key 2>/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }

    static void TearDownTestSuite() { std::system(("rm -rf " + dir).c_str()); }

    static void make(const std::string& name, const std::string& san) {
        // -nodes leaves the key unencrypted, and the certificate is valid for one day. The
        // subjectAltName list holds the names that a client's host check can match.
        std::string command =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=" + name +
            " -addext subjectAltName=" + san + " -keyout " + dir + "/" + name + ".key -out " + dir + "/" +
            name + ".crt 2>/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }

    static std::string path(const std::string& file) { return dir + "/" + file; }

    static std::string dir;
};

std::string TlsFiles::dir;

struct Material {
    std::string certificate, key;
    const char* password;
    bool from_file;

    // Both records point into this Material's strings, so they are valid only while the Material
    // lives. The authority record carries only the certificate, which lets the client trust this
    // self-signed server.
    Certificate server() const { return {from_file, certificate.c_str(), key.c_str(), nullptr, password}; }
    Certificate authority() const { return {from_file, certificate.c_str(), nullptr, nullptr, nullptr}; }
};

}  // namespace

TEST_F(TlsFiles, ListenerAndClientExchangeData) {
    struct Case {
        const char* name;
        Material material;
    } cases[] = {
        {"files", {path("localhost.crt"), path("localhost.key"), nullptr, true}},
        {"PEM text", {read_file(path("localhost.crt")), read_file(path("localhost.key")), nullptr, false}},
        {"encrypted key", {path("localhost.crt"), path("encrypted.key"), "s3cret", true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingService server_service, client_service;
        server_service.echo = true;
        TcpManager server, client;
        Certificate server_record = c.material.server();
        Certificate client_record = c.material.authority();
        unsigned short port_arg = 0, port = 0;
        ASSERT_TRUE(
            server.init(&server_service, 1, "127.0.0.1", &port_arg, 1, &server_record, nullptr, &port));
        ASSERT_TRUE(client.init(&client_service, 1, nullptr, nullptr, 0, nullptr, &client_record, nullptr));
        int tag = 0;
        // Both host forms appear in the localhost certificate's subjectAltName, so both handshakes
        // must verify.
        for (const char* host : {"localhost", "127.0.0.1"}) {
            ASSERT_TRUE(client.create_connection(host, port, false, &tag, nullptr, 0));
        }
        ASSERT_TRUE(client_service.wait_for("connect", 2));
        for (const Event& event : client_service.events_of("connect")) {
            ASSERT_NE(event.conn, nullptr);
            EXPECT_EQ(event.user, &tag);
            EXPECT_TRUE(event.conn->send_buffer_fill("hello", 5));
        }
        // The server echoes, so the two "hello" writes come back as 10 bytes.
        EXPECT_TRUE(client_service.wait_received(10));
        EXPECT_EQ(client_service.received(), "hellohello");
        EXPECT_TRUE(server_service.wait_for("accept", 2));

        // Closing one client connection must produce on_close on both the client and the server
        // side.
        client_service.events_of("connect")[0].conn->close();
        EXPECT_TRUE(client_service.wait_for("close"));
        EXPECT_TRUE(server_service.wait_for("close"));
    }
}

// "name mismatch" trusts other.crt but connects to localhost, which other.crt does not name.
// "untrusted" gives no authority, so the system store is used, and it lacks the self-signed
// certificate. Either failure must reach on_connect as a null connection with the caller's tag.
// The server must record no accept and neither side a close.
TEST_F(TlsFiles, ServerThatDoesNotVerifyIsRefused) {
    struct Case {
        const char* name;
        std::string server_certificate, server_key;
        bool give_authority;
    } cases[] = {
        {"name mismatch", path("other.crt"), path("other.key"), true},
        {"untrusted by the system store", path("localhost.crt"), path("localhost.key"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingService server_service, client_service;
        TcpManager server, client;
        Certificate server_record{true, c.server_certificate.c_str(), c.server_key.c_str(), nullptr, nullptr};
        Certificate client_record{true, c.give_authority ? c.server_certificate.c_str() : nullptr, nullptr,
                                  nullptr, nullptr};
        unsigned short port_arg = 0, port = 0;
        ASSERT_TRUE(
            server.init(&server_service, 1, "127.0.0.1", &port_arg, 1, &server_record, nullptr, &port));
        ASSERT_TRUE(client.init(&client_service, 1, nullptr, nullptr, 0, nullptr, &client_record, nullptr));
        int tag = 0;
        ASSERT_TRUE(client.create_connection("localhost", port, false, &tag, nullptr, 0));
        ASSERT_TRUE(client_service.wait_for("connect"));
        EXPECT_EQ(client_service.events_of("connect")[0].conn, nullptr);
        EXPECT_EQ(client_service.events_of("connect")[0].user, &tag);
        quiet_for(100ms);
        EXPECT_EQ(server_service.count("accept"), 0u);
        EXPECT_EQ(server_service.count("close") + client_service.count("close"), 0u);
    }
}

// A plain HTTP request in place of a TLS hello, and a client that connects and leaves. The server
// closes the first, and neither one may reach on_accept or on_close.
TEST_F(TlsFiles, ClientBreakingOffTheHandshakeIsNeverHandedOut) {
    RecordingService service;
    TcpManager server;
    std::string cert = path("localhost.crt"), key = path("localhost.key");
    Certificate record{true, cert.c_str(), key.c_str(), nullptr, nullptr};
    unsigned short port_arg = 0, port = 0;
    ASSERT_TRUE(server.init(&service, 1, "127.0.0.1", &port_arg, 1, &record, nullptr, &port));
    {
        Client client(port);
        client.send_all("GET / HTTP/1.0\r\n\r\n");  // not a TLS hello
        EXPECT_TRUE(client.sees_close());
    }
    {
        Client client(port);  // connects and leaves
    }
    quiet_for(100ms);
    EXPECT_EQ(service.count("accept") + service.count("close"), 0u);
}

TEST_F(TlsFiles, IncompleteOrUnloadableMaterial) {
    RecordingService service;
    std::string cert = path("localhost.crt"), key = path("localhost.key"), missing = path("missing.crt"),
                encrypted = path("encrypted.key");
    unsigned short port = 0;
    {
        TcpManager manager;
        // A server certificate without a key fails, and so does a client key without an authority.
        // A client authority without a key is accepted.
        Certificate no_key{true, cert.c_str(), nullptr, nullptr, nullptr};
        EXPECT_FALSE(manager.init(&service, 1, "127.0.0.1", &port, 1, &no_key, nullptr, nullptr));
        Certificate client_key_without_authority{true, nullptr, key.c_str(), nullptr, nullptr};
        EXPECT_FALSE(
            manager.init(&service, 1, nullptr, nullptr, 0, nullptr, &client_key_without_authority, nullptr));
        Certificate client_without_key{true, cert.c_str(), nullptr, nullptr, nullptr};
        EXPECT_TRUE(manager.init(&service, 1, nullptr, nullptr, 0, nullptr, &client_without_key, nullptr));
    }
    TcpManager manager;
    Certificate no_file{true, missing.c_str(), key.c_str(), nullptr, nullptr};
    // A missing certificate file throws instead of returning false. The manager is left not
    // started, so the following create_connection fails.
    EXPECT_THROW(manager.init(&service, 1, "127.0.0.1", &port, 1, &no_file, nullptr, nullptr),
                 boost::system::system_error);
    EXPECT_FALSE(manager.create_connection("127.0.0.1", 1, false, nullptr, nullptr, 0));
    Certificate wrong_password{true, cert.c_str(), encrypted.c_str(), nullptr, "wrong"};
    // The wrong password returns false here. After exit, the same call is expected to throw
    // system_error.
    EXPECT_FALSE(manager.init(&service, 1, "127.0.0.1", &port, 1, &wrong_password, nullptr, nullptr));
    manager.exit();
    EXPECT_THROW(manager.init(&service, 1, "127.0.0.1", &port, 1, &wrong_password, nullptr, nullptr),
                 boost::system::system_error);
}
