// The metrics sender of the real host gathers its metrics as the host's own work: the providers
// are asked as the host, not as the nobody-in-particular a thread of the host's pool calls as.
#include "support/HostFixture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <Vorn/Json/Reader.h>
#include <Vorn/Variant.h>

#include <string>
#include <vector>

namespace {

class MetricsMonitorHostTest : public VornPlatform::Test::HostFixture {};

TEST_F(MetricsMonitorHostTest, TheProvidersAreAskedAsTheHost)
{
    // Nothing listens at the receiver: the providers are asked all the same, twice at least.
    auto& host = boot({"plugin_kept"}, "[metricsMonitor]\nenable=1\nbaseUrl=http://127.0.0.1:9\npath=/m\nperiod=100\n");
    ASSERT_TRUE(host.booted());
    std::string asked;
    EXPECT_TRUE(Vorn::Test::waitFor(
        [&] {
            asked = Vorn::Json::parse(host.call("Kept metricsAskedAs {}"))["data"]["callers"].toJson();
            return asked.find(',') != std::string::npos;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(100)))
        << asked;
    EXPECT_EQ(asked.find("apiClient"), std::string::npos) << asked;
    EXPECT_EQ(asked.find("hostWorker"), std::string::npos) << asked;
    EXPECT_NE(asked.find("inProcess"), std::string::npos) << asked;
}

} // namespace
