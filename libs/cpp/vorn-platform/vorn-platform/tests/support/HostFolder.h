#pragma once
// The host program copied into a folder of its own, as the end-to-end tests run it: its own
// single-instance lock, the signed fixture plug-ins in its plug-in folder, and its configuration
// file beside it.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace Vorn::Test {
class ChildProcess;
}

namespace VornPlatform::Test {

/// Waits until the host run as `child` has booted and its console loop waits for stop events (before,
/// a signal ends the boot instead): "Console stop handler installed" on its console or, with a data
/// path given, in its boot logs (once a log writer took over, the record may reach only one of them).
::testing::AssertionResult waitUntilListening(Vorn::Test::ChildProcess& child,
                                              const std::filesystem::path& dataPath = {},
                                              std::chrono::milliseconds limit = std::chrono::seconds(60));

/// True when the texts occur in the haystack in this order (a log's records, say).
bool inOrder(const std::string& haystack, const std::vector<std::string>& texts);

/// Where the build puts the plug-in shared objects of the tests, and its trust folder.
std::filesystem::path pluginFixtures();
std::filesystem::path buildTrustStore();

class HostFolder {
public:
    /// Copies `program` into `dir` (made when missing) as `name`, and the fixture plug-ins named.
    HostFolder(std::filesystem::path dir, const std::string& program, const std::vector<std::string>& plugins = {},
               std::string name = "VornPlatform");

    /// Copies a fixture plug-in with its signature into the plug-in folder, as `as` (default: its own name).
    std::filesystem::path install(const std::string& fixture, std::string as = {}) const;
    /// Writes the configuration: the data folder, the plug-in folder checked against the build's
    /// trust store, then `more` (further sections).
    void configure(const std::string& more = {}) const;
    /// The command line that runs the copy in application mode on that configuration.
    std::vector<std::string> argv() const;
    /// waitUntilListening on this folder's data path.
    ::testing::AssertionResult waitUntilListening(Vorn::Test::ChildProcess& child) const
    {
        return Test::waitUntilListening(child, dataPath());
    }

    const std::filesystem::path& dir() const { return m_dir; }
    std::filesystem::path program() const { return m_dir / m_name; }
    std::filesystem::path plugins() const { return m_dir / "plugins"; }
    std::filesystem::path dataPath() const { return m_dir / "data"; }
    std::filesystem::path configPath() const { return m_dir / "platform.ini"; }

private:
    std::filesystem::path m_dir;
    std::string m_name;
};

} // namespace VornPlatform::Test
