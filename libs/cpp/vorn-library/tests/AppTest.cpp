/*
 * Tests of App's default identity, locale setup, id counter, XDG data folders, registry keys and
 * temporary-folder cleanup. Each test builds a TestApp, which registers itself as the App
 * singleton on construction. Tests that read environment variables set them through ScopedEnv, so
 * later tests see the values from before the test.
 */
#include <Vorn/App.h>
#include <Vorn/Data/RegKey.h>
#include <Vorn/FileSystem/Path.h>
#include <Vorn/ServiceLocator.h>
#include <Vorn/Win32Exception.h>

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>

#include <cstdlib>
#include <set>
#include <thread>

namespace {

// The smallest concrete App: run does nothing, so each test exercises only the base-class
// behaviour.
class TestApp : public Vorn::App {
public:
    int run() override { return 0; }
};

/// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
public:
    // Saves the current value, or its absence, before overwriting; each call saves one entry, even
    // for a name already set.
    void set(const char* name, const std::string& value)
    {
        const char* old = std::getenv(name);
        m_saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv()
    {
        // Restoring in reverse order means a name set twice ends at its value from before the
        // first set.
        for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
            if (it->second) {
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                ::unsetenv(it->first.c_str());
            }
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

} // namespace

TEST(AppTest, IdentityDefaultsWithoutVersionNote)
{
    TestApp app;
    // Constructing the App is enough to make it the singleton.
    EXPECT_EQ(Vorn::App::m_singleton, &app);
    app.setAppIdentityFromSelf();
    EXPECT_EQ(app.appName(), "No-name");
    EXPECT_EQ(app.company(), "VORN");
    EXPECT_TRUE(app.appVersion().empty());
    EXPECT_EQ(app.appNameVersion(), "No-name 0.0.0");
    const std::string exe = Vorn::FileSystem::Path::stdExePath().string();
    // The expected app path is the executable's folder with its trailing slash: for
    // "/opt/x/bin/tool" it is "/opt/x/bin/".
    EXPECT_EQ(app.appPath(), exe.substr(0, exe.rfind('/') + 1));
    ASSERT_NE(app.serviceLocator(), nullptr);
    EXPECT_NE(app.vocabulary(), nullptr);
}

TEST(AppTest, TextIsUtf8WhileNumbersKeepTheCForm)
{
    std::setlocale(LC_ALL, "C");
    TestApp app;
    // The constructor switches LC_CTYPE to UTF-8 but leaves LC_NUMERIC at "C", so numbers still
    // format with a point.
    EXPECT_STREQ(std::setlocale(LC_CTYPE, nullptr), "C.UTF-8");
    EXPECT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
    wchar_t wide[4] = {};
    EXPECT_EQ(std::mbstowcs(wide, "\xC3\xA9", 4), 1u) << "a two-byte UTF-8 character is one character";
}

TEST(AppTest, NextIdIsUniqueAcrossThreads)
{
    TestApp app;
    // The first id is 1, so the 8000 ids taken by the threads should be exactly 2 through 8001; a
    // set of 8000 entries shows no id was handed out twice.
    EXPECT_EQ(app.getNextId(), 1);
    std::vector<std::vector<int>> ids(8);
    std::vector<std::thread> threads;
    for (auto& mine : ids) {
        threads.emplace_back([&app, &mine] {
            for (int i = 0; i < 1000; ++i) {
                mine.push_back(app.getNextId());
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::set<int> all;
    for (const auto& mine : ids) {
        all.insert(mine.begin(), mine.end());
    }
    EXPECT_EQ(all.size(), 8000u);
    EXPECT_EQ(*all.begin(), 2);
    EXPECT_EQ(*all.rbegin(), 8001);
}

TEST(AppTest, DataFoldersFollowXdg)
{
    Vorn::Test::TempDir dir;
    ScopedEnv env;
    env.set("XDG_DATA_HOME", (dir / "data").string());
    // A relative XDG_CONFIG_HOME is ignored, so appDataPath falls back to HOME plus "/.config".
    env.set("XDG_CONFIG_HOME", "relative/is/ignored");
    env.set("HOME", (dir / "home").string());
    TestApp app;
    app.setAppIdentityFromSelf();
    EXPECT_EQ(app.localAppDataPath(), (dir / "data").string() + "/VORN/No-name/");
    EXPECT_EQ(app.appDataPath(), (dir / "home").string() + "/.config/VORN/No-name/");
    EXPECT_TRUE(std::filesystem::is_directory(dir / "data/VORN/No-name"));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "home/.config/VORN/No-name"));
}

TEST(AppTest, ApplicationRegistryKeys)
{
    Vorn::Test::TempDir dir;
    ScopedEnv env;
    // The registry root points at the temporary folder, so a RegKey opened on that same root reads
    // back what the app wrote.
    env.set("VORN_REGISTRY_ROOT", dir.path().string());
    TestApp app;
    app.setAppIdentityFromSelf();
    app.appRegistryKey("Settings")->set("port", 8070);
    Vorn::Data::RegKey check(dir.path().string());
    check.open(Vorn::Data::Hive::CurrentUser, "Software\\VORN\\No-name\\Settings", true);
    EXPECT_EQ(check.valueInt("port", 0), 8070);

    try {
        app.appLocalMachineRegistryKey("", false);
        FAIL() << "a missing key is not created when not asked";
    } catch (const Vorn::Win32Exception& e) {
        EXPECT_EQ(e.code(), 2);
    }
    // With create set to true the missing key is made; the static getter then finds it by its full
    // path under the company and app name.
    app.appLocalMachineRegistryKey("Paths", true)->set("dataPath", "/srv/vorn");
    EXPECT_EQ(
        Vorn::App::getLocalMachineRegistryKey("Software\\VORN\\No-name\\Paths", false)->valueString("dataPath", ""),
        "/srv/vorn");
}

TEST(AppTest, ExitInstanceRemovesTheTemporaryFolder)
{
    TestApp app;
    const std::string temp = Vorn::FileSystem::Path::getTempPath();
    Vorn::Test::writeFile(std::filesystem::path(temp) / "left.txt", "x");
    // exitInstance returns 0 and deletes the file put in the temporary folder.
    EXPECT_EQ(app.exitInstance(), 0);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(temp) / "left.txt"));
}
