// Plug-in shared objects built by the tests' build: the folder search, the signature check before
// loading, the entry points and their reply buffers, and calls from one plug-in to another.
#include "PluginsTestSupport.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <Vorn/Format.h>
#include <Vorn/Platform/ServiceException.h>
#include <Vorn/Platform/TaskMem.h>
#include <Vorn/Security/CodeSignature.h>
#include <Vorn/Strings.h>
#include <Vorn/System/ElfNotes.h>
#include <VornPlatform/Plugins/Manager.h>
#include <VornPlatform/Plugins/PluginDll.h>
#include <VornPlatform/Plugins/Service.h>
#include <VornPlatform/Plugins/ServiceProxy.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace VornPlatform::Plugins;
using namespace VornPlatform::Plugins::Test;
namespace fs = std::filesystem;

// Each test works in its own temporary folder, with a "plugins" folder to load from and a
// "markers" folder. The fixture plug-ins leave marker files there, named after themselves (for
// example ".loaded" or ".init"), and these show which of their code ran.
class PluginDllTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(markers());
        fs::create_directories(folder());
        ::setenv("VORN_PLUGIN_MARKER_DIR", markers().c_str(), 1);
    }
    // Removes the variable so it does not carry into later tests of the same process.
    void TearDown() override { ::unsetenv("VORN_PLUGIN_MARKER_DIR"); }

    /// Copies a fixture (and its signature) into the plug-in folder under a name.
    void install(const std::string& fixture, const std::string& as, bool withSignature = true)
    {
        // copy_file with default options fails when the target already exists. For that reason,
        // tests that loop rebuild the folder before each install.
        fs::copy_file(pluginFixtures() / (fixture + ".so"), folder() / as);
        if (withSignature) {
            fs::copy_file(pluginFixtures() / (fixture + ".so.sig"), folder() / (as + ".sig"));
        }
    }
    std::vector<std::shared_ptr<PluginDll>> loadFolder()
    {
        // The wildcard "*plugin_*.so" matches "vorn_plugin_raw.so" but not "notes.txt" or
        // "plugin_notes.so.txt". The verifier decides on the signature of each matched file.
        return PluginDll::loadDirectory(log, folder().string(), Vorn::wildcardToRegex("*plugin_*.so"), nullptr,
                                        verifier);
    }
    bool marker(const std::string& name) const { return fs::exists(markers() / name); }
    fs::path folder() const { return m_temp.path() / "plugins"; }
    fs::path markers() const { return m_temp.path() / "markers"; }

    std::shared_ptr<RecordingLog> log = std::make_shared<RecordingLog>();
    Vorn::Security::CodeSignature signature{buildTrustStore().string()};
    // The verifier gets the open descriptor as well as the path. It checks against the build's
    // trust store and fills reason when it refuses.
    SharedObject::Verifier verifier = [this](int fd, const std::string& path, std::string& reason) {
        return signature.verifyDescriptor(fd, path, &reason);
    };

private:
    Vorn::Test::TempDir m_temp;
};

TEST_F(PluginDllTest, LoadsOnlyRegularFilesMatchingTheMask)
{
    install("plugin_raw", "vorn_plugin_raw.so");
    Vorn::Test::writeFile(folder() / "notes.txt", "not a plug-in");
    Vorn::Test::writeFile(folder() / "plugin_notes.so.txt", "not a plug-in either");
    fs::create_directory(folder() / "plugin_folder.so");
    fs::create_symlink(folder() / "vorn_plugin_raw.so", folder() / "plugin_link.so");

    // Of the five folder entries, only the real file loads. The text files fail the mask,
    // plugin_folder.so is a directory, and the symbolic link is skipped with a log record.
    const auto loaded = loadFolder();
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0]->name(), "vorn_plugin_raw");
    EXPECT_EQ(loaded[0]->path(), (folder() / "vorn_plugin_raw.so").string());
    EXPECT_TRUE(marker("plugin_raw.loaded"));
    // Loading alone runs the library's load code but not its init; init only shows up once a
    // plug-in is registered with a manager, as in the peer-call test.
    EXPECT_FALSE(marker("plugin_raw.init"));
    EXPECT_EQ(log->startingWith("Plugin file skipped: a symbolic link | filename=plugin_link.so").size(), 1u);
}

TEST_F(PluginDllTest, TheCheckedBytesAreTheBytesThatRun)
{
    install("plugin_good", "plugin_good.so");
    const std::string peer = Vorn::Test::readFile(pluginFixtures() / "plugin_peer.so");
    // The file's owner rewrites it in place right after the check.
    const SharedObject::Verifier rewriteAfterCheck = [&](int fd, const std::string& path, std::string& reason) {
        const bool passed = verifier(fd, path, reason);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << peer;
        return passed;
    };
    const auto loaded = PluginDll::loadDirectory(log, folder().string(), Vorn::wildcardToRegex("*plugin_*.so"), nullptr,
                                                 rewriteAfterCheck);
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_TRUE(marker("plugin_good.loaded"));
    EXPECT_FALSE(marker("plugin_peer.loaded")) << "bytes that were never checked ran";
}

