// A refusal of the real host that names what a caller sent (a service, an operation, a queue, a
// topic, a key) echoes at most a short prefix of it and its length: a caller's 15 MiB text comes
// back in a reply of a few hundred bytes, never whole, nor twice.
#include "support/HostFixture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <Vorn/Json/Reader.h>
#include <Vorn/Platform/EchoedText.h>
#include <Vorn/Variant.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace EchoedText {

const std::size_t huge = std::size_t(15) << 20;
const std::string mark = "\xE2\x80\xA6(" + std::to_string(huge) + " bytes)";
/// How the caller's 15 MiB of "e" comes back.
const std::string echoed = std::string(Vorn::Platform::maxEchoedBytes, 'e') + mark;

/// One refusal: the line ("@" stands for the caller's 15 MiB text), and its envelope.
struct Case {
    const char* kind;
    std::string line;
    std::string errMsg;
    std::string service; // the envelope's "service" and "operation"
    std::string operation;
};

class EchoedTextHostTest : public VornPlatform::Test::HostFixture {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(
            boot({"plugin_messages"}, "[messages]\nport=" + std::to_string(Vorn::Test::freeTcpPort()) + "\n").booted());
    }

    /// Each case's reply is short and its envelope as the case says.
    void expectEchoedShort(const std::vector<Case>& cases)
    {
        const std::string text(huge, 'e');
        for (const Case& c : cases) {
            SCOPED_TRACE(c.kind);
            std::string line = c.line;
            if (const std::size_t at = line.find('@'); at != std::string::npos)
                line.replace(at, 1, text);
            const std::string reply = m_host->call(line);
            EXPECT_LT(reply.size(), 1024u) << reply.substr(0, 300);
            const Vorn::Variant envelope = Vorn::Json::parse(reply);
            ASSERT_TRUE(envelope.isMap() && envelope.contains("errMsg")) << reply.substr(0, 300);
            // An unknown operation's kind of error is its service's reference.
            EXPECT_EQ(static_cast<std::string>(envelope["errRef"]),
                      c.errMsg.rfind("Unknown operation", 0) == 0 ? c.service : "invalidOperation");
            EXPECT_EQ(static_cast<std::string>(envelope["errMsg"]), c.errMsg);
            EXPECT_EQ(static_cast<std::string>(envelope["service"]), c.service);
            EXPECT_EQ(static_cast<std::string>(envelope["operation"]), c.operation);
        }
    }

    std::string begin()
    {
        return std::to_string(static_cast<int64_t>(Vorn::Json::parse(call("DataStore begin {}"))["data"]));
    }
    std::string call(const std::string& line) { return m_host->call(line); }
};

TEST_F(EchoedTextHostTest, TheNamesOfACallAreEchoedAsAShortPrefixWithTheirLength)
{
    const std::string task = R"(TaskQueue addTask {"queue":"@","name":"n","runOperation":{"service":"S",)"
                             R"("operation":"o","params":null},"finishedOperation":null,"options":{}})";
    expectEchoedShort({
        {"unknown service", "@ op {}", "Service not found", echoed, "op"},
        {"unknown operation", "DataStore @ {}", "Unknown operation | DataStore." + echoed, "DataStore", echoed},
        {"line with text after its params", "@ op {} x", "Invalid command syntax | error=text after the JSON value",
         echoed, "op"},
        {"unknown interface", R"(Platform getServiceByInterface {"interface":"@"})",
         "Service not found | interface=" + echoed, "Platform", "getServiceByInterface"},
        {"unknown queue", task, "Task queue not found | name=" + echoed, "TaskQueue", "addTask"},
        {"unknown queue to empty", R"(TaskQueue emptyQueue {"queue":"@"})", "Task queue not found | name=" + echoed,
         "TaskQueue", "emptyQueue"},
    });
    // A name that fits is echoed as it came.
    EXPECT_EQ(VornPlatform::Test::replyOutcome(call(R"(TaskQueue emptyQueue {"queue":"no such queue"})")),
              "invalidOperation: Task queue not found | name=no such queue");
}

TEST_F(EchoedTextHostTest, TextsInTheParamsAreEchoedAsAShortPrefixWithTheirLength)
{
    // The broker runs once the plug-in's topics are in.
    ASSERT_TRUE(
        Vorn::Test::waitFor([&] { return VornPlatform::Test::replyOutcome(call("Messages getMetrics {}")) == "ok"; }));
    expectEchoedShort({
        {"unknown topic", R"(Messages send {"topic":"@"})", "Unknown topic '" + echoed + "'", "Messages", "send"},
        {"member name of a map", R"(DataStore setKeyBatch {"tx":)" + begin() + R"(,"keyValuePairs":{"@":{}}})",
         "Invalid parameter | parameter=keyValuePairs." + echoed +
             " | expected=a text, a number, true or false | got=an object",
         "DataStore", "setKeyBatch"},
        {"number beyond 64 bits", R"(TaskQueue getTaskRunInfo {"taskID":)" + std::string(huge, '1') + "}",
         "Invalid parameter | parameter=taskID | expected=an integer from -2147483648 to 2147483647 | got=" +
             std::string(Vorn::Platform::maxEchoedBytes, '1') + mark,
         "TaskQueue", "getTaskRunInfo"},
    });
    // A data store key is at most 4 KiB: the longest, holding no integer, is echoed cut as well.
    const std::string key(4096, 'k');
    const std::string tx = begin();
    ASSERT_EQ(call(R"(DataStore setKey {"tx":)" + tx + R"(,"key":")" + key + R"(","value":"v"})"), R"({"result":0})");
    ASSERT_EQ(call(R"(DataStore commit {"tx":)" + tx + "}"), R"({"result":0})");
    EXPECT_EQ(VornPlatform::Test::replyOutcome(call(R"(DataStore incKey {"key":")" + key + "\"}")),
              "invalidOperation: DataStore: the stored value is not an integer | key=" +
                  std::string(Vorn::Platform::maxEchoedBytes, 'k') + "\xE2\x80\xA6(4096 bytes) | value=\"v\"");
    // So is a command's client id at its longest, 1 KiB.
    EXPECT_EQ(VornPlatform::Test::replyOutcome(
                  call(R"(Messages sendCommand {"command":{"type":"vorn.releaseClientSpoolingJob","clientId":")" +
                       std::string(1024, 'c') +
                       R"(","params":null,"keepAliveTimeout":5,"executionTimeout":30},)"
                       R"("callback":{"service":"S","operation":"o","params":null}})")),
              "invalidOperation: Can not send command. | error=Unknown client '" +
                  std::string(Vorn::Platform::maxEchoedBytes, 'c') + "\xE2\x80\xA6(1024 bytes)'");
}

} // namespace EchoedText
