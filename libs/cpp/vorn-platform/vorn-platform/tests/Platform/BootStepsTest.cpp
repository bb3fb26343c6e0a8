// Boot steps and the PID file in process, each step given the test's own service locator.
#include "support/CaptureLog.h"
#include "support/ManualClock.h"
#include "support/TestSupport.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <Vorn/Async/Threads/Manager.h>
#include <Vorn/Cache/StringCache.h>
#include <Vorn/Config/Config.h>
#include <Vorn/Data/RegKey.h>
#include <Vorn/ServiceLocator.h>
#include <Vorn/Tasks/Manager.h>
#include <Vorn/Tasks/Queue.h>
#include <VornPlatform/Platform/BootStepConfig.h>
#include <VornPlatform/Platform/BootStepDataPath.h>
#include <VornPlatform/Platform/BootStepEvents.h>
#include <VornPlatform/Platform/BootStepMemCache.h>
#include <VornPlatform/Platform/BootStepTasksEngine.h>
#include <VornPlatform/Platform/PidFile.h>
#include <VornPlatform/PlatformLog/PlatformLog.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// SetUp points VORN_REGISTRY_ROOT into the temporary folder, so registry keys written by a test
// stay under it. It also registers the capture log that every step looks up.
class BootStepsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("VORN_REGISTRY_ROOT", (m_dir / "registry").c_str(), 1);
        locator().add<Vorn::Log::ILog>(m_log);
    }
    void TearDown() override
    {
        // Clearing the locator first releases the services of whatever steps ran. The registry
        // variable is then removed so that it cannot affect later tests.
        locator().clear();
        ::unsetenv("VORN_REGISTRY_ROOT");
    }
    Vorn::ServiceLocator& locator() { return m_locator; }
    /// Runs "Configuration" over the INI file, for a program in the folder `appPath`.
    void loadConfig(const std::string& file)
    {
        // appPath is given as the program folder. "%platformPath%" is derived from it, without the
        // trailing slash.
        VornPlatform::BootStepConfig(m_locator, {file, false}, appPath).start();
    }

    /// Runs "Configuration" over an INI text, then "DataPath"; returns the resolved data path.
    std::string resolveDataPath(const std::string& ini)
    {
        const std::string file = (m_dir / "platform.ini").string();
        Vorn::Test::writeFile(file, ini);
        loadConfig(file);
        VornPlatform::BootStepDataPath(m_locator).start();
        // The data path is read by expanding %dataPath% through the configuration's variables
        // after the DataPath step has run.
        return locator().get<Vorn::Config::Config>()->variables().eval("%dataPath%");
    }

    /// Runs the steps the task engine's comes after (the host's log, "Configuration" over an INI
    /// text, the events); the threads the engine's step is given.
    std::shared_ptr<Vorn::Async::Threads::Manager> bootUpToTheTasksEngine(const std::string& ini)
    {
        // The host's log, with console output off, and the configuration are in the locator, and
        // the events step has run, before the tasks-engine step starts. The thread manager is
        // returned unstarted by this helper; the engine step receives it, and the caller must stop
        // it afterwards.
        const std::string file = (m_dir / "platform.ini").string();
        Vorn::Test::writeFile(file, ini);
        VornPlatform::PlatformLog::Config logConfig;
        logConfig.consoleOutput = false;
        locator().add<VornPlatform::PlatformLog::PlatformLog>(
            std::make_shared<VornPlatform::PlatformLog::PlatformLog>(m_log, logConfig));
        auto threads = std::make_shared<Vorn::Async::Threads::Manager>(m_log, Vorn::Async::Threads::Options{});
        loadConfig(file);
        VornPlatform::BootStepEvents(m_locator).start();
        return threads;
    }

    // The program folder contains a space and ends in a slash. The data-path cases show that both
    // are handled.
    const std::string appPath = "/opt/vorn platform/";
    Vorn::ServiceLocator m_locator;
    Vorn::Test::TempDir m_dir;
    std::shared_ptr<Vorn::Test::CaptureLog> m_log = std::make_shared<Vorn::Test::CaptureLog>();
};

