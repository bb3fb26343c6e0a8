// Registry records and both registries: the record's exact JSON, the command-line registry
// running a real program (argument passing, port parsing, every failure), and the fallback
// registry picking ports around a real listener.
#include "support/CaptureLog.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <Vorn/Json/Reader.h>
#include <Vorn/Net/Socket/PassiveSocket.h>
#include <Vorn/ServiceDiscovery/CliRegistry.h>
#include <Vorn/ServiceDiscovery/DummyRegistry.h>
#include <Vorn/ServiceDiscovery/Service.h>
#include <Vorn/Variant.h>

#include <filesystem>

namespace {

using Vorn::ServiceDiscovery::CliRegistry;
using Vorn::ServiceDiscovery::DummyRegistry;
using Vorn::ServiceDiscovery::Service;
using namespace std::chrono_literals;

TEST(ServiceRecordTest, WritesTheFixedJsonForm)
{
    // Every field is set away from its default, so each key's value shows up in the second case.
    Service full;
    full.name = "RPC \"API\"";
    full.reference = "platform.rpcApi";
    full.port = 8070;
    full.description = "text";
    full.hostname = "host";
    full.isPublic = true;
    full.tags = "a,b";
    full.type = "HTTP";
    full.scheme = "ws";
    full.url = "/platform/messages";
    full.secured = true;
    struct Case {
        Service record;
        std::string json;
    };
    // Keys come in one fixed order. A default record writes null for port, description, tags,
    // scheme and url, "localhost" as hostname and "TCP" as type. "private" is the inverse of
    // isPublic, and quotes inside values are escaped.
    const Case cases[] = {
        {Service(), R"({"name":"","reference":"","port":null,"description":null,"hostname":"localhost","private":true,)"
                    R"("tags":null,"type":"TCP","scheme":null,"url":null,"secured":false})"},
        {full, R"({"name":"RPC \"API\"","reference":"platform.rpcApi","port":8070,"description":"text",)"
               R"("hostname":"host","private":false,"tags":"a,b","type":"HTTP","scheme":"ws",)"
               R"("url":"/platform/messages","secured":true})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.record.toJson(), c.json);
    }
}

/// A registry program: a shell script that writes each argument on a line of its own into a file
/// and then runs the body given.
class CliRegistryTest : public ::testing::Test {
protected:
    // Each call writes a new script named by m_count, so a registry built earlier keeps its own
    // program. All scripts write to the same args file, and each run overwrites it.
    std::string program(const std::string& body)
    {
        const auto path = m_dir.path() / ("registry" + std::to_string(m_count++));
        Vorn::Test::writeFile(path, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + argsFile() +
                                        "\n" + body + "\n");
        // owner_all gives the owner read, write and execute and clears every other bit, which
        // makes the script runnable.
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path.string();
    }
    std::string argsFile() const { return (m_dir.path() / "args").string(); }
    // Reads back the arguments of the most recent run, one per line.
    std::vector<std::string> arguments() const
    {
        std::vector<std::string> lines;
        std::istringstream in(Vorn::Test::readFile(argsFile()));
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }
    // The register template uses %json% twice, unregister uses %reference%, and list has no
    // placeholder. Only tests that need a short timeout override the 30 seconds.
    CliRegistry registry(const std::string& body, std::chrono::seconds timeout = 30s)
    {
        return CliRegistry(m_log, program(body), "put --data %json% --json %json%", "delete %reference%", "list",
                           timeout);
    }