TEST_F(PluginDllTest, WhereAPluginCameFromShowsInTheLogAndTheMemoryMap)
{
    // The sealed copy is named after the installed path where the kernel allows (249 bytes),
    // after the file name where the path is longer, and never with a line break, which would split
    // the memory map's line.
    std::string deep;
    // Each pass appends "/" plus 80 letters, which adds 243 characters in all. Together with the
    // temporary folder and "/vorn_plugin_raw.so", this makes the path longer than the name the
    // kernel allows.
    for (const char letter : {'d', 'e', 'f'}) {
        deep += '/';
        deep.append(80, letter);
    }
    struct Case {
        const char* what;
        std::string under;
        bool wholePath;
    };
    for (const Case& c : {Case{"a short path", "short", true},
                          {"a path too long for the name", deep, false},
                          {"a line break in the path", "line\nbreak", true}}) {
        SCOPED_TRACE(c.what);
        // The string is joined by hand because the deep case starts with "/". With fs::path
        // operator/, an absolute right side would replace the folder instead of extending it.
        const fs::path plugins = fs::path(folder().string() + "/" + c.under);
        fs::create_directories(plugins);
        fs::copy_file(pluginFixtures() / "plugin_raw.so", plugins / "vorn_plugin_raw.so");
        fs::copy_file(pluginFixtures() / "plugin_raw.so.sig", plugins / "vorn_plugin_raw.so.sig");
        log->clear();
        const auto loaded =
            PluginDll::loadDirectory(log, plugins.string(), Vorn::wildcardToRegex("*plugin_*.so"), nullptr, verifier);
        ASSERT_EQ(loaded.size(), 1u);
        const std::string path = (plugins / "vorn_plugin_raw.so").string();

        const auto records = log->startingWith("Plugin loaded | path=" + path + " | buildId=");
        ASSERT_EQ(records.size(), 1u);
        std::smatch found;
        // 40 hex digits are a 20-byte build ID, and the address is read up to the end of the
        // record.
        ASSERT_TRUE(std::regex_search(records[0].message, found,
                                      std::regex("buildId=([0-9a-f]{40}) \\| address=0x([0-9a-f]+)$")))
            << records[0].message;
        std::string buildId;
        // Rebuilds the expected build ID from the installed file's ELF note, writing each byte as
        // two lower-case hex digits.
        for (const uint8_t byte : Vorn::System::ElfNotes::buildId(Vorn::System::ElfNotes::ofFile(path))) {
            buildId += Vorn::format("%02x", byte);
        }
        EXPECT_EQ(found[1].str(), buildId);

        // The copy's first mapping starts at the logged address and carries the name.
        const std::string expectedName =
            "/memfd:vorn-plugin:" + (c.wholePath ? Vorn::replace(path, "\n", "?") : "vorn_plugin_raw.so");
        std::ifstream maps("/proc/self/maps");
        std::string line;
        std::string mapped;
        while (std::getline(maps, line)) {
            // rfind with position 0 is a prefix test against the "start-end" field that opens each
            // /proc/self/maps line.
            if (line.rfind(found[2].str() + "-", 0) == 0) {
                mapped = line;
            }
        }
        // A memfd mapping shows in the map as "/memfd:<name> (deleted)". So the name seen in the
        // map is the one given to the in-memory copy.
        EXPECT_NE(mapped.find(" " + expectedName + " (deleted)"), std::string::npos) << mapped;
    }
}

TEST_F(PluginDllTest, OneFileUnderTwoNamesIsLoadedOnce)
{
    install("plugin_good", "plugin_a.so");
    // Hard links share one inode, so both names, and both signatures, pass every check. The loader
    // must notice that the two names are the same file and load it only once.
    fs::create_hard_link(folder() / "plugin_a.so", folder() / "plugin_b.so");
    fs::create_hard_link(folder() / "plugin_a.so.sig", folder() / "plugin_b.so.sig");
    const auto loaded = loadFolder();
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(log->startingWith("Plugin file skipped: the same file as another | filename=").size(), 1u);
}

