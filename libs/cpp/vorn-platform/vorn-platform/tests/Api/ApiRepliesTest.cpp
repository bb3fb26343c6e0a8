// What the RPC and debug HTTP APIs of the real host send back to a caller's bytes: replies that every
// reader takes (UTF-8, whatever the caller named), and numbers that no JSON number holds refused where
// a parameter keeps the value as it came, on both APIs alike.
#include "support/HostFixture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <Vorn/Json/Reader.h>
#include <Vorn/Utf8.h>

#include <string>

namespace {

using Vorn::Variant;

/// The debug HTTP API's status and body for a POST of `body` to `path`.
struct HttpReply {
    int status = 0;
    std::string body;
};

HttpReply post(int port, const std::string& path, const std::string& body)
{
    const auto result = Vorn::Test::runChild({"/usr/bin/curl", "-s", "-o", "-", "-w", "\n%{http_code}", "-X", "POST",
                                              "-H", "Content-Type: application/json", "--data-binary", "@-",
                                              "http://127.0.0.1:" + std::to_string(port) + path},
                                             {}, body);
    const std::size_t last = result.out.rfind('\n');
    if (last == std::string::npos)
        return {};
    return {std::atoi(result.out.c_str() + last + 1), result.out.substr(0, last)};
}

class ApiRepliesTest : public VornPlatform::Test::HostFixture {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(boot({}, "httpEnabled=1\n", {}, VORN_PLATFORM_TEST_HOST).booted());
        m_httpPort = m_host->debugHttpPort();
        ASSERT_NE(m_httpPort, 0) << m_host->process().out();
    }
    int m_httpPort = 0;
};

TEST_F(ApiRepliesTest, NamesThatAreNoUtf8ComeBackAsUtf8InEveryErrorReply)
{
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string line;
        std::string errMsg;
        std::string errRef;
    };
    const Case cases[] = {
        {"Platform ge\xfftMetrics {}", "Unknown operation | Platform.ge" + fffd + "tMetrics", "Platform"},
        {"Fo\xffo bar {}", "Service not found", "invalidOperation"},
        {"Platform \xc0\x80 {}", "Unknown operation | Platform." + fffd, "Platform"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const std::string reply = m_host->call(c.line);
        ASSERT_TRUE(Vorn::isUtf8(reply)) << reply;
        const Variant error = Vorn::Json::parse(reply);
        EXPECT_EQ(static_cast<int>(error["result"]), 1359);
        EXPECT_EQ(static_cast<std::string>(error["errMsg"]), c.errMsg);
        EXPECT_EQ(static_cast<std::string>(error["errRef"]), c.errRef);
    }

    // The debug API decodes %FF in its path into the name.
    const HttpReply http = post(m_httpPort, "/Platform/ge%FFt", "{}");
    EXPECT_EQ(http.status, 500);
    ASSERT_TRUE(Vorn::isUtf8(http.body)) << http.body;
    const Variant error = Vorn::Json::parse(http.body);
    EXPECT_EQ(static_cast<std::string>(error["errMsg"]), "Unknown operation | Platform.ge" + fffd + "t");
    EXPECT_EQ(static_cast<std::string>(error["operation"]), "ge" + fffd + "t");
}

TEST_F(ApiRepliesTest, ParamsThatAreNoJsonAreRefusedOnBothApisAlsoWhereNoneAreRead)
{
    // "begin" reads no params: junk opened a transaction over RPC where the debug API answered 400.
    for (const std::string junk : {"garbage", "{", "{\"a\":}", "'x'"}) {
        SCOPED_TRACE(junk);
        const Variant rpc = Vorn::Json::parse(m_host->call("DataStore begin " + junk));
        EXPECT_EQ(rpc.value("errRef", ""), "invalidOperation") << rpc.toJson();
        EXPECT_EQ(rpc.value("errMsg", "").rfind("Invalid parameter | parameter=params | expected=JSON text", 0), 0u)
            << rpc.toJson();
        EXPECT_EQ(post(m_httpPort, "/DataStore/begin", junk).status, 400);
    }
    // No transaction was opened by them.
    const Variant metrics = Vorn::Json::parse(m_host->call("DataStore getMetrics {}"));
    EXPECT_EQ(static_cast<int>(metrics["data"]["/Platform/DataStore"]["openTransactions"]), 0) << metrics.toJson();

    // What a line's params may be: empty (the line ends after the operation's space), an object, null,
    // or any other JSON value, which the operation does not read.
    for (const std::string params : {"", "{}", "null", "[1]", "\"x\""}) {
        SCOPED_TRACE("[" + params + "]");
        const Variant rpc = Vorn::Json::parse(m_host->call("DataStore begin " + params));
        EXPECT_EQ(rpc.value("result", -1), 0) << rpc.toJson();
        EXPECT_EQ(post(m_httpPort, "/DataStore/begin", params).status, 200);
    }
}

