// test-labels: tsan
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "local_service.pb.h"
#include "service_connection.h"
#include "test_support/fake_local_service.h"
#include "test_support/recording_service.h"

namespace {

// The frame as read back by the fake service: its type, version and payload.
typedef FakeLocalService::Frame Frame;

// Builds a complete framed check_response carrying the given sign, ready for send_raw.
std::string check_response(const std::string& sign) {
    local_service::check_response response;
    response.set_sign(sign);
    return FakeLocalService::frame(local_service::msg_check_response, response.SerializeAsString());
}

std::string matching_check_response() { return check_response(service_connection::SERVICE_IDENTITY); }

class ServiceConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(service.port(), 0);
        // Each test gets a fresh config naming the fake service's port, and the link reads that
        // port on init.
        EXTERN_CONFIG_PATH =
            write_service_config("{\"service_port\": " + std::to_string(service.port()) + "}");
        // Ties the recorder to host, so service_calls_at_end can report which host calls had
        // happened when terminate ran.
        terminate.watch(&host);
    }
    // Clearing the path lets the next test choose between an explicit config and the default one
    // under HOME.
    void TearDown() override { EXTERN_CONFIG_PATH.clear(); }

    // Starts the link and reads the check it sends on connecting.
    void connect(unsigned short first, unsigned short second) {
        // The link sends a check as soon as it connects. That check must be version 1 with
        // message_id 0, a 16-byte HOST_IDENTITY sign and no device id.
        ASSERT_TRUE(link->init(&host, first, second));
        ASSERT_TRUE(service.accept_link());
        Frame frame;
        ASSERT_TRUE(service.read_frame(frame));
        ASSERT_EQ(frame.type, local_service::msg_check);
        EXPECT_EQ(frame.version, 1);
        local_service::check check;
        ASSERT_TRUE(check.ParseFromString(frame.payload));
        EXPECT_EQ(check.message_id(), 0);
        EXPECT_EQ(check.sign(), service_connection::HOST_IDENTITY);
        EXPECT_EQ(check.sign().size(), 16u);
        EXPECT_TRUE(check.device_id().empty());
    }

    // Reads one frame and expects a register_capturer_port. EXPECT is used because ASSERT cannot
    // appear in a function returning a value.
    local_service::register_capturer_port read_registration() {
        Frame frame;
        local_service::register_capturer_port registration;
        EXPECT_TRUE(service.read_frame(frame));
        EXPECT_EQ(frame.type, local_service::msg_register_capturer_port);
        EXPECT_TRUE(registration.ParseFromString(frame.payload));
        return registration;
    }

    // The link was lost: the host was told, then the process ended with 0
    // without exit handlers.
    void expect_process_ended_after_do_exit() {
        // Waits for one terminate call, because the loss is handled on the link's own thread and
        // not in the test's.
        ASSERT_TRUE(terminate.wait_for(1));
        ASSERT_EQ(terminate.calls().size(), 1u);
        EXPECT_EQ(terminate.calls()[0].status, 0);
        EXPECT_FALSE(terminate.calls()[0].run_exit_handlers);
        EXPECT_EQ(terminate.service_calls_at_end(), std::vector<std::string>{"do_exit"});
    }

    FakeLocalService service;
    RecordingService host;
    TerminateRecorder terminate;
    // Declared last, so it is destroyed before host, terminate and service, and the link never
    // outlives what it reports to.
    std::unique_ptr<service_connection> link{new service_connection()};
};

