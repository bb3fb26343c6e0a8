#include "support/RpcHost.h"
#include "support/LineClient.h"
#include "support/TestSupport.h"

#include <csignal>
#include <regex>

namespace VornPlatform::Test {

RpcHost::RpcHost(const std::filesystem::path& dir, const std::string& program, const std::vector<std::string>& plugins,
                 const std::string& moreConfig, const std::vector<std::string>& env)
    : rpcPort(Vorn::Test::freeTcpPort()), m_folder(dir, program, plugins)
{
    m_folder.configure("[server]\nport=" + std::to_string(rpcPort) + "\n" + moreConfig);
    m_process = std::make_unique<Vorn::Test::ChildProcess>(m_folder.argv(), env);
    const ::testing::AssertionResult listening = m_folder.waitUntilListening(*m_process);
    EXPECT_TRUE(listening);
    if (!listening)
        return;
    m_client = std::make_unique<Vorn::Test::LineClient>(rpcPort);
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

int RpcHost::debugHttpPort() const
{
    const std::string out = m_process->out();
    std::smatch match;
    return std::regex_search(out, match, std::regex(R"(API HTTP Server started \| port=(\d+))")) ? std::stoi(match[1])
                                                                                                 : 0;
}

Vorn::Test::ChildResult RpcHost::stop()
{
    m_client.reset();
    m_process->signal(SIGINT);
    return m_process->wait(std::chrono::seconds(120));
}

} // namespace VornPlatform::Test