// A refused value stops the configuration load with a message of the form "sentence | file=... |
// line=...", followed by the key's details. Port 107537 is 65536 + 42001, and 4295009297 is 2^32 +
// 42001. Cut down to 16 or 32 bits, both would become port 42001.
TEST_F(BootStepsTest, AValueTheBootWouldMisreadStopsItWhereItIsWritten)
{
    // A bad stop limit would let the boot go on and break the stop itself. A port out of range
    // would be bound as another port. Values are checked with their variables expanded, the
    // environment's among them.
    const std::string duration = "Invalid duration value";
    const std::string port = "Port out of range: a port is 0 to 65535";
    struct Case {
        std::string ini;
        std::string sentence; // empty: the configuration loads
        std::string error;
    };
    // Durations are refused with a blank before the unit, with a negative sign, or with "1m".
    // "1MIN" and a bare "250" are accepted. Leading zeros in a port are accepted, and 1281023h is
    // the longest duration accepted.
    const std::vector<Case> cases = {
        {"[plugins]\nstopLimit=abc\n", duration, "line=2 | section=plugins | key=stopLimit | value=abc"},
        {"[tasks]\nstopLimit=10 s\n", duration, "section=tasks | key=stopLimit | value=10 s"},
        {"[tasks]\nengineStopLimit=-5s\n", duration, "section=tasks | key=engineStopLimit | value=-5s"},
        {"[server]\n\nstopLimit=1m\n", duration, "line=3 | section=server | key=stopLimit | value=1m"},
        // The blanks at a duration's end and an inline comment are taken away, never read as part of it.
        {"[threads]\nstopLimit=5s \n", "", ""},
        {"[threads]\nstopLimit=5s ; the pool\n", "", ""},
        // The first value of a section applies, a later header of it replaces it.
        {"[plugins]\nstopLimit=2s\nstopLimit=abc\n", "", ""},
        {"[plugins]\nstopLimit=abc\n[plugins]\nstopLimit=2s\n", "", ""},
        {"[plugins]\nstopLimit=2s\n[plugins]\nstopLimit=x\n", duration, "line=4 | section=plugins | key=stopLimit"},
        // Blank reads as 0: the stop would wait for nothing.
        {"[threads]\nstopLimit=\n",
         "Setting cannot be read as its type: a blank limit reads as 0, which would switch it off; write the duration, "
         "or 0 where the setting takes it",
         "line=2 | section=threads | key=stopLimit | type=duration | value="},
        {"[tasks]\nstopLimit=1MIN\nengineStopLimit=250\n", "", ""},
        {"[server]\nport=107537\n", port, "line=2 | section=server | key=port | value=107537"},
        {"[server]\nport=-42001\n", port, "section=server | key=port | value=-42001"},
        {"[server]\nport=4295009297\n", port, "section=server | key=port | value=4295009297"},
        {"[messages]\nport=65536\n", port, "section=messages | key=port | value=65536"},
        {"[server]\nport=65535\n[messages]\nport=0\n", "", ""},
        {"[server]\nport=00031025\n", "", ""},
        {"[plugins]\nstopLimit=%VORN_TEST_UNSET_LIMIT%\n[server]\nstopLimit=%VORN_TEST_UNSET_LIMIT%\n[tasks]\n"
         "stopLimit=%VORN_TEST_UNSET_LIMIT%\n",
         duration,
         "line=2 | section=plugins | key=stopLimit | value=%VORN_TEST_UNSET_LIMIT% | "
         "undefinedVariable=VORN_TEST_UNSET_LIMIT"},
        {"[tasks]\nengineStopLimit=%VORN_TEST_LIMIT% \n", "", ""},
        {"[tasks]\nstopLimit=%VORN_TEST_LIMIT%\n", "", ""},
        {"[server]\nport=%VORN_TEST_PORT%\n", port,
         "section=server | key=port | value=70000 | readAs=70000 | variable=VORN_TEST_PORT"},
        {"[server]\nport=70000x\n", port, "line=2 | section=server | key=port | value=70000x | readAs=70000"},
        {"[server]\nport=65536 \n", port, "section=server | key=port | value=65536 | readAs=65536"},
        {"[dataStore]\ntransactionIdleLimit=3000000h\n", duration,
         "section=dataStore | key=transactionIdleLimit | value=3000000h | longest=1281023h"},
        {"[resourceMonitor]\nmonitorIdleLimit=1281023h\n", "", ""},
    };
    ::unsetenv("VORN_TEST_UNSET_LIMIT");
    ::setenv("VORN_TEST_LIMIT", "2s", 1);
    ::setenv("VORN_TEST_PORT", "70000", 1);
    // The locator is emptied and the log re-added for each case, so no configuration from an
    // earlier case remains.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini);
        locator().clear();
        locator().add<Vorn::Log::ILog>(m_log);
        const std::string file = (m_dir / "platform.ini").string();
        Vorn::Test::writeFile(file, c.ini);
        // An empty sentence in a case means that loading must succeed.
        if (c.sentence.empty()) {
            EXPECT_NO_THROW(loadConfig(file));
            continue;
        }
        try {
            loadConfig(file);
            ADD_FAILURE() << "the boot went on";
        } catch (const Vorn::GenericException& e) {
            const std::string what = e.what();
            // rfind at position 0 serves as a starts-with check: the message must open with the
            // sentence, the file and "line=".
            EXPECT_EQ(what.rfind(c.sentence + " | file=" + file + " | line=", 0), 0u) << what;
            EXPECT_NE(what.find(c.error), std::string::npos) << what;
        }
    }
    // The limits and ports as the project ships them load as they are.
    const std::filesystem::path root = std::filesystem::path(VORN_PLATFORM_TEST_SOURCE_DIR) / "../../../../..";
    for (const char* shipped : {"config/platform.ini", "config/installed/platform.ini"}) {
        SCOPED_TRACE(shipped);
        locator().clear();
        locator().add<Vorn::Log::ILog>(m_log);
        EXPECT_NO_THROW(loadConfig((root / shipped).string()));
    }
    ::unsetenv("VORN_TEST_LIMIT");
    ::unsetenv("VORN_TEST_PORT");
}