TEST_F(ServiceConnectionTest, RegistersThePortOfItsInstanceOnlyAfterAMatchingCheckResponse) {
    struct Case {
        unsigned short first;
        unsigned short second;
        std::string wire;  // register_capturer_port as serialized
    };
    // The expected payload bytes are compared whole. Each case checks which of the two ports ends
    // up in the registration, and with what value.
    const Case cases[] = {
        {5123, 0, std::string("\x10\x83\x28", 3)},
        {0, 6123, std::string("\x18\xeb\x2f", 3)},
    };
    for (const Case& c : cases) {
        // A fresh link per case. The previous one was destroyed before its service side closed, so
        // that close is not a loss.
        link.reset(new service_connection());
        connect(c.first, c.second);
        // A count is reported as it comes, registered or not.
        link->set_connection_count(2);
        Frame frame;
        ASSERT_TRUE(service.read_frame(frame));
        EXPECT_EQ(frame.type, local_service::msg_connection_count);
        local_service::connection_count count;
        ASSERT_TRUE(count.ParseFromString(frame.payload));
        EXPECT_EQ(count.count(), 2);

        // Another identity is ignored and leaves the link up; the matching one
        // registers, once per response.
        ASSERT_TRUE(service.send_raw(check_response("someone else")));
        ASSERT_TRUE(service.send_raw(matching_check_response()));
        ASSERT_TRUE(service.send_raw(matching_check_response()));
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(service.read_frame(frame));
            EXPECT_EQ(frame.type, local_service::msg_register_capturer_port);
            EXPECT_EQ(frame.payload, c.wire);
        }

        // The registration reply, even an empty one, keeps the link up.
        ASSERT_TRUE(service.send_raw(
            FakeLocalService::frame(local_service::msg_register_capturer_port_response, "")));
        link->set_connection_count(0);
        ASSERT_TRUE(service.read_frame(frame));
        EXPECT_EQ(frame.type, local_service::msg_connection_count);
        // A count of 0 goes out with an empty payload.
        EXPECT_EQ(frame.payload, "");
        EXPECT_TRUE(terminate.calls().empty());

        // The link is destroyed before the service closes its end, so the link ends itself and
        // nothing counts as lost.
        link.reset();
        service.close_link();
    }
    EXPECT_TRUE(terminate.calls().empty());
    EXPECT_EQ(host.count("do_exit"), 0u);
}

TEST_F(ServiceConnectionTest, ReassemblesFramesWhateverTheReadsCutThem) {
    connect(5000, 0);
    // Two frames in one write, around a frame of a type the link ignores and
    // one of a later version.
    const std::string ignored =
        FakeLocalService::frame(local_service::msg_connection_count, std::string("\x08\x05", 2));
    local_service::check_response response;
    response.set_sign(service_connection::SERVICE_IDENTITY);
    const std::string version2 =
        FakeLocalService::frame(local_service::msg_check_response, response.SerializeAsString(), 2);
    // Three frames in one write. The connection_count frame gets no reply, while both
    // check_responses (versions 1 and 2) each produce one registration of port 5000.
    ASSERT_TRUE(service.send_raw(matching_check_response() + ignored + version2));
    EXPECT_EQ(read_registration().free_port(), 5000);
    EXPECT_EQ(read_registration().free_port(), 5000);

    // One frame over three writes is handled once, after its last byte: the
    // link reads each piece while nothing comes back.
    const std::string whole = matching_check_response();
    // The split falls after bytes 3 and 10. The 30 ms reads time out because no partial frame may
    // trigger a registration.
    Frame early;
    ASSERT_TRUE(service.send_raw(whole.substr(0, 3)));
    EXPECT_FALSE(service.read_frame(early, 30));
    ASSERT_TRUE(service.send_raw(whole.substr(3, 7)));
    EXPECT_FALSE(service.read_frame(early, 30));
    ASSERT_TRUE(service.send_raw(whole.substr(10)));
    EXPECT_EQ(read_registration().free_port(), 5000);
    EXPECT_TRUE(terminate.calls().empty());
}

TEST_F(ServiceConnectionTest, ABrokenFrameOrALostLinkEndsTheProcessAfterDoExit) {
    // Only the header is sent, so the link has to reject the frame from its header alone, without
    // waiting for a body.
    const std::string oversized = std::string("QX\x01\x03\x00\x10\x00\x01", 8);  // 1 MiB + 1
    const std::string cases[] = {
        std::string("QY\x01\x03\x00\x00\x00\x00", 8),                            // wrong magic
        FakeLocalService::frame(local_service::msg_check_response, "\xff\xff"),  // unparsable
        FakeLocalService::frame(local_service::msg_register_capturer_port_response,
                                "\x10\x80"),  // truncated
        oversized,
        "",  // the service closes the link
    };
    // Every case uses its own service, host, recorder and config, so one ended link cannot leak a
    // terminate call or do_exit into the next case.
    for (const std::string& bytes : cases) {
        SCOPED_TRACE(::testing::PrintToString(bytes));
        RecordingService fresh_host;
        TerminateRecorder fresh_terminate;
        fresh_terminate.watch(&fresh_host);
        FakeLocalService fresh_service;
        EXTERN_CONFIG_PATH =
            write_service_config("{\"service_port\": " + std::to_string(fresh_service.port()) + "}");
        service_connection fresh_link;
        ASSERT_TRUE(fresh_link.init(&fresh_host, 5000, 0));
        ASSERT_TRUE(fresh_service.accept_link());
        // An empty entry means the service hangs up instead of sending bytes.
        if (bytes.empty()) {
            fresh_service.close_link();
        } else {
            ASSERT_TRUE(fresh_service.send_raw(bytes));
            // For a bad frame, the link closes its own end before the process is ended.
            EXPECT_TRUE(fresh_service.wait_closed());
        }
        ASSERT_TRUE(fresh_terminate.wait_for(1));
        ASSERT_EQ(fresh_terminate.calls().size(), 1u);
        EXPECT_EQ(fresh_terminate.calls()[0].status, 0);
        EXPECT_FALSE(fresh_terminate.calls()[0].run_exit_handlers);
        EXPECT_EQ(fresh_terminate.service_calls_at_end(), std::vector<std::string>{"do_exit"});
    }
}

