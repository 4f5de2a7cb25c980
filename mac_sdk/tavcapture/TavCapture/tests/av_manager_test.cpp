// test-labels: tsan
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TavCapture/AVManager.h"
#include "test_support/manager_fixture.h"

namespace {

// Stands for the StreamManager behind the callback table: records each call
// with its arguments and answers `result`.
struct Host {
    // The answer every callback gives, changed between the passes of the table test.
    bool result = false;
    std::vector<std::string> calls;
    // first and count hold the arguments of the last record-list callback, list the address of the
    // last whole list.
    const void* first = nullptr;
    int32_t count = -1;
    const void* list = nullptr;
    query_devices_t seen_devices{};

    // A call whose user pointer is not this Host is recorded under a different name, so the test's
    // comparison of call names fails.
    bool note(void* user, const std::string& name) {
        calls.push_back(static_cast<Host*>(user) == this ? name : name + " with a wrong user");
        return result;
    }
    static Host& of(void* user) { return *static_cast<Host*>(user); }

    template <typename T>
    static bool records(void* user, const char* name, T* first, int32_t count) {
        of(user).first = first;
        of(user).count = count;
        return of(user).note(user, name);
    }
    template <typename T>
    static bool whole_list(void* user, const char* name, T& list) {
        of(user).list = &list;
        return of(user).note(user, name);
    }

    // Every slot of the table is filled, so any operation that reaches a callback shows up in
    // calls.
    static AVManagerCallback_t table() {
        AVManagerCallback_t t{};
        t.capture_start = [](void* u, capture_start_t* r) { return records(u, "capture_start", r, 1); };
        t.capture_stop = [](void* u, capture_stop_t* r) { return records(u, "capture_stop", r, 1); };
        t.data_start = [](void* u, std::vector<data_switch_t>& l) { return whole_list(u, "data_start", l); };
        t.data_stop = [](void* u, data_switch_t* f, int32_t n) { return records(u, "data_stop", f, n); };
        t.query_devices = [](void* u, query_devices_t* d) {
            // The incoming record is copied before it is overwritten, so a test can tell the
            // preset value from the callback's answer of 3.
            of(u).seen_devices = *d;
            d->monitor_count = 3;
            return records(u, "query_devices", d, 1);
        };
        t.query_resolutions = [](void* u, std::vector<resolution_t>& l) {
            return whole_list(u, "query_resolutions", l);
        };
        t.set_video_params = [](void* u, video_params_t* f, int32_t n) {
            return records(u, "set_video_params", f, n);
        };
        t.get_video_params = [](void* u, std::vector<video_params_t>& l) {
            return whole_list(u, "get_video_params", l);
        };
        t.recv_control_data = [](void* u, const unsigned char* d, int32_t n) {
            return records(u, "recv_control_data", d, n);
        };
        t.recv_clipboard_data = [](void* u, const unsigned char* d, int32_t n) {
            return records(u, "recv_clipboard_data", d, n);
        };
        t.set_video_settings = [](void* u, video_settings_t* f, int32_t n) {
            return records(u, "set_video_settings", f, n);
        };
        t.capture_restart = [](void* u, video_params_t* f, int32_t n) {
            return records(u, "capture_restart", f, n);
        };
        t.get_video_headers = [](void* u, std::vector<std::vector<unsigned char>>& l) {
            return whole_list(u, "get_video_headers", l);
        };
        t.do_exit = [](void* u) { return of(u).note(u, "do_exit"); };
        return t;
    }
};

class AVManagerTest : public ManagerFixture {
protected:
    // Starts the session manager with `host` as the user pointer.
    void start(int port = 0, webnet_params_t::raw_tcp_type_t mode = webnet_params_t::RAW_TCP_PORT1) {
        // &host becomes the user pointer that every callback receives.
        av->init(port, &host, mode);
    }