TEST_F(BootStepsTest, DataPathIsResolvedFromTheConfigurationTheEnvironmentOrTheRegistry)
{
    // The key is written under the registry root that SetUp set, and the registry cases read it
    // back.
    Vorn::Data::RegKey key;
    key.create(Vorn::Data::Hive::CurrentUser, "Software\\VornTests");
    key.set("DataPath", "/from/the/registry");
    const std::string platformPath = "/opt/vorn platform";

    struct Case {
        std::string ini;
        std::string dataPath; // empty: the step fails with `error`
        std::string error;
    };
    // With no dataPath, the path falls back to the program folder. A variable that is not defined
    // also yields the program folder, rather than "/data". A registry URL reads the named value,
    // and a missing value or an unknown hive is refused.
    const std::vector<Case> cases = {
        {"", platformPath, ""},
        {"[platform]\ndataPath=/srv/vorn data\n", "/srv/vorn data", ""},
        {"[platform]\ndataPath=%platformPath%/data\n", platformPath + "/data", ""},
        {"[platform]\ndataPath=%VORN_TEST_UNSET_VARIABLE%/data\n", platformPath, ""},
        {"[platform]\ndataPath=registry:///HKEY_CURRENT_USER/Software/VornTests#DataPath\n", "/from/the/registry", ""},
        {"[platform]\ndataPath=registry:///HKEY_CURRENT_USER/Software/VornTests#Missing\n", "", "Data path is not set"},
        {"[platform]\ndataPath=registry:///HKEY_NOWHERE/Software#DataPath\n", "", "Unknown registry key"},
        // A blank value is named where it is written, as every refused setting is.
        {"[platform]\ndataPath=\n", "",
         "Data path is not set | file=" + (m_dir / "platform.ini").string() +
             " | line=2 | section=platform | key=dataPath"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini);
        locator().clear();
        locator().add<Vorn::Log::ILog>(m_log);
        if (c.dataPath.empty()) {
            try {
                resolveDataPath(c.ini);
                ADD_FAILURE() << "no error";
            } catch (const std::exception& e) {
                EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
            }
            continue;
        }
        // The resolved folder is also written back into [platform] dataPath, so later readers of
        // the configuration get the resolved path.
        EXPECT_EQ(resolveDataPath(c.ini), c.dataPath);
        // Later readers of [platform] dataPath get the resolved folder.
        EXPECT_EQ(locator().get<Vorn::Config::Config>()->node("platform")->value<std::string>("dataPath"), c.dataPath);
    }
}

