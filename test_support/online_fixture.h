#ifndef TEST_SUPPORT_ONLINE_FIXTURE_H
#define TEST_SUPPORT_ONLINE_FIXTURE_H

#include <memory>
#include <string>
#include <vector>

#include "test_support/control_fixture.h"
#include "test_support/online_endpoint.h"

// A running session manager that lets controllers in by the online-key check:
// what the endpoint answers at a login becomes that session's permissions.
class OnlineFixture : public ControlFixture {
protected:
    void SetUp() override;

    // Logs in with the online key while the endpoint answers `permissions`,
    // then takes control with one stream per element of streams, switched as
    // they say; with no streams, one stream that no data start has switched.
    // Null when any step failed.
    std::unique_ptr<TestController> player(const std::string& online_key, const std::string& permissions,
                                           const std::vector<stream_switches_t>& streams,
                                           uint32_t* access_key = nullptr);

    OnlineEndpoint endpoint;
};

// The seven permissions by their names in the online check's answer.
const std::vector<std::string>& permission_names();
// An answer of the online check that withholds the named permissions and
// sets no other.
std::string withholding(const std::vector<std::string>& names);
// Every permission name but this one.
std::vector<std::string> all_but(const std::string& name);

#endif
