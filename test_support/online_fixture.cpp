/*
 * SetUp starts the session manager with online-key access aimed at the endpoint's URL. player()
 * sets what the endpoint answers, then logs in and takes a controller through video parameters,
 * capture start and data start. The free functions build JSON permission answers from the seven
 * permission names.
 */
#include "test_support/online_fixture.h"

#include <algorithm>

void OnlineFixture::SetUp() {
    // If the base setup fails fatally, this returns before start() runs.
    ASSERT_NO_FATAL_FAILURE(ControlFixture::SetUp());
    start(online_params(endpoint.url()));
}

std::unique_ptr<TestController> OnlineFixture::player(const std::string& online_key,
                                                      const std::string& permissions,
                                                      const std::vector<stream_switches_t>& streams,
                                                      uint32_t* access_key) {
    // Set before the login, because the endpoint's answer at login becomes the session's
    // permissions.
    endpoint.answer(200, permissions);
    auto session = logged_in_controller(port, access_key, online_key);
    // At least one stream: no streams gives 1, three entries give 3.
    const unsigned int count = std::max<unsigned int>(1, static_cast<unsigned int>(streams.size()));
    // Steps run in order and stop at the first failure. capture_start must return exactly 1.
    // data_start runs only when streams were given, and an empty result counts as failure.
    if (!session || !video_params(*session, count) || capture_start(*session) != 1 ||
        (!streams.empty() && data_start(*session, streams).empty())) {
        return nullptr;
    }
    return session;
}

const std::vector<std::string>& permission_names() {
    static const std::vector<std::string> names = {"audio",
                                                   "video",
                                                   "cursor",
                                                   "control",
                                                   "microphone",
                                                   "clip_client_to_server",
                                                   "clip_server_to_client"};
    return names;
}

std::string withholding(const std::vector<std::string>& names) {
    std::string answer = "{";
    for (const std::string& name : names) {
        // The comma is left out only while the answer is just "{". For example {"audio","video"}
        // gives {"audio":false,"video":false}, and no names give {}.
        answer += (answer.size() > 1 ? ",\"" : "\"") + name + "\":false";
    }
    return answer + "}";
}

std::vector<std::string> all_but(const std::string& name) {
    std::vector<std::string> names = permission_names();
    // Removes every copy of the name; an unknown name leaves all seven.
    names.erase(std::remove(names.begin(), names.end(), name), names.end());
    return names;
}
