// What any service on the bus is handed, a plug-in's included, through the real host's RPC API:
// parameters nested as deep as a reply carrying them back can be read, and no deeper; text that is no
// UTF-8 or no JSON is the caller's mistake, told before the operation runs.
#include "../Plugins/PluginsTestSupport.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <Vorn/Json/Reader.h>
#include <Vorn/Platform/Params.h>

#include <string>

namespace {

std::string nested(int depth)
{
    return std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']');
}

TEST(BusParamsTest, APluginIsCalledOnlyWithParamsItsReplyCanCarryBack)
{
    VornPlatform::Plugins::Test::PluginHost host({"plugin_good"});
    const auto platform = host.start();
    ASSERT_TRUE(VornPlatform::Test::waitUntilListening(*platform)) << platform->out();
    const auto reply = [&](const std::string& params) {
        const std::string text = host.rpc("Good echo " + params + "\n");
        // The reply follows the server's version line.
        return Vorn::Json::parse(text.substr(text.find('\n') + 1));
    };

    // The deepest params: echoed inside the envelope, which the host reads and the client too.
    const Vorn::Variant deepest = reply(nested(Vorn::Platform::maxParamsDepth));
    EXPECT_EQ(static_cast<int>(deepest["result"]), 0) << deepest.toJson().substr(0, 300);
    EXPECT_EQ(deepest["data"].toJson(), nested(Vorn::Platform::maxParamsDepth));

    struct Case {
        std::string params;
        std::string errMsg;
    };
    const Case refused[] = {
        {nested(Vorn::Platform::maxParamsDepth + 1), "Invalid parameters | error=nested deeper than 504 levels"},
        {nested(10000), "Invalid parameters | error=nested deeper than 504 levels"},
        {"[\"\xff\"]", "Invalid parameters | error=the text is no UTF-8"},
        {"1e400", "Invalid parameters | error=Invalid float format"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.params.substr(0, 20));
        const Vorn::Variant error = reply(c.params);
        EXPECT_EQ(static_cast<int>(error["result"]), 1359);
        EXPECT_EQ(static_cast<std::string>(error["errRef"]), "invalidOperation");
        EXPECT_EQ(static_cast<std::string>(error["errMsg"]), c.errMsg);
    }
    host.stop(*platform);
}

} // namespace