TEST_F(PluginDllTest, FilesOthersCouldChangeAreRefused)
{
    struct Case {
        std::string name;
        std::function<fs::path()> spoil; ///< returns the path the error names
        std::string error;               ///< what precedes the path in the error
    };
    const std::vector<Case> cases = {
        {"plug-in writable by the group",
         [&] {
             fs::permissions(folder() / "plugin_bad.so", fs::perms::group_write, fs::perm_options::add);
             return folder() / "plugin_bad.so";
         },
         "Error loading a DLL plugin | filename=plugin_bad.so | error=Unsafe ownership or permissions | path="},
        {"folder writable by others",
         [&] {
             fs::permissions(folder(), fs::perms::others_write, fs::perm_options::add);
             return folder();
         },
         "Unsafe ownership or permissions | path="},
        {"plug-in of another user",
         [&] {
             // Giving the file to another owner only works as root. Otherwise the empty path makes
             // the loop skip this case.
             if (::geteuid() != 0 || ::chown((folder() / "plugin_bad.so").c_str(), 65534, 65534) != 0) {
                 return fs::path();
             }
             return folder() / "plugin_bad.so";
         },
         "Error loading a DLL plugin | filename=plugin_bad.so | error=Unsafe ownership or permissions | path="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The folder is rebuilt for each case. This undoes the previous case's permission change
        // and lets install copy again.
        fs::remove_all(folder());
        fs::create_directories(folder());
        install("plugin_good", "plugin_bad.so");
        const fs::path named = c.spoil();
        if (named.empty()) {
            continue; // changing a file's owner needs root
        }
        const std::string message = Vorn::Test::messageOf([&] { loadFolder(); });
        // The message must start with the expected text and the spoiled path, followed by the
        // owner details.
        EXPECT_EQ(message.rfind(c.error + named.string() + " | owner=", 0), 0u) << message;
        EXPECT_FALSE(marker("plugin_good.loaded"));
    }
}

TEST_F(PluginDllTest, APipeUnderAPluginsNameIsRefusedWithoutWaiting)
{
    // A pipe named like a plug-in is no file of the folder; one named like a signature fails the check.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plugin_fifo.so", "no exception"},
        {"plugin_sig.so.sig", "Signature verification for plugin 'plugin_sig' failed."},
    };
    for (const auto& [name, outcome] : cases) {
        SCOPED_TRACE(name);
        fs::remove_all(folder());
        fs::create_directories(folder());
        // The signature case needs a real library beside the FIFO, so the FIFO is reached as that
        // library's signature.
        if (name == "plugin_sig.so.sig") {
            fs::copy_file(pluginFixtures() / "plugin_good.so", folder() / "plugin_sig.so");
        }
        ASSERT_EQ(::mkfifo((folder() / name).c_str(), 0600), 0);
        // Runs the load on another thread so a load that blocks opening the FIFO shows up as a
        // timeout instead of hanging the test.
        auto load = std::async(std::launch::async, [&] { return Vorn::Test::messageOf([&] { loadFolder(); }); });
        const bool answered = load.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        if (!answered) {
            ::close(::open((folder() / name).c_str(), O_WRONLY | O_NONBLOCK)); // lets the waiting open go on
        }
        EXPECT_TRUE(answered) << "the load waited for a writer of the FIFO";
        // messageOf yields "no exception" when nothing is thrown. So a FIFO named like a plug-in
        // is passed over silently.
        EXPECT_EQ(load.get(), outcome);
        EXPECT_FALSE(marker("plugin_good.loaded"));
    }
}

TEST_F(PluginDllTest, RefusedFilesRunNoCode)
{
    struct Case {
        std::string name;
        std::function<void(const fs::path& so)> spoil;
    };
    const std::vector<Case> cases = {
        {"unsigned", [](const fs::path& so) { fs::remove(so.string() + ".sig"); }},
        {"changed after signing", [](const fs::path& so) { std::ofstream(so, std::ios::app) << "x"; }},
        {"signature of another plug-in",
         [](const fs::path& so) {
             fs::copy_file(pluginFixtures() / "plugin_peer.so.sig", so.string() + ".sig",
                           fs::copy_options::overwrite_existing);
         }},
    };
    // In every case the refusal happens before any plug-in code runs: there is no ".loaded"
    // marker, and exactly one rejection record is logged. The log is cleared so that each case
    // counts only its own record.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder());
        fs::create_directories(folder());
        install("plugin_good", "plugin_bad.so");
        c.spoil(folder() / "plugin_bad.so");
        EXPECT_EQ(Vorn::Test::messageOf([&] { loadFolder(); }),
                  "Signature verification for plugin 'plugin_bad' failed.");
        EXPECT_FALSE(marker("plugin_good.loaded"));
        EXPECT_EQ(log->startingWith("Plugin signature rejected | filename=plugin_bad.so | reason=").size(), 1u);
        log->clear();
    }
}

TEST_F(PluginDllTest, MissingEntryPointsFailTheFolder)
{
    install("plugin_nocall", "plugin_nocall.so");
    // A library without pluginCall fails the whole folder load, and its init never runs.
    EXPECT_EQ(
        Vorn::Test::messageOf([&] { loadFolder(); }),
        "Error loading a DLL plugin | filename=plugin_nocall.so | error=Invalid plugin API. pluginCall() missing.");
    EXPECT_FALSE(marker("plugin_nocall.init"));
}