TEST_F(ServiceConnectionTest, AFailedConnectEndsTheProcessAfterDoExit) {
    // With no listener, init still returns true. The failed connect is then handled like a lost
    // link: do_exit first, then status 0.
    service.close_listener();
    ASSERT_TRUE(link->init(&host, 5000, 0));
    expect_process_ended_after_do_exit();
}

TEST_F(ServiceConnectionTest, AMissingServicePortEndsAtOnceWithoutDoExit) {
    // An unreadable file, a port of 0, a missing key and text that is not JSON all count as no
    // service port.
    const std::string cases[] = {
        "/nonexistent/folder/config.json",
        write_service_config("{\"service_port\": 0}"),
        write_service_config("{\"other\": 7}"),
        write_service_config("not json"),
    };
    for (const std::string& path : cases) {
        SCOPED_TRACE(path);
        TerminateRecorder fresh_terminate;
        EXTERN_CONFIG_PATH = path;
        service_connection fresh_link;
        // Here init fails and terminate has already run by the time it returns, so no wait is
        // needed.
        EXPECT_FALSE(fresh_link.init(&host, 5000, 0));
        ASSERT_EQ(fresh_terminate.calls().size(), 1u);
        EXPECT_EQ(fresh_terminate.calls()[0].status, 0);
        EXPECT_FALSE(fresh_terminate.calls()[0].run_exit_handlers);
    }
    // No connection attempt reached the fake service, and host never got do_exit.
    EXPECT_FALSE(service.accept_link(100));
    EXPECT_EQ(host.count("do_exit"), 0u);
}

TEST_F(ServiceConnectionTest, AnOverLargeServicePortIsClampedAndTried) {
    // 70000 reads as 65535, where no service listens: the link is tried, so the
    // process ends only after do_exit, not at once.
    EXTERN_CONFIG_PATH = write_service_config("{\"service_port\": 70000}");
    // init succeeds with the clamped port; only the later connect fails.
    ASSERT_TRUE(link->init(&host, 5000, 0));
    expect_process_ended_after_do_exit();
}

TEST_F(ServiceConnectionTest, WithoutAConfiguredPathTheFileUnderHomeIsRead) {
    const std::string config =
        write_service_config("{\"service_port\": " + std::to_string(service.port()) + "}");
    // The directory holding the written config stands in as HOME, and the config is copied to the
    // path read when no path is set.
    const std::string home = config.substr(0, config.rfind('/'));
    std::filesystem::create_directories(home + "/.config/Ysmar");
    std::filesystem::copy_file(config, home + "/.config/Ysmar/config.json");
    const char* saved = std::getenv("HOME");
    // An unset HOME is saved as an empty string and restored as that.
    const std::string saved_home = saved != nullptr ? saved : "";
    setenv("HOME", home.c_str(), 1);
    EXTERN_CONFIG_PATH.clear();
    // Connecting with second port 6000 only works if the link found the service port in the copied
    // file.
    connect(0, 6000);
    setenv("HOME", saved_home.c_str(), 1);
}

TEST_F(ServiceConnectionTest, TearingTheLinkDownOurselvesIsNotALoss) {
    connect(5000, 0);
    link.reset();
    // Destroying the link closes its socket, yet neither terminate nor do_exit follows.
    EXPECT_TRUE(service.wait_closed());
    EXPECT_TRUE(terminate.calls().empty());
    EXPECT_EQ(host.count("do_exit"), 0u);
}

TEST_F(ServiceConnectionTest, NothingIsSentBeforeTheLinkConnects) {
    // Sending the count before init must not queue it. The first frame read after the check is
    // count 4, so count 3 never went out.
    link->set_connection_count(3);  // not started: no connection, no crash
    connect(5000, 0);
    link->set_connection_count(4);
    Frame frame;
    ASSERT_TRUE(service.read_frame(frame));
    local_service::connection_count count;
    ASSERT_TRUE(count.ParseFromString(frame.payload));
    EXPECT_EQ(count.count(), 4);
}

}  // namespace