    std::shared_ptr<Vorn::Test::CaptureLog> m_log = std::make_shared<Vorn::Test::CaptureLog>();

private:
    Vorn::Test::TempDir m_dir;
    int m_count = 0;
};

TEST_F(CliRegistryTest, RecordArrivesAsOneIntactArgumentInEveryPlace)
{
    Service record;
    record.reference = "platform.rpcApi";
    record.description = "has %json% and \"quotes\" and a \\ backslash";
    // record.port is left at its default, so the port comes from the script's output.
    EXPECT_EQ(registry(R"(printf '{"port":9000}')").registerService(record), 9000);
    // The description holds "%json%", quotes and a backslash, yet both places must receive the
    // whole JSON as one argument. Substituted text is not scanned for placeholders again and is
    // not split into words.
    const std::vector<std::string> expected = {"put", "--data", record.toJson(), "--json", record.toJson()};
    EXPECT_EQ(arguments(), expected);
    EXPECT_NE(m_log->getAndClear().find("Service registered in the Service Registry | service=platform.rpcApi"),
              std::string::npos);
}

TEST_F(CliRegistryTest, ReadsThePortUnlessOneWasAsked)
{
    struct Case {
        std::string output;
        int requested;
        int port;
    };
    for (const Case& c :
         {Case{R"({"port":"9000"})", 0, 9000}, {R"({"port":65535})", 0, 65535}, {"not even JSON", 8070, 8070}}) {
        SCOPED_TRACE(c.output);
        Service record;
        record.port = c.requested;
        EXPECT_EQ(registry("printf '%s' '" + c.output + "'").registerService(record), c.port);
    }
}

TEST_F(CliRegistryTest, FailuresNameTheirCause)
{
    struct Case {
        std::string body;
        std::string message;
    };
    const std::string parse = "Error while parsing the Service Registry register result | error=";
    // Each expected message only has to be a prefix of the real one (the substr comparison below),
    // so a case fixes just the part it checks. Every case runs with a 1-second timeout, which is
    // why "sleep 30" reports 1.0s.
    const Case cases[] = {
        {"printf oops", parse},
        {R"(printf '{"other":1}')", parse},
        {R"(printf '{"port":0}')", parse + "port out of range | output={\"port\":0}"},
        {R"(printf '{"port":70000}')", parse + "port out of range | output={\"port\":70000}"},
        {R"(printf '{"port":4294967297}')", parse}, // not taken as its low 32 bits, port 1
        {R"(printf '{"port":true}')", parse + "The port is not a whole number | port=true"},
        {R"(printf '{"port":" 8080x"}')", parse + "The port is not a whole number"},
        {R"(printf '{"port":80.5}')", parse + "The port is not a whole number"},
        {R"(printf '{"port":80} trailing')", parse}, // the reply is one JSON value
        {"exit 4", "Error while executing the Service Registry CLI | error=Process returned with non-zero exit code. | "
                   "exitCode=4 | output="},
        {"sleep 30", "Error while executing the Service Registry CLI | error=Process did not finish in 1.0s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const std::string message = Vorn::Test::messageOf([&] { registry(c.body, 1s).registerService(Service()); });
        EXPECT_EQ(message.substr(0, c.message.size()), c.message) << message;
    }
    // Parse errors end with the raw output, so the failing reply can be seen.
    const std::string oops = Vorn::Test::messageOf([&] { registry("printf oops").registerService(Service()); });
    EXPECT_NE(oops.find(" | output=oops"), std::string::npos) << oops;
    EXPECT_EQ(
        Vorn::Test::messageOf([] {
            // A program path that cannot be started gives the execution error, here reached
            // through listServices with empty templates.
            CliRegistry(std::make_shared<Vorn::Test::CaptureLog>(), "/nonexistent/registry", "", "", "").listServices();
        }).rfind("Error while executing the Service Registry CLI | error=", 0),
        0u);
}

TEST_F(CliRegistryTest, ErrorOutputIsLoggedNotParsed)
{
    // The error-output text goes to the log, and only the standard output is parsed for the port.
    EXPECT_EQ(registry(R"(printf 'deprecated option' >&2; printf '{"port":9100}')").registerService(Service()), 9100);
    EXPECT_NE(m_log->getAndClear().find("Service Registry CLI wrote to its error output deprecated option"),
              std::string::npos);
}

TEST_F(CliRegistryTest, UnregisterPassesTheReferenceAsOneArgumentAndListReturnsTheOutput)
{
    auto cli = registry("printf '[listed]'");
    cli.unregisterService("platform.debugHttpApi");
    EXPECT_EQ(arguments(), (std::vector<std::string>{"delete", "platform.debugHttpApi"}));
    // Spaces, quotes and a leading option text stay inside one argument, so the tool cannot read
    // them as extra options.
    cli.unregisterService("evil --all \"x\"");
    EXPECT_EQ(arguments(), (std::vector<std::string>{"delete", "evil --all \"x\""}));
    // The tool would see "abc" and unregister another service.
    EXPECT_EQ(Vorn::Test::messageOf([&] { cli.unregisterService(std::string("abc\0 -x", 7)); }),
              "A Service Registry CLI argument holds a NUL byte | position=11");
    // The args file still holds the previous run, which shows that the NUL case was refused before
    // the tool ran.
    EXPECT_EQ(arguments(), (std::vector<std::string>{"delete", "evil --all \"x\""}));
    EXPECT_EQ(cli.listServices(), "[listed]");
    // listServices returns the standard output exactly, with no newline added.
    EXPECT_EQ(arguments(), (std::vector<std::string>{"list"}));
}

TEST(DummyRegistryTest, PicksAFreePortAroundARealListener)
{
    DummyRegistry registry;
    // The registry picks the lowest free port; once a listener holds it, another one.
    const int first = registry.registerService(Service());
    // The picked port must lie between 1025 and 49151.
    EXPECT_GE(first, 1025);
    EXPECT_LE(first, 49151);
    Vorn::Net::Socket::PassiveSocket listener;
    // A real listener now holds the first port, so the next pick has to avoid it.
    listener.listen(first);
    const int next = registry.registerService(Service());
    EXPECT_NE(next, first);
    EXPECT_GE(next, 1025);
    EXPECT_LE(next, 49151);

    Service record;
    record.port = first;
    // A requested port comes back as given, even though the listener holds it.
    EXPECT_EQ(registry.registerService(record), first); // asked for: returned as it is
    registry.unregisterService("anything");
    // Unregistering is accepted for any reference, and the list stays empty.
    EXPECT_EQ(registry.listServices(), "");
}

} // namespace
