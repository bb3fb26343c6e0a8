/*
 * Runs the host in its own folder and talks to it in lines over its RPC port. The constructor
 * configures port 0, starts the process, waits for the stop handler, reads the port from the
 * console and reads the first connection's greeting; call and callEach then share that one
 * connection, while callAsAnotherClient opens its own. The free functions read reply envelopes,
 * and commitThrough chains DataStore begin, setKey and commit.
 */
#include "support/RpcHost.h"
#include "support/LineClient.h"
#include "support/TestSupport.h"

#include <Vorn/Json/Reader.h>
#include <Vorn/Variant.h>

#include <csignal>
#include <functional>
#include <regex>
#include <string>

namespace VornPlatform::Test {

RpcHost::RpcHost(const std::filesystem::path& dir, const std::string& program, const std::vector<std::string>& plugins,
                 const std::string& moreConfig, const std::vector<std::string>& env)
    : m_folder(dir, program, plugins)
{
    // The host takes a port the system gives it and names it on its console: a port picked free
    // beforehand may be taken meanwhile by another test's connection when many run at once.
    m_folder.configure("[server]\nport=0\n" + moreConfig);
    m_process = std::make_unique<Vorn::Test::ChildProcess>(m_folder.argv(), env);
    const ::testing::AssertionResult listening = m_folder.waitUntilListening(*m_process);
    EXPECT_TRUE(listening);
    // Without the record no client is made, so call and callEach answer "(none)".
    if (!listening)
        return;
    rpcPort = portNamed("API RPC Server");
    EXPECT_NE(rpcPort, 0) << m_process->out();
    m_client = std::make_unique<Vorn::Test::LineClient>(rpcPort);
    // Each connection first sends a greeting line; reading it here keeps later replies matched to
    // their requests.
    m_booted = m_client->readLine().has_value();
    EXPECT_TRUE(m_booted) << "no greeting";
}

RpcHost::~RpcHost() = default;

std::string RpcHost::call(const std::string& line, std::chrono::milliseconds timeout)
{
    if (!m_client || !m_client->send(line + "\n"))
        return "(none)";
    return m_client->readLine(timeout).value_or("(none)");
}

std::vector<std::string> RpcHost::callEach(const std::vector<std::string>& lines, std::chrono::milliseconds timeout)
{
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    std::vector<std::string> replies;
    // All lines go in one write, then one reply is read per line in order; a failed send gives
    // "(none)" for each.
    const bool sent = m_client && m_client->send(text);
    for (size_t i = 0; i < lines.size(); ++i)
        replies.push_back(sent ? m_client->readLine(timeout).value_or("(none)") : "(none)");
    return replies;
}

std::string RpcHost::callAsAnotherClient(const std::string& line, std::chrono::milliseconds timeout)
{
    if (rpcPort == 0)
        return "(none)";
    Vorn::Test::LineClient client(rpcPort);
    if (!client.readLine(timeout) || !client.send(line + "\n"))
        return "(none)";
    return client.readLine(timeout).value_or("(none)");
}

bool RpcHost::reconnect()
{
    if (rpcPort == 0)
        return false;
    m_client = std::make_unique<Vorn::Test::LineClient>(rpcPort);
    return m_client->readLine().has_value();
}

int RpcHost::debugHttpPort() const
{
    return portNamed("API HTTP Server");
}

int RpcHost::portNamed(const std::string& server) const
{
    const std::string out = m_process->out();
    std::smatch match;
    // 0 when the console names no such server; the first record wins.
    return std::regex_search(out, match, std::regex(server + R"( started \| port=(\d+))")) ? std::stoi(match[1]) : 0;
}

Vorn::Test::ChildResult RpcHost::stop()
{
    // Interrupts as Ctrl+C does and waits up to two minutes for the exit.
    m_client.reset();
    m_process->signal(SIGINT);
    return m_process->wait(std::chrono::seconds(120));
}

std::string replyError(const std::string& reply)
{
    try {
        const Vorn::Variant envelope = Vorn::Json::parse(reply);
        if (envelope.isMap() && envelope.contains("errRef"))
            return static_cast<std::string>(envelope["errRef"]) + ": " + static_cast<std::string>(envelope["errMsg"]);
    } catch (const std::exception&) {
    }
    return "no error: " + reply.substr(0, 200);
}

bool replySucceeded(const std::string& reply)
{
    // A prefix test on the text: only a reply starting exactly {"result":0 counts.
    return reply.rfind(R"({"result":0)", 0) == 0;
}

std::string replyOutcome(const std::string& reply)
{
    try {
        const Vorn::Variant envelope = Vorn::Json::parse(reply);
        if (envelope.isMap() && static_cast<int>(envelope["result"]) == 0)
            return "ok";
        if (envelope.isMap() && envelope.contains("errRef"))
            return static_cast<std::string>(envelope["errRef"]) + ": " + static_cast<std::string>(envelope["errMsg"]);
    } catch (const std::exception&) {
    }
    return "unexpected reply: " + reply.substr(0, 300);
}

std::string commitThrough(const std::function<std::string(const std::string& line)>& call, const std::string& key,
                          const std::string& value, std::string* tx)
{
    const std::string begun = call("DataStore begin {}");
    if (replyOutcome(begun) != "ok")
        return replyOutcome(begun);
    // The begin reply's data written back as JSON, so the id is pasted into later params as it
    // came.
    const std::string id = Vorn::Json::parse(begun)["data"].toJson();
    // Set before setKey, so the caller learns the transaction even when set or commit fails.
    if (tx != nullptr)
        *tx = id;
    const std::string set =
        replyOutcome(call(R"(DataStore setKey {"tx":)" + id + R"(,"key":)" + Vorn::Variant(key).toJson() +
                          R"(,"value":)" + Vorn::Variant(value).toJson() + "}"));
    // Commit runs only after a successful set; the first outcome that is not ok is returned.
    return set != "ok" ? set : replyOutcome(call(R"(DataStore commit {"tx":)" + id + "}"));
}

} // namespace VornPlatform::Test
