/*
 * Lays out one host run's folder: the constructor copies the program and the fixture plug-ins,
 * configure writes platform.ini, and argv runs the copy on it, so configure must come before the
 * process starts. The free functions find the build's fixtures and trust folder from the test
 * binary's own path, check texts in order, and poll for the stop-handler record.
 */
#include "support/HostFolder.h"

#include "support/TestSupport.h"

namespace VornPlatform::Test {

namespace fs = std::filesystem;

fs::path pluginFixtures()
{
    // /proc/self/exe is the running test binary; the fixtures lie in plugin-fixtures one folder
    // above its own.
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "plugin-fixtures";
}

fs::path buildTrustStore()
{
    return fs::read_symlink("/proc/self/exe").parent_path() / "trust";
}

bool inOrder(const std::string& haystack, const std::vector<std::string>& texts)
{
    size_t at = 0;
    for (const std::string& text : texts) {
        at = haystack.find(text, at);
        if (at == std::string::npos) {
            return false;
        }
        // The next text is searched after the end of this one, so matches never overlap: "ab" then
        // "b" fails in "ab".
        at += text.size();
    }
    return true;
}

::testing::AssertionResult waitUntilListening(Vorn::Test::ChildProcess& child, const fs::path& dataPath,
                                              std::chrono::milliseconds limit)
{
    const auto bootLogs = [&] { return dataPath.empty() ? std::string() : Vorn::Test::readBootLogs(dataPath); };
    if (Vorn::Test::waitFor(
            [&] { return (child.out() + bootLogs()).find("Console stop handler installed") != std::string::npos; },
            limit, std::chrono::milliseconds(20))) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "not listening for stop events: " << child.out() << bootLogs();
}

HostFolder::HostFolder(fs::path dir, const std::string& program, const std::vector<std::string>& plugins,
                       std::string name)
    : m_dir(std::move(dir)), m_name(std::move(name))
{
    fs::create_directories(this->plugins());
    // A table of cases installs again into the same folder.
    fs::copy_file(program, this->program(), fs::copy_options::overwrite_existing);
    for (const std::string& plugin : plugins) {
        install(plugin);
    }
}

fs::path HostFolder::install(const std::string& fixture, std::string as) const
{
    if (as.empty()) {
        as = fixture + ".so";
    }
    // Without overwrite, copy_file throws when that name is already installed.
    fs::copy_file(pluginFixtures() / (fixture + ".so"), plugins() / as);
    fs::copy_file(pluginFixtures() / (fixture + ".so.sig"), plugins() / (as + ".sig"));
    return plugins() / as;
}

void HostFolder::configure(const std::string& more) const
{
    // `more` goes last, so its sections follow [plugins.dll].
    Vorn::Test::writeFile(configPath(), "[platform]\ndataPath=" + dataPath().string() +
                                            "\n[plugins.dll]\npath=" + plugins().string() +
                                            "\ntrustStore=" + buildTrustStore().string() + "\n" + more);
}

std::vector<std::string> HostFolder::argv() const
{
    return {program().string(), "app", "-c", configPath().string()};
}

} // namespace VornPlatform::Test