    Host host;
    // Reset by the destruction test; otherwise it lives until the fixture ends.
    std::unique_ptr<AVManager> av{new AVManager};
};

// One row per operation: how to call it, the callback it reaches ("" for
// none) and whether it answers true whatever the callback says.
struct operation_t {
    const char* name;
    std::function<bool(AVManager&)> call;
    const char* callback;
    // true for rows whose result does not follow the callback's answer.
    bool always_true;
};

std::vector<operation_t> operations() {
    // Static, so the pointer handed to the receive calls stays valid after operations returns.
    static const unsigned char bytes[3] = {1, 2, 3};
    return {
        {"do_kick_out_controllers", [](AVManager& a) { return a.do_kick_out_controllers(); }, "", true},
        {"do_query_devices",
         [](AVManager& a) {
             query_devices_t d{};
             return a.do_query_devices(d);
         },
         "query_devices", true},
        {"do_query_resolutions",
         [](AVManager& a) {
             std::vector<resolution_t> request(2), reply;
             return a.do_query_resolutions(request, reply);
         },
         "query_resolutions", false},
        {"do_set_audio_params",
         [](AVManager& a) {
             std::vector<audio_params_t> l(1);
             return a.do_set_audio_params(l);
         },
         "", true},
        {"do_set_video_params",
         [](AVManager& a) {
             std::vector<video_params_t> l(2);
             return a.do_set_video_params(l);
         },
         "set_video_params", false},
        {"do_set_video_settings",
         [](AVManager& a) {
             std::vector<video_settings_t> l(1);
             return a.do_set_video_settings(l);
         },
         "set_video_settings", false},
        {"do_set_screenshot_params",
         [](AVManager& a) {
             screenshot_params_t p{};
             return a.do_set_screenshot_params(p, 1);
         },
         "", true},
        {"do_set_gamepad_count", [](AVManager& a) { return a.do_set_gamepad_count(2); }, "", true},
        {"do_get_audio_params",
         [](AVManager& a) {
             std::vector<audio_params_t> l(1);
             // The list must also keep the one record it came in with.
             return a.do_get_audio_params(l) && l.size() == 1;
         },
         "", true},
        {"do_get_video_params",
         [](AVManager& a) {
             std::vector<video_params_t> l;
             return a.do_get_video_params(l);
         },
         "get_video_params", false},
        {"do_get_audio_headers",
         [](AVManager& a) {
             std::vector<std::vector<unsigned char>> l(1);
             return a.do_get_audio_headers(l) && l.size() == 1;
         },
         "", true},
        {"do_get_video_headers",
         [](AVManager& a) {
             std::vector<std::vector<unsigned char>> l;
             return a.do_get_video_headers(l);
         },
         "get_video_headers", false},
        {"do_capture_start",
         [](AVManager& a) {
             capture_start_t r{};
             return a.do_capture_start(r);
         },
         "capture_start", false},
        {"do_capture_stop",
         [](AVManager& a) {
             capture_stop_t r{};
             return a.do_capture_stop(r);
         },
         "capture_stop", false},
        {"do_data_start",
         [](AVManager& a) {
             std::vector<data_switch_t> l(1);
             return a.do_data_start(l);
         },
         "data_start", false},
        {"do_data_stop",
         [](AVManager& a) {
             std::vector<data_switch_t> l(1);
             return a.do_data_stop(l);
         },
         "data_stop", false},
        {"do_capture_restart",
         [](AVManager& a) {
             std::vector<video_params_t> l(1);
             status_t status = 1;
             // The row's value is whether the returned bool equals status still holding its
             // starting 1.
             return a.do_capture_restart(l, status) == (status == 1);
         },
         "capture_restart", false},
        {"do_recv_microphone_data", [](AVManager& a) { return a.do_recv_microphone_data(bytes, 3, 1); }, "",
         true},
        {"do_recv_control_data", [](AVManager& a) { return a.do_recv_control_data(bytes, 3); },
         "recv_control_data", true},
        {"do_recv_clipboard_data", [](AVManager& a) { return a.do_recv_clipboard_data(bytes, 3); },
         "recv_clipboard_data", true},
        {"do_recv_forward_data", [](AVManager& a) { return a.do_recv_forward_data(bytes, 3, true); }, "",
         true},
        {"do_terminate_service", [](AVManager& a) { return a.do_terminate_service(); }, "", true},
        {"do_prepare_external_controllers",
         [](AVManager& a) { return a.do_prepare_external_controllers({"k"}, client_switch_t{}); }, "", true},
        {"do_control_external_controllers",
         [](AVManager& a) { return a.do_control_external_controllers({"k"}, client_switch_t{}); }, "", true},
        {"do_kickout_external_controllers",
         [](AVManager& a) { return a.do_kickout_external_controllers({"k"}); }, "", true},
        {"do_exit", [](AVManager& a) { return a.do_exit(); }, "do_exit", true},
    };
}

TEST_F(AVManagerTest, WithoutCallbacksEveryOperationAnswersTrueAndDevicesArePresetToOne) {
    start();
    for (const operation_t& operation : operations()) {
        EXPECT_TRUE(operation.call(*av)) << operation.name;
    }
    // With no callbacks installed, no operation reaches the Host.
    EXPECT_TRUE(host.calls.empty());
    query_devices_t devices{};
    ASSERT_TRUE(av->do_query_devices(devices));
    // All three device counts are preset to 1 when nothing answers.
    EXPECT_EQ(devices.monitor_count, 1u);
    EXPECT_EQ(devices.value1, 1u);
    EXPECT_EQ(devices.value2, 1u);
}

TEST_F(AVManagerTest, InstalledCallbacksGetTheUserPointerAndDecideAllButFourAnswers) {
    av->callbacks = Host::table();
    start();
    // 26 rows; of the 14 that reach a callback, four (query_devices, recv_control_data,
    // recv_clipboard_data and do_exit) answer true whatever the callback says.
    ASSERT_EQ(operations().size(), 26u);
    for (bool answer : {false, true}) {
        host.result = answer;
        for (const operation_t& operation : operations()) {
            host.calls.clear();
            // Each row is run with both callback answers, false and true.
            const bool expected = operation.always_true || answer;
            EXPECT_EQ(operation.call(*av), expected) << operation.name << " answering " << answer;
            // A row whose callback name is empty expects no call; any other expects exactly one
            // call, under that name.
            const std::vector<std::string> reached = *operation.callback
                                                         ? std::vector<std::string>{operation.callback}
                                                         : std::vector<std::string>{};
            EXPECT_EQ(host.calls, reached) << operation.name;
        }
    }
}

TEST_F(AVManagerTest, RecordListsTravelAsFirstRecordAndCountAndWholeListsByReference) {
    av->callbacks = Host::table();
    start();
    std::vector<data_switch_t> none;
    // An empty list arrives as a null first record and a count of 0.
    av->do_data_stop(none);
    EXPECT_EQ(host.first, nullptr);
    EXPECT_EQ(host.count, 0);

    std::vector<video_params_t> params(2);
    av->do_set_video_params(params);
    // The callback receives the vector's own storage, not a copy.
    EXPECT_EQ(host.first, params.data());
    EXPECT_EQ(host.count, 2);

    const unsigned char payload[5] = {9, 8, 7, 6, 5};
    av->do_recv_clipboard_data(payload, 5);
    EXPECT_EQ(host.first, payload);
    EXPECT_EQ(host.count, 5);

    std::vector<resolution_t> request(1), reply;
    av->do_query_resolutions(request, reply);
    // A whole list arrives by reference: the callback sees the caller's reply vector itself.
    EXPECT_EQ(host.list, &reply);

    query_devices_t devices{};
    EXPECT_TRUE(av->do_query_devices(devices));
    EXPECT_EQ(host.seen_devices.monitor_count, 1u);  // preset before the callback
    EXPECT_EQ(devices.monitor_count, 3u);            // and the callback's answer kept
    EXPECT_EQ(devices.value1, 1u);
}

TEST_F(AVManagerTest, InitRegistersThePortsLow16BitsInTheFieldOfTheMode) {
    const unsigned short port = free_port();
    // 65536 + port keeps only the low 16 bits, port; RAW_TCP_PORT2 registers it as the
    // professional port and leaves the free port 0.
    start(65536 + port, webnet_params_t::RAW_TCP_PORT2);
    const local_service::register_capturer_port registered = registration();
    EXPECT_EQ(registered.free_port(), 0);
    EXPECT_EQ(registered.professional_port(), port);
    EXPECT_TRUE(port_accepts(port));
}

TEST_F(AVManagerTest, DestructionWritesItsNameAndStopsTheSessionManager) {
    const unsigned short port = free_port();
    start(port, webnet_params_t::RAW_TCP_PORT1);
    // RAW_TCP_PORT1 registers the port in the free-port field instead.
    EXPECT_EQ(registration().free_port(), port);
    testing::internal::CaptureStdout();
    av.reset();
    // Exactly "~AVManager" reaches stdout, with no newline.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "~AVManager");
    EXPECT_FALSE(port_accepts(port));
    // Stopping the session manager must not end the process.
    EXPECT_TRUE(terminate.calls().empty());
}

TEST(ConvertToVector, ReplacesTheListWithOneCopyPerBlockEmptyOnesIncluded) {
    std::vector<std::vector<unsigned char>> out = {{7}, {7}, {7}};
    // The three earlier blocks are all replaced, and the empty block is kept in its place.
    convertToVector(out, {{1, 2}, {}, {3}});
    EXPECT_EQ(out, (std::vector<std::vector<unsigned char>>{{1, 2}, {}, {3}}));
    // An empty input leaves an empty list.
    convertToVector(out, {});
    EXPECT_TRUE(out.empty());
}

}  // namespace