TEST_F(ApiRepliesTest, ANumberNoJsonNumberHoldsIsRefusedWhereAnyValueIsTakenNamingItsPlace)
{
    struct Case {
        std::string call; ///< "service operation"
        std::string params;
        std::string parameter;
    };
    const std::string task = R"({"queue":"default","name":"t","finishedOperation":null,"options":{},)"
                             R"("runOperation":{"service":"DataStore","operation":"getKey","params":{"x":)";
    for (const std::string number : {"1e400", "-1e400", "1e-400", "18446744073709551616"}) {
        const Case cases[] = {
            {"MessagingClient testCallback", number, "params"},
            {"PlatformEvents raiseEvent", R"({"eventName":"e.x","event":)" + number + "}", "event"},
            {"Messages send", R"({"topic":"t","params":{"x":[1,)" + number + "]}}", "params.x[1]"},
            {"TaskQueue addTask", task + number + "}}}", "runOperation.params.x"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.call + " " + c.params);
            const std::string expected =
                "Invalid parameter | parameter=" + c.parameter + " | expected=a JSON value | got=" + number;
            const Variant rpc = Vorn::Json::parse(m_host->call(c.call + " " + c.params));
            EXPECT_EQ(static_cast<std::string>(rpc["errRef"]), "invalidOperation") << rpc.toJson();
            EXPECT_EQ(static_cast<std::string>(rpc["errMsg"]), expected + " | error=a number out of range");

            const std::size_t space = c.call.find(' ');
            const HttpReply http =
                post(m_httpPort, "/" + c.call.substr(0, space) + "/" + c.call.substr(space + 1), c.params);
            EXPECT_EQ(http.status, 500) << http.body;
            const Variant error = Vorn::Json::parse(http.body.empty() ? "null" : http.body);
            EXPECT_EQ(error.value("errRef", ""), "invalidOperation") << http.body;
            EXPECT_EQ(error.value("errMsg", ""), expected + " | error=a number out of range");
        }
    }
    // Where a text is wanted the number is taken as it was sent, on both APIs.
    const std::string tx = Vorn::Json::parse(m_host->call("DataStore begin {}"))["data"].toJson();
    const HttpReply set =
        post(m_httpPort, "/DataStore/setKey", R"({"tx":)" + tx + R"(,"key":"big","value":12345678901234567890})");
    EXPECT_EQ(set.status, 200) << set.body;
    EXPECT_EQ(m_host->call(R"(DataStore setKey {"tx":)" + tx + R"(,"key":"huge","value":1e400})"), R"({"result":0})");
    EXPECT_EQ(m_host->call(R"(DataStore commit {"tx":)" + tx + "}"), R"({"result":0})");
    EXPECT_EQ(m_host->call(R"(DataStore getKey {"key":"big"})"), R"({"result":0,"data":"12345678901234567890"})");
    EXPECT_EQ(post(m_httpPort, "/DataStore/getKey", R"({"key":"huge"})").body, R"("1e400")");
    // A number out of range where a number is wanted names the parameter too.
    EXPECT_EQ(post(m_httpPort, "/DataStore/incKey", R"({"key":"n","step":1e400})").status, 500);
}

TEST_F(ApiRepliesTest, TheDebugApiAnswersDeepParamsWithTheEnvelopeTheRpcApiGives)
{
    const auto nested = [](int depth) {
        return std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']');
    };
    for (const int depth : {505, 512, 513, 10000}) {
        SCOPED_TRACE(depth);
        const std::string params = "{\"key\":\"k\",\"value\":\"v\",\"x\":" + nested(depth) + "}";
        const Variant rpc = Vorn::Json::parse(m_host->call("DataStore setKey " + params));
        const HttpReply http = post(m_httpPort, "/DataStore/setKey", params);
        EXPECT_EQ(http.status, 500);
        ASSERT_FALSE(http.body.empty());
        const Variant error = Vorn::Json::parse(http.body);
        EXPECT_EQ(static_cast<std::string>(error["errMsg"]),
                  "Invalid parameters | error=nested deeper than 504 levels");
        EXPECT_EQ(static_cast<std::string>(error["errMsg"]), static_cast<std::string>(rpc["errMsg"]));
        EXPECT_EQ(static_cast<std::string>(error["errRef"]), "invalidOperation");
    }
    // A body that is no JSON stays the client's 400.
    EXPECT_EQ(post(m_httpPort, "/DataStore/getKey", "{\"key\":").status, 400);
    EXPECT_EQ(post(m_httpPort, "/DataStore/getKey", "{} x").status, 400);
}

} // namespace