TEST_F(PluginDllTest, RepliesAreReadByTheirLengthAndAlwaysFreed)
{
    install("plugin_raw", "plugin_raw.so");
    Manager manager(log, 0);
    manager.registerPlugin(loadFolder().at(0));
    const auto raw = manager.serviceProxy("Raw", true);

    // noNul's reply is taken by the length the plug-in reports.
    EXPECT_EQ(raw->callData("noNul", "{}"), Vorn::Variant("exact"));
    EXPECT_EQ(raw->callData("echo", "[1,\"two\"]").toJson(), "[1,\"two\"]");
    // Through the platform callback a well-formed reply passes as the plug-in wrote it.
    const std::string params = R"({"z":1,"a":[true]})";
    char* reply = nullptr;
    size_t length = 0;
    // The lengths 3, 4 and params.size() are the byte counts of "Raw", "echo" and the params. The
    // reply buffer handed back must be released with vornTaskMemFree.
    platformCallback("Raw", 3, "echo", 4, params.data(), params.size(), &reply, &length);
    // Key order z before a shows that the plug-in's JSON is passed through as written, not
    // re-encoded.
    EXPECT_EQ(std::string(reply, length), R"({"result":0,"data":{"z":1,"a":[true]}})");
    vornTaskMemFree(reply);
    // Anything else is read as before: "{}" has no result.
    platformCallback("Raw", 3, "empty", 5, "{}", 2, &reply, &length);
    EXPECT_NE(std::string(reply, length).find("\"errMsg\":\"Service result parsing error | error="), std::string::npos);
    vornTaskMemFree(reply);

    // A reply that fails to parse still has its buffer freed, exactly once.
    const uint64_t released = Vorn::Platform::TaskMem::releaseCount();
    try {
        raw->call("empty", "{}");
        FAIL() << "no exception";
    } catch (const Vorn::Platform::ServiceException& error) {
        EXPECT_EQ(error.errorRef(), "internalServerError");
        EXPECT_EQ(std::string(error.what()).rfind("Service result parsing error | error=", 0), 0u) << error.what();
        EXPECT_NE(std::string(error.what()).find(" | resultJson={}"), std::string::npos) << error.what();
    }
    EXPECT_EQ(Vorn::Platform::TaskMem::releaseCount(), released + 1);

    // No deinit entry: unloading goes on all the same.
    manager.unload(5);
    EXPECT_TRUE(manager.plugins().empty());
}

TEST_F(PluginDllTest, PluginsCallEachOtherThroughThePlatformCallback)
{
    install("plugin_good", "plugin_good.so");
    install("plugin_peer", "plugin_peer.so");
    auto manager = std::make_shared<Manager>(log, 0);
    for (const auto& plugin : loadFolder()) {
        manager->registerPlugin(plugin);
    }
    EXPECT_TRUE(marker("plugin_good.init"));

    const std::string params = R"({"service":"Peer","operation":"echo","params":{"text":"hello","n":[1,2]}})";
    // Good forwards the params to Peer's echo through the platform callback. Peer's data comes
    // back as the data of Good's reply.
    EXPECT_EQ(manager->serviceProxy("Good", true)->callData("call", params).toJson(), R"({"n":[1,2],"text":"hello"})");
    try {
        manager->serviceProxy("Good", true)->call("call", R"({"service":"Nope","operation":"echo","params":{}})");
        FAIL() << "no exception";
    } catch (const Vorn::Platform::ServiceException& error) {
        EXPECT_STREQ(error.what(), "Service not found | reference=Nope");
    }

    // Calls run on the callers' threads, into the same plug-ins at once.
    std::vector<std::thread> threads;
    std::atomic<int> right{0};
    // 8 threads make 200 calls each, each call with its own text t*1000+i; for example, thread 3,
    // call 7 sends "3007". If replies got crossed between concurrent calls, right would end below
    // 1600.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            const auto good = manager->serviceProxy("Good", true);
            for (int i = 0; i < 200; ++i) {
                const std::string text = std::to_string(t * 1000 + i);
                const std::string call = R"({"service":"Peer","operation":"echo","params":")" + text + "\"}";
                right += good->callData("call", call) == Vorn::Variant(text) ? 1 : 0;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(right.load(), 8 * 200);

    // A Plugins service over the manager answers pluginPath for a plug-in name with the full
    // envelope. The path in the envelope is JSON-encoded.
    Service plugins(manager);
    EXPECT_EQ(Vorn::Variant(plugins.call("pluginPath", "\"plugin_peer\"")).string(),
              "{\"result\":0,\"data\":" + Vorn::Json::encodeString((folder() / "plugin_peer.so").string()) + "}");
    // Unloads the plug-ins while the manager is still held here.
    manager->unload(5);
}

} // namespace
