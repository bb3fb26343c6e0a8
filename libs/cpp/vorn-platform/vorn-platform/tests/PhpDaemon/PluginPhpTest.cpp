// The PHP plug-in against a real php-cli worker whose answers the test scripts: the reply scanner,
// the command line it sends, the init handshake and the "PhpDaemon" service.
#include "support/CaptureLog.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <Vorn/Json/Reader.h>
#include <Vorn/Log/ThreadContext.h>
#include <Vorn/Platform/ServiceException.h>
#include <VornPlatform/Plugins/LogFilter.h>
#include <VornPlatform/Plugins/PhpDaemon/PhpDaemonService.h>
#include <VornPlatform/Plugins/PhpDaemon/ProcessManager.h>
#include <VornPlatform/Plugins/PluginPhp.h>

namespace {

using VornPlatform::Plugins::PluginPhp;
using namespace std::chrono_literals;

/// JSON text in the reader's own key order, to compare documents.
std::string normalized(const std::string& json)
{
    // Parses the text and writes it back out, so that a comparison does not depend on the key
    // order or spacing of the literal it is compared with.
    return Vorn::Json::parse(json).toJson();
}

/// An envelope as its text, whether the service kept it as text or as a value.
std::string envelopeText(const Vorn::Variant& envelope)
{
    // The service may return an envelope either as JSON text or as a parsed value, and both forms
    // compare here as JSON text.
    return envelope.isString() ? std::string(envelope.string()) : envelope.toJson();
}

// replyStart gives the offset of the first line that begins with '{'. For example, "PHP Notice:
// x\r\n" is 13 characters plus CR and LF, so the reply starts at 15. A brace in the middle of a
// line never counts, text after the reply does not move the start, and empty input yields nullopt.
TEST(PluginPhpTest, FindsTheReplyLine)
{
    // Each case pairs a worker's answer with the reply offset expected from it, where nullopt
    // means no line in the answer begins with '{'.
    struct Case {
        std::string answer;
        std::optional<std::size_t> start;
    };
    const Case cases[] = {
        {R"({"result":0})", 0},
        {"PHP Notice: x\r\n{\"result\":0}", 15},
        {"\n\n{\"result\":0}", 2},
        {"{\"result\":0}\ntrailing", 0},
        {"notice with { mid-line", std::nullopt},
        {"a\nb {\n c", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        EXPECT_EQ(PluginPhp::replyStart(c.answer), c.start);
    }
}

// The record format is "PHP worker output | pid | service=ref::operation | output=text", always on
// one line. In the text, CR, TAB and NUL, DEL and other control bytes are written as escapes,
// while a backslash already in the text passes through unchanged. The second case needs the
// explicit length 26 so that the embedded NUL stays in the string.
TEST(PluginPhpTest, WorkerOutputIsOneEscapedLineNamingTheService)
{
    using VornPlatform::Plugins::PhpDaemon::ProcessManager;
    struct Case {
        std::string request;
        std::string text;
        std::string record;
    };
    // With a "cmd" request, the service is read from the JSON: a newline in the reference comes
    // out escaped. A JSON body that does not parse, or no request at all, gives "-". Any other
    // first word, such as "boot", names itself.
    const Case cases[] = {
        {R"(cmd {"serviceRef":"Greeter","operation":"hello","params":{}})", "PHP Warning:  x",
         "PHP worker output | pid=42 | service=Greeter::hello | output=PHP Warning:  x"},
        {R"(cmd {"serviceRef":"A\nB","operation":"op"})", std::string("a\r\x04\x1b[31m\t\x7f\\n{\"result\":0}\0!", 26),
         "PHP worker output | pid=42 | service=A\\nB::op | output=a\\r\\x04\\x1b[31m\\t\\x7f\\n{\"result\":0}\\x00!"},
        {"boot {}", "loading", "PHP worker output | pid=42 | service=boot | output=loading"},
        {"", "between requests", "PHP worker output | pid=42 | service=- | output=between requests"},
        {"cmd {broken", "x", "PHP worker output | pid=42 | service=- | output=x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.record);
        // An empty request string in a case stands for the worker being idle between requests,
        // which outputRecord receives as a null pointer.
        const auto request = c.request.empty() ? nullptr : std::make_shared<const std::string>(c.request);
        EXPECT_EQ(ProcessManager::outputRecord({42, request, c.text}), c.record);
    }
}

// The command line is "cmd " followed by compact JSON with serviceRef, operation, logContext,
// logSubsystem and params, in that order. Empty params become {}, and pretty-printed params are
// folded onto one line with their string escapes kept.
TEST(PluginPhpTest, CommandLineCarriesTheCallOnOneLine)
{
    EXPECT_EQ(PluginPhp::commandLine("Greeter", "hello", ""),
              R"(cmd {"serviceRef":"Greeter","operation":"hello","logContext":"","logSubsystem":0,"params":{}})");
    EXPECT_EQ(PluginPhp::commandLine("Greeter", "hello", "{\n  \"name\": \"a\\nb\"\n}"),
              R"(cmd {"serviceRef":"Greeter","operation":"hello","logContext":"","logSubsystem":0,)"
              R"("params":{"name":"a\nb"}})");
    // What the host's reader takes and PHP's would not goes as the host reads it; the rest as it came.
    struct Case {
        const char* params;
        const char* sent;
    };
    // Trailing commas, a leading zero, "-1." and a raw tab inside a string are re-serialized as
    // the host reads them. Blank params become null. Valid JSON is sent byte for byte, which keeps
    // 1e05, the order of "b" before "a", and "[1,]" inside a string.
    for (const Case& c : {Case{"[1,]", "[1]"}, Case{R"({"a":[2,],})", R"({"a":[2]})"}, Case{"[01]", "[1]"},
                          Case{"[-1.]", "[-1]"}, Case{"\"a\tb\"", R"("a\tb")"}, Case{"  ", "null"},
                          Case{R"({"b":[0,-0.5,1e05,10],"a":"[1,]"})", R"({"b":[0,-0.5,1e05,10],"a":"[1,]"})"}}) {
        SCOPED_TRACE(c.params);
        EXPECT_EQ(PluginPhp::commandLine("S", "op", c.params),
                  std::string(R"(cmd {"serviceRef":"S","operation":"op","logContext":"","logSubsystem":0,"params":)") +
                      c.sent + "}");
    }
    // A thread context supplies logContext and logSubsystem for the call. The quotes in its name
    // must come out JSON-escaped.
    Vorn::Log::ThreadContext context("client \"7\"", 1001);
    Vorn::Log::ThreadContext::setInstance(&context);
    EXPECT_EQ(
        PluginPhp::commandLine("S", "op", "[1]"),
        R"(cmd {"serviceRef":"S","operation":"op","logContext":"client \"7\"","logSubsystem":1001,"params":[1]})");
    // The context is a local object, so it is unregistered before it goes out of scope and leaves
    // no pointer behind it.
    Vorn::Log::ThreadContext::setInstance(nullptr);
}

/// A php-cli worker that answers "boot" and "cmd" by the operation: services lists one service,
/// "notice" prints a notice line before the reply, "fail" answers a service error, "nojson"
/// answers text only, "broken" a reply that does not parse, anything else echoes the command.
class PluginPhpWorkerTest : public ::testing::Test {
protected:
    // The worker reads lines of the form "token word rest" from the descriptor named in
    // VORN_REPLY_FD. It answers each with "token length", a newline, and then exactly that many
    // bytes of text. A line reading "stop" ends the worker.
    PluginPhpWorkerTest()
    {
        Vorn::Test::writeFile(m_dir / "worker.php", R"PHP(<?php
$channel = fopen('php://fd/' . getenv('VORN_REPLY_FD'), 'r+b');
stream_set_timeout($channel, -1);
function answer(string $text): void
{
    global $channel, $token;
    fwrite($channel, "$token " . strlen($text) . "\n" . $text);
}
while (($line = fgets($channel)) !== false) {
    $line = rtrim($line, "\n");
    if ($line === 'stop') { exit(0); }
    [$token, $word, $rest] = array_pad(explode(' ', $line, 3), 3, '');
    if ($word === 'boot') { answer('{"result":0}'); continue; }
    $cmd = json_decode($rest, true);
    switch ($cmd['operation']) {
    case 'getServices':
        answer(json_encode(['result' => 0, 'data' => [['reference' => 'Greeter', 'interfaces' => ['Greeter']]],
            'init' => $cmd['params']]));
        break;
    case 'notice': answer("PHP Notice: something\r\n" . '{"result":0,"data":"after notice"}'); break;
    case 'fail':
        answer('{"result":1359,"errMsg":"Nope","errRef":"nope","data":null,"service":"Greeter","operation":"fail"}');
        break;
    case 'nojson': answer("no reply here"); break;
    case 'broken': answer("{\"result\":"); break;
    default: answer(json_encode(['result' => 0, 'data' => $cmd]));
    }
}
)PHP");
        // The php binary is run with "-n", so no php.ini changes what the script does. At most two
        // workers may run, and each answer is allowed 30 seconds.
        Vorn::Async::ProcessPool::Options options;
        options.executable = "/usr/bin/php";
        options.params = "-n \"" + (m_dir / "worker.php").string() + "\"";
        options.maxWorkers = 2;
        options.responseTimeout = 30s;
        pool->start(options);
    }
    // The destructor gives the pool 5 seconds to stop the workers it started.
    ~PluginPhpWorkerTest() override { pool->stop(5s); }

    Vorn::Test::TempDir m_dir;
    // The plugin and, in the metrics test, PhpDaemonService share this same pool, so they see the
    // same workers and counts.
    std::shared_ptr<VornPlatform::Plugins::PhpDaemon::ProcessManager> pool =
        std::make_shared<VornPlatform::Plugins::PhpDaemon::ProcessManager>();
    PluginPhp plugin{std::make_shared<Vorn::Test::CaptureLog>(), pool, "Vorn\\Platform\\Plugin\\ServiceManager",
                     std::make_shared<VornPlatform::Plugins::LogFilter>()};
};

// The worker's getServices branch echoes the init params back under "init". The name and
// description under "data" are checked against fixed expected text, and the service list under
// "services" is checked against the worker's answer.
TEST_F(PluginPhpWorkerTest, InitListsTheServicesAndCallsReachTheWorker)
{
    const Vorn::Variant reply = plugin.init(R"({"quitEvent":5})");
    const Vorn::Variant& data = reply["data"];
    EXPECT_EQ(static_cast<std::string>(data["name"]), "PhpServices");
    EXPECT_EQ(static_cast<std::string>(data["description"]), "Plug-in for services written in PHP");
    EXPECT_EQ(data["services"].toJson(), normalized(R"([{"reference":"Greeter","interfaces":["Greeter"]}])"));

    // The default branch echoes the decoded command. The data returned is therefore the JSON that
    // commandLine built for this call.
    EXPECT_EQ(plugin.call("Greeter", "hello", R"({"name":"Ada"})")["data"].toJson(),
              normalized(R"({"serviceRef":"Greeter","operation":"hello","logContext":"","logSubsystem":0,)"
                         R"("params":{"name":"Ada"}})"));
    // The worker prints a notice line before its reply. The reply scanner skips that line, so only
    // the data after it comes back.
    EXPECT_EQ(plugin.call("Greeter", "notice", "")["data"].toJson(), R"("after notice")");

    // A non-zero "result" surfaces as a ServiceException. Its JSON must match the worker's
    // envelope field for field.
    try {
        plugin.call("Greeter", "fail", "");
        ADD_FAILURE() << "no service error";
    } catch (const Vorn::Platform::ServiceException& e) {
        EXPECT_EQ(
            e.toJson(),
            R"({"result":1359,"errMsg":"Nope","errRef":"nope","data":null,"service":"Greeter","operation":"fail"})");
    }
    // Answers with no JSON line, or with a JSON line that does not parse, fail with a message that
    // names the plugin, the service and the operation, followed by the raw answer.
    EXPECT_EQ(Vorn::Test::messageOf([&] { plugin.call("Greeter", "nojson", ""); }),
              "OUT service PhpServices.Greeter::nojson(): Output JSON not found: no reply here");
    EXPECT_EQ(Vorn::Test::messageOf([&] { plugin.call("Greeter", "broken", ""); }),
              "OUT service PhpServices.Greeter::broken(): Output JSON parsing failed: {\"result\":");
}

TEST_F(PluginPhpWorkerTest, PhpDaemonServiceRecyclesAndReportsTheWorkers)
{
    VornPlatform::Plugins::PhpDaemon::PhpDaemonService service(pool);
    // No worker exists until the first call, so the first metrics list is empty.
    EXPECT_EQ(envelopeText(service.call("getMetrics", "{}")), R"({"result":0,"data":{"/PhpWorkers":{"workers":[]}}})");
    plugin.call("Greeter", "hello", "{}");
    const std::string before = envelopeText(service.call("getMetrics", "{}"));
    // After one call, the worker is reported with state 1 and a requestCount of 1.
    EXPECT_NE(before.find(R"("state":1,"requestCount":1)"), std::string::npos) << before;
    EXPECT_EQ(envelopeText(service.call("recycle", "")), R"({"result":0})");
    // The recycle makes the next call go to a new worker.
    plugin.call("Greeter", "hello", "{}"); // served by a new worker; the used-up one is stopping
    const std::string after = envelopeText(service.call("getMetrics", "{}"));
    // The used-up worker is listed as stopping until it has ended, and as dead (reaped at once) until
    // the next sweep, which a fast machine may already have made.
    if (after.find(R"("requestCount":500})") != std::string::npos) {
        EXPECT_TRUE(after.find(R"("state":8,"requestCount":500})") != std::string::npos ||
                    after.find(R"("state":16,"requestCount":500})") != std::string::npos)
            << after;
    }
    EXPECT_NE(after.find(R"("state":1,"requestCount":1})"), std::string::npos) << after;
    // Two workers were started in all: the first, and the one that replaced it after the recycle.
    EXPECT_EQ(pool->workerMetrics().workersCreated, 2);
}

} // namespace