// The PID file holds {"pid":...,"state":...}, and each setState overwrites it. setState throws
// before open and after close. open returns true only when it finds a file already there. close
// deletes the file and returns an empty string, or returns a message on failure.
TEST_F(BootStepsTest, PidFileHoldsOneStateAtATimeAndReportsALeftover)
{
    auto config = std::make_shared<Vorn::Config::Config>();
    config->node("platform")->setValue("dataPath", m_dir.path().string())->setValue("pidFilename", "host.pid");
    const std::string path = (m_dir / "host.pid").string();
    const std::string pid = std::to_string(::getpid());

    VornPlatform::PidFile file(config);
    EXPECT_THROW(file.setState("started"), Vorn::GenericException);
    EXPECT_FALSE(file.open("starting"));
    EXPECT_EQ(Vorn::Test::readFile(path), "{\"pid\":" + pid + ",\"state\":\"starting\"}");
    file.setState("started");
    file.setState("stopping");
    EXPECT_EQ(Vorn::Test::readFile(path), "{\"pid\":" + pid + ",\"state\":\"stopping\"}");
    EXPECT_EQ(file.close(), "");
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_THROW(file.setState("stopping"), Vorn::GenericException);

    // Leftover content is not read. The new open reports the leftover file and replaces it.
    Vorn::Test::writeFile(path, "left behind, not JSON");
    VornPlatform::PidFile next(config);
    EXPECT_TRUE(next.open("starting"));
    EXPECT_EQ(Vorn::Test::readFile(path), "{\"pid\":" + pid + ",\"state\":\"starting\"}");
    // A file that cannot be deleted any more is reported, not thrown.
    std::filesystem::remove(path);
    // A non-empty directory now sits at the file's path, so it cannot be deleted. close then
    // returns the message instead of throwing.
    std::filesystem::create_directory(path);
    Vorn::Test::writeFile(std::filesystem::path(path) / "x", "");
    EXPECT_NE(next.close(), "");
}

TEST_F(BootStepsTest, PidFileNeverWritesThroughALink)
{
    auto config = std::make_shared<Vorn::Config::Config>();
    config->node("platform")->setValue("dataPath", m_dir.path().string())->setValue("pidFilename", "host.pid");
    const auto victim = m_dir / "victim.txt";
    Vorn::Test::writeFile(victim, "keep");
    const auto path = m_dir / "host.pid";
    // The PID path is made a symbolic link to another file whose content must survive.
    std::filesystem::create_symlink(victim, path);

    VornPlatform::PidFile file(config);
    // open counts the link as a leftover file.
    EXPECT_TRUE(file.open("starting"));
    // Placed again between two states: the next state replaces the link, not its target.
    std::filesystem::remove(path);
    std::filesystem::create_symlink(victim, path);
    file.setState("started");
    EXPECT_EQ(Vorn::Test::readFile(victim), "keep");
    EXPECT_FALSE(std::filesystem::is_symlink(path));
    EXPECT_NE(Vorn::Test::readFile(path).find("started"), std::string::npos);
    EXPECT_EQ(file.close(), "");
    EXPECT_TRUE(std::filesystem::exists(victim));
    // Only victim.txt remains in the folder. This shows the PID file is gone and no temporary file
    // was left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_dir.path()), {}), 1) << "no temporary file is left";
}

