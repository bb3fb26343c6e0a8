#pragma once
// A test of the real host program: boots it in a folder of the test's own with the fixture plug-ins
// and settings it names, stops it at the end with its exit checked, and writes the request lines
// such tests send (relayed calls, JSON texts of a given size, fill-until-refused loops).

#include "support/RpcHost.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace VornPlatform::Test {

/// A JSON text of exactly `bytes` bytes (at least 2): a string of "p".
std::string jsonText(std::size_t bytes);

/// The line that has the plug-in service `relay` make the call of `line` ("Service operation params")
/// as its own: "Relay {"service":..,"operation":..,"params":..}".
std::string relayed(const std::string& relay, const std::string& line);

/// What a fill until refused came to: how many calls were taken before the first that was not, and
/// that call's reply (empty when `most` were taken).
struct Filled {
    std::size_t taken = 0;
    std::string refusal;
};

/// Calls `open(0)`, `open(1)`, ... (each returning its reply line) while they succeed, at most `most`
/// times.
Filled fillUntilRefused(const std::function<std::string(std::size_t n)>& open, std::size_t most);

class HostFixture : public ::testing::Test {
protected:
    /// Boots `program` (the host program unless given) with the fixture plug-ins named and
    /// `config` after its RPC port; the test fails when it does not come up.
    RpcHost& boot(const std::vector<std::string>& plugins = {}, const std::string& config = {},
                  const std::vector<std::string>& env = {}, const std::string& program = VORN_PLATFORM_EXE)
    {
        m_host = std::make_unique<RpcHost>(m_temp.path(), program, plugins, config, env);
        EXPECT_TRUE(m_host->booted()) << m_host->process().out().substr(0, 4000);
        return *m_host;
    }

    /// Stops the host booted, if any, as Ctrl+C does, and expects it to exit with 0.
    void TearDown() override { stopHost(); }
    Vorn::Test::ChildResult stopHost();

    RpcHost& host() { return *m_host; }
    bool hostBooted() const { return m_host && m_host->booted(); }
    /// The folder the host runs in.
    const std::filesystem::path& dir() const { return m_temp.path(); }

    Vorn::Test::TempDir m_temp;
    std::unique_ptr<RpcHost> m_host;
};

} // namespace VornPlatform::Test
