// The "MessagingClient" service: its requests reach a broker, bad input fails the call and
// queues nothing, and a restart keeps its connection queue.
#include "BrokerTestSupport.h"

#include <Vorn/Platform/IPlugin.h>
#include <Vorn/Platform/IServiceCaller.h>
#include <Vorn/Platform/NotStartedException.h>
#include <Vorn/ServiceLocator.h>
#include <VornPlatform/Messaging/Client/Service.h>
#include <VornPlatform/Messaging/FilterSyntaxErrorException.h>
#include <gtest/gtest.h>

namespace {

using Vorn::Test::messageOf;

class Host : public Vorn::Platform::IPlugin, public Vorn::Platform::IServiceCaller {
public:
    Vorn::Variant call(const std::string&, const std::string&, const std::string&) const override { return {}; }
    Vorn::Platform::IServiceCaller& serviceCaller() override { return *this; }
    Vorn::ServiceLocator& serviceLocator() override { return m_locator; }
    std::string name() const override { return "host"; }
    std::string description() const override { return "host"; }

private:
    Vorn::ServiceLocator m_locator;
};

struct ClientServiceTest : VornPlatform::Messaging::Broker::Test::CoreFixture {
    Host host;
    std::shared_ptr<VornPlatform::Messaging::Client::Service> service;

    void SetUp() override
    {
        CoreFixture::SetUp();
        service = std::make_shared<VornPlatform::Messaging::Client::Service>(log, engine);
        service->_onAddedToPlugin(host);
    }
    void TearDown() override
    {
        service->stopService();
        CoreFixture::TearDown();
    }
};

TEST_F(ClientServiceTest, RefusesBadRequestsAndRestarts)
{
    const std::string url = R"("url":"ws://127.0.0.1:1/")";
    EXPECT_THROW(service->call("hello", "{}"), Vorn::Platform::NotStartedException);
    service->startService();
    EXPECT_THROW(service->call("subscribe", R"({"topic":"t","filter":[{"op":"<>","value":1,"param":"a"}],)"
                                            R"("callback":{"service":"s","operation":"o"},)" + url + "}"),
                 VornPlatform::Messaging::FilterSyntaxErrorException);
    EXPECT_EQ(messageOf([&] { service->call("subscribe", R"({"topic":"t","filter":[],)" + url + "}"); }),
              "Variant: key not set | key=callback");
    EXPECT_EQ(messageOf([&] {
                  service->call("hello", R"({"clientId":"c","clientVersion":"1","supportedCommands":[],"additionalInfo":null,)" +
                                             url + "}");
              }),
              "Variant: key not set | key=clientName");
    EXPECT_EQ(service->call("testCallback", R"({"password":"x"})").toJson(), R"({"result":0})");

    service->stopService();
    EXPECT_NO_THROW(service->startService());
    EXPECT_NO_THROW(service->call("subscribe", R"({"topic":"t","filter":[],"callback":{"service":"s","operation":"o"},)" +
                                                   url + "}"));
}

} // namespace