TEST_F(BootStepsTest, CacheIsCreatedAtItsFirstLookupWithTheConfiguredBudget)
{
    // The size is in KiB. The default 102400 gives a budget of 104857600 bytes, and size=3 gives
    // 3072 bytes.
    for (const auto& [ini, budget] : std::vector<std::pair<std::string, int64_t>>{{"", int64_t(102400) * 1024},
                                                                                  {"[memCache]\nsize=3\n", 3 * 1024}}) {
        locator().clear();
        const std::string file = (m_dir / "platform.ini").string();
        Vorn::Test::writeFile(file, ini);
        loadConfig(file);
        VornPlatform::BootStepMemCache(m_locator).start();
        EXPECT_EQ(locator().get<Vorn::Cache::StringCache>()->metrics().maxSize, budget) << ini;
    }
}

// The configured sections give one queue each, including "single", which has no workers key,
// alongside the host's "platform/services" queue. That makes exactly three queues.
TEST_F(BootStepsTest, TasksEngineHasTheHostQueueAndTheConfiguredOnesAndStopsWhenDestroyed)
{
    locator().clear();
    auto threads =
        bootUpToTheTasksEngine("[taskQueues.queues.reports]\nworkers=2\n[taskQueues.queues.single]\nother=1\n");

    std::shared_ptr<Vorn::Tasks::Manager> engine;
    {
        // The step lives only in this block, so its destructor runs before the engine's state is
        // checked.
        VornPlatform::BootStepTasksEngine step(m_locator, threads);
        step.start();
        engine = locator().get<Vorn::Tasks::Manager>();
        for (const char* name : {"platform/services", "reports", "single"}) {
            EXPECT_NE(engine->queue(name, false), nullptr) << name;
        }
        EXPECT_EQ(engine->queues().size(), 3u);
        // Destroyed without stop: the engine must not keep running on its own.
    }
    EXPECT_EQ(engine->state(), Vorn::Tasks::Manager::Stopped);
    locator().clear();
    threads->stop();
}

TEST_F(BootStepsTest, TheStopWaitsForARunningTaskNoLongerThanTheEnginesStopLimit)
{
    // On the step's clock: a run that holds on past the limit is left running at the limit, never
    // waited for longer, however long it takes.
    locator().clear();
    locator().add<Vorn::Log::ILog>(m_log);
    auto threads = bootUpToTheTasksEngine("[taskQueues.queues.reports]\nworkers=1\n");
    // On the manual clock, the engine's stop limit passes without the test waiting for it in real
    // time.
    auto clock = std::make_shared<Vorn::Test::ManualClock>();
    std::atomic<bool> started{false};
    std::atomic<bool> release{false};
    {
        VornPlatform::BootStepTasksEngine step(m_locator, threads, clock);
        step.start();
        locator().get<Vorn::Tasks::Manager>()->addTask(std::make_shared<Vorn::Tasks::Task>(
                                                           "holds on",
                                                           [&](Vorn::Tasks::RunContext&) {
                                                               started = true;
                                                               Vorn::Test::waitFor([&] { return release.load(); },
                                                                                   std::chrono::minutes(5));
                                                               return true;
                                                           },
                                                           nullptr),
                                                       "reports");
        ASSERT_TRUE(Vorn::Test::waitFor([&] { return started.load(); }));
        // The wait is measured from the step's clock reading taken just before the stop starts.
        const auto stopAt = clock->steadyTime();
        auto stopping = std::async(std::launch::async, [&] { step.stop(); });
        EXPECT_TRUE(clock->advanceUntil(
            [&] { return stopping.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        stopping.get();
        // Returned with the run still holding on, at the limit by the step's clock.
        const auto waited = clock->steadyTime() - stopAt;
        // The stop returns at the limit on the step's clock, and less than one second after it,
        // while the task is still held.
        EXPECT_GE(waited, VornPlatform::BootStepTasksEngine::defaultStopLimit);
        EXPECT_LT(waited, VornPlatform::BootStepTasksEngine::defaultStopLimit + std::chrono::seconds(1));
        release = true;
    }
    locator().clear();
    threads->stop();
}

TEST_F(BootStepsTest, AQueuesWorkersAreReadAsEveryLimitIs)
{
    struct Case {
        std::string written;
        int workers;         // 0: refused
        std::string refusal; // how the refusal begins
    };
    // Values that cannot be read as a number fail with this sentence. A readable number outside
    // the allowed range fails instead with the queue's own message, as 0 and 10001 show.
    const std::string cannotRead = "Setting cannot be read as its type";
    // A "+" sign is accepted. A comment must be separated from the number by a blank ("4;x" is
    // refused), and quotes, hex notation and values too large for the type are refused.
    const std::vector<Case> cases = {
        {"4", 4, ""},
        {"+4", 4, ""},
        // The blanks at its end and an inline comment are not part of the number.
        {"4 ", 4, ""},
        {"4 ; note", 4, ""},
        {"4 # note", 4, ""},
        {"4x", 0, cannotRead},
        {"", 0, cannotRead},
        {"\"4\"", 0, cannotRead},
        {"0x4", 0, cannotRead},
        {"4;x", 0, cannotRead},
        {"4#x", 0, cannotRead},
        {"99999999999", 0, cannotRead},
        {"0", 0, "Task queue worker limit is invalid | name=reports | maxWorkers=0"},
        {"10001 ; too many", 0, "Task queue worker limit is invalid | name=reports | maxWorkers=10001"},
    };
    const std::string file = (m_dir / "platform.ini").string();
    for (const Case& c : cases) {
        SCOPED_TRACE("workers=" + c.written);
        locator().clear();
        locator().add<Vorn::Log::ILog>(m_log);
        Vorn::Test::writeFile(file, "[taskQueues.queues.reports]\nworkers=" + c.written + "\n");
        VornPlatform::PlatformLog::Config logConfig;
        logConfig.consoleOutput = false;
        locator().add<VornPlatform::PlatformLog::PlatformLog>(
            std::make_shared<VornPlatform::PlatformLog::PlatformLog>(m_log, logConfig));
        auto threads = std::make_shared<Vorn::Async::Threads::Manager>(m_log, Vorn::Async::Threads::Options{});
        {
            // The step is created before the configuration loads. The loading and both starts
            // happen inside messageOf, which returns "no exception" when nothing is thrown.
            VornPlatform::BootStepTasksEngine step(m_locator, threads);
            const std::string refused = Vorn::Test::messageOf([&] {
                loadConfig(file);
                VornPlatform::BootStepEvents(m_locator).start();
                step.start();
            });
            if (c.workers != 0) {
                EXPECT_EQ(refused, "no exception");
                const auto queue = locator().get<Vorn::Tasks::Manager>()->queue("reports", false);
                ASSERT_NE(queue, nullptr);
                EXPECT_EQ(queue->maxWorkers(), c.workers);
            } else {
                EXPECT_EQ(refused.rfind(c.refusal, 0), 0u) << refused;
                EXPECT_NE(refused.find("file=" + file + " | line=2 | section=taskQueues.queues.reports | key=workers"),
                          std::string::npos)
                    << refused;
            }
        }
        locator().clear();
        // The thread manager is stopped in each case, after the locator has released the engine.
        threads->stop();
    }
}

} // namespace
