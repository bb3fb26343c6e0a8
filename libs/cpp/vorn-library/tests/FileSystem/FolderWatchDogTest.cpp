#include <gtest/gtest.h>
#include <support/CaptureLog.h>
#include <support/ManualClock.h>
#include <support/TestSupport.h>
#include <Vorn/FileSystem/FolderWatchDog.h>
#include <Vorn/Log/ILog.h>
#include <Vorn/Win32Exception.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

using namespace Vorn::FileSystem;
using Vorn::Test::runChild;
using Vorn::Test::waitFor;
using Vorn::Test::writeFile;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct Offer {
    std::string name;
    int64_t size;
    bool existed;
};

/// A watcher with short periods running on its own thread, recording what it offers.
class Watcher {
public:
    using Answer = std::function<FileChangedCallbackResult(const std::string& name)>;

    explicit Watcher(bool deleteProcessed, Answer answer = {}, std::shared_ptr<Vorn::TimeSource> time = nullptr)
        : m_answer(std::move(answer)),
          m_watcher(
              false, 0x1 | 0x10, m_log,
              [this](const std::string& path, const std::string& name, const std::string&, int64_t size) {
                  {
                      std::lock_guard lock(m_mutex);
                      m_offers.push_back({name, size, fs::exists(path)});
                  }
                  return m_answer ? m_answer(name) : FileChangedCallbackResult::Processed;
              },
              [this](FileChangedCallbackResult result, std::string name) {
                  std::lock_guard lock(m_mutex);
                  m_processed[name].push_back(static_cast<int>(result));
              },
              deleteProcessed, FolderWatchDogPeriods{100ms, 200ms, 50ms, 400ms}, std::move(time))
    {
    }
    ~Watcher() { stop(); }

    void start()
    {
        m_thread = std::thread([this] { m_watcher.run(); });
    }
    void stop()
    {
        m_watcher.stop();
        if (m_thread.joinable())
            m_thread.join();
    }

    std::vector<Offer> offers(const std::string& name)
    {
        std::lock_guard lock(m_mutex);
        std::vector<Offer> result;
        for (const Offer& o : m_offers)
            if (o.name == name)
                result.push_back(o);
        return result;
    }
    std::vector<int> processed(const std::string& name)
    {
        std::lock_guard lock(m_mutex);
        return m_processed[name];
    }
    int countLogged(const std::string& text)
    {
        int count = 0;
        for (const auto& record : m_log->records())
            count += record.message.find(text) != std::string::npos;
        return count;
    }

    FolderWatchDog& watcher() { return m_watcher; }

private:
    std::shared_ptr<Vorn::Test::CaptureLog> m_log = std::make_shared<Vorn::Test::CaptureLog>();
    Answer m_answer;
    std::mutex m_mutex;
    std::vector<Offer> m_offers;
    std::map<std::string, std::vector<int>> m_processed;
    FolderWatchDog m_watcher;
    std::thread m_thread;
};

void shell(const std::string& command)
{
    const auto r = runChild({"/bin/sh", "-c", command});
    ASSERT_EQ(r.exitCode, 0) << command << "\n" << r.err;
}

} // namespace

TEST(FolderWatchDogTest, OffersFinishedFilesOfRealWriters)
{
    Vorn::Test::TempDir dir;
    writeFile(dir / "src.bin", std::string(100000, 'x'));
    fs::create_directory(dir / "drop");
    const std::string drop = (dir / "drop").string();
    Watcher w(false);
    w.watcher().addFolder(drop);
    w.watcher().addFolder(drop); // known: watched once
    w.start();
    ASSERT_TRUE(waitFor([&] { return w.countLogged("Watching folder") == 1; }));

    shell("dd if=/dev/zero of=" + drop + "/dd.bin bs=1024 count=64 2>/dev/null");
    shell("cp " + (dir / "src.bin").string() + " " + drop + "/copy.bin");
    shell("touch " + drop + "/empty.txt");
    fs::create_directory(dir / "drop" / "sub");
    writeFile(dir / "drop" / "sub" / "inner.txt", "inner");
    fs::create_symlink(dir / "src.bin", dir / "drop" / "link.bin");
    ASSERT_TRUE(waitFor([&] { return !w.offers("dd.bin").empty() && !w.offers("copy.bin").empty(); }));

    // A slow writer pauses longer than the stability period between its two parts: offered
    // once, whole.
    shell("{ printf abc; sleep 0.4; printf defg; } > " + drop + "/slow.txt");
    // Its result is recorded by the second callback, after the offer: waited for too.
    ASSERT_TRUE(waitFor([&] { return !w.offers("slow.txt").empty() && !w.processed("slow.txt").empty(); }));
    EXPECT_EQ(w.offers("slow.txt").size(), 1u);
    EXPECT_EQ(w.processed("slow.txt"), std::vector<int>{0});

    // The empty file is offered only once it has content.
    EXPECT_TRUE(w.offers("empty.txt").empty());
    shell("printf content >> " + drop + "/empty.txt");
    ASSERT_TRUE(waitFor([&] { return w.offers("empty.txt").size() == 1; }));

    // Every offer saw the whole file (a file left in place is offered again at later changes).
    struct Expected {
        const char* name;
        int64_t size;
    };
    for (const Expected& e : {Expected{"dd.bin", 65536}, {"copy.bin", 100000}, {"slow.txt", 7}, {"empty.txt", 7}})
        for (const Offer& o : w.offers(e.name))
            EXPECT_EQ(o.size, e.size) << e.name;
    EXPECT_TRUE(w.offers("inner.txt").empty());
    EXPECT_TRUE(w.offers("link.bin").empty());
    // Without deletion the files stay; the next change offers them again.
    EXPECT_TRUE(fs::exists(dir / "drop" / "dd.bin"));
    w.stop();
}

TEST(FolderWatchDogTest, RetriesThenDeletesOnlyAfterProcessing)
{
    Vorn::Test::TempDir dir;
    const std::string drop = dir.path().string();
    // Present before the folder is opened: offered without any change.
    writeFile(dir / "retry.txt", "retry me");
    writeFile(dir / "throws.txt", "keep me");
    writeFile(dir / "locked.txt", "locked");
    std::atomic<int> lockedCalls{0};
    Watcher w(true, [&](const std::string& name) {
        if (name == "throws.txt")
            throw std::runtime_error("callback failed");
        if (name == "locked.txt" && ++lockedCalls < 6)
            throw Vorn::Win32Exception(32, "in use");
        return name == "retry.txt" ? FileChangedCallbackResult::Retry : FileChangedCallbackResult::Processed;
    });
    w.watcher().addFolder(drop);
    w.start();
    ASSERT_TRUE(waitFor([&] { return w.processed("retry.txt").size() == 1; }));
    const auto offers = w.offers("retry.txt");
    ASSERT_EQ(offers.size(), 4u); // the first offer and three retries
    for (const Offer& o : offers)
        EXPECT_TRUE(o.existed); // never deleted while a retry is pending
    EXPECT_EQ(w.processed("retry.txt"), std::vector<int>{2});
    EXPECT_TRUE(waitFor([&] { return !fs::exists(dir / "retry.txt"); }));

    // A lock wait has no limit of retries.
    ASSERT_TRUE(waitFor([&] { return w.processed("locked.txt").size() == 1; }));
    EXPECT_EQ(lockedCalls.load(), 6);
    EXPECT_TRUE(waitFor([&] { return !fs::exists(dir / "locked.txt"); }));

    // A callback that throws keeps the file.
    EXPECT_FALSE(w.offers("throws.txt").empty());
    EXPECT_TRUE(waitFor([&] { return w.countLogged("callback failed") >= 1; }));
    EXPECT_TRUE(fs::exists(dir / "throws.txt"));
    EXPECT_TRUE(w.processed("throws.txt").empty());
}

size_t openInotifyInstances()
{
    size_t count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        count += fs::read_symlink(entry.path(), ec).string() == "anon_inode:inotify";
    }
    return count;
}

TEST(FolderWatchDogTest, WatchesManyFoldersWithOneInotifyInstance)
{
    // More folders than the usual per-user limit of inotify instances (128).
    constexpr int Folders = 200;
    Vorn::Test::TempDir dir;
    const size_t before = openInotifyInstances();
    Watcher w(false);
    for (int i = 0; i < Folders; ++i) {
        fs::create_directory(dir / std::to_string(i));
        w.watcher().addFolder((dir / std::to_string(i)).string());
    }
    writeFile(dir / "0" / "present.txt", "there before the start");
    w.start();
    ASSERT_TRUE(waitFor([&] { return w.countLogged("Watching folder") == Folders; }))
        << w.countLogged("Watching folder") << " folders watched";
    EXPECT_EQ(w.countLogged("Creating a watchdog for a folder failed"), 0);
    EXPECT_EQ(openInotifyInstances(), before + 1);
    // Each folder's changes reach its own scan.
    for (const int i : {0, 99, Folders - 1})
        writeFile(dir / std::to_string(i) / ("new" + std::to_string(i) + ".txt"), "data");
    ASSERT_TRUE(waitFor([&] {
        return w.offers("present.txt").size() == 1 && !w.offers("new0.txt").empty() && !w.offers("new99.txt").empty() &&
               !w.offers("new" + std::to_string(Folders - 1) + ".txt").empty();
    }));
    // A folder removed from the table no longer offers anything; the others go on.
    w.watcher().removeFolder((dir / "5").string());
    writeFile(dir / "5" / "ignored.txt", "data");
    writeFile(dir / "6" / "seen.txt", "data");
    ASSERT_TRUE(waitFor([&] { return !w.offers("seen.txt").empty(); }));
    EXPECT_TRUE(w.offers("ignored.txt").empty());
    w.stop();
    EXPECT_EQ(openInotifyInstances(), before);
}

TEST(FolderWatchDogTest, ReopensAMissingFolderWithBackOff)
{
    Vorn::Test::TempDir dir;
    const std::string drop = (dir / "later").string();
    // The periods pass on the test's clock, moved from one wait of the watcher to the next.
    auto clock = std::make_shared<Vorn::Test::ManualClock>();
    const auto passTimeUntil = [&](const std::function<bool()>& done) { return clock->advanceUntil(done); };
    Watcher w(false, {}, clock);
    w.watcher().addFolder(drop);
    w.start();
    // 50, 100, 200 ms ... between the attempts.
    ASSERT_TRUE(passTimeUntil([&] { return w.countLogged("Creating a watchdog for a folder failed") >= 3; }));
    fs::create_directory(drop);
    ASSERT_TRUE(passTimeUntil([&] { return w.countLogged("Watching folder: " + drop) == 1; }));
    writeFile(dir / "later" / "f.txt", "data");
    ASSERT_TRUE(passTimeUntil([&] { return w.offers("f.txt").size() == 1; }));

    // Removed and recreated: watched again.
    fs::remove_all(drop);
    ASSERT_TRUE(passTimeUntil([&] { return w.countLogged("Refreshing a watch dog failed") >= 1; }));
    fs::create_directory(drop);
    ASSERT_TRUE(passTimeUntil([&] { return w.countLogged("Watching folder: " + drop) == 2; }));
    writeFile(dir / "later" / "g.txt", "data");
    ASSERT_TRUE(passTimeUntil([&] { return w.offers("g.txt").size() == 1; }));
}

TEST(FolderWatchDogTest, ReopenDelayDoublesUpToItsCap)
{
    // The times of the failed opens of a missing folder: 50, 100, 200, 400, 400 ms apart
    // (the delay doubles only while it is below 400 ms), on the test's clock.
    struct TimedLog : Vorn::Log::ILog {
        explicit TimedLog(std::shared_ptr<Vorn::TimeSource> time) : time(std::move(time)) {}
        std::shared_ptr<Vorn::TimeSource> time;
        std::mutex mutex;
        std::vector<std::chrono::steady_clock::time_point> failures;
        void log(Vorn::Log::Level, const std::string& message, const std::string&, Vorn::Log::DataType, const char*,
                 int) override
        {
            if (message.find("Creating a watchdog for a folder failed") != std::string::npos) {
                std::lock_guard lock(mutex);
                failures.push_back(time->steadyTime());
            }
        }
        size_t count()
        {
            std::lock_guard lock(mutex);
            return failures.size();
        }
    };
    auto clock = std::make_shared<Vorn::Test::ManualClock>();
    auto log = std::make_shared<TimedLog>(clock);
    Vorn::Test::TempDir dir;
    FolderWatchDog watcher(
        false, 1, log,
        [](const std::string&, const std::string&, const std::string&, int64_t) {
            return FileChangedCallbackResult::Processed;
        },
        nullptr, false, FolderWatchDogPeriods{100ms, 200ms, 50ms, 400ms}, clock);
    watcher.addFolder((dir / "missing").string());
    std::thread runner([&] { watcher.run(); });
    // Each wait for the next attempt ends when the clock is moved to its end.
    const bool failedOften = clock->advanceUntil([&] { return log->count() >= 7; });
    watcher.stop();
    runner.join();
    ASSERT_TRUE(failedOften);
    const std::vector<int> planned = {50, 100, 200, 400, 400};
    for (size_t i = 0; i < planned.size(); ++i) {
        const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(log->failures[i + 1] - log->failures[i]);
        EXPECT_EQ(gap.count(), planned[i]) << i;
    }
    // The cap holds: without it the next two gaps would be 800 and 1600 ms.
    EXPECT_LT(log->failures[6] - log->failures[4], 1600ms);
}

TEST(FolderWatchDogTest, RunStates)
{
    Vorn::Test::TempDir dir;
    Watcher w(true);
    w.watcher().stop(); // not running: returns at once
    w.watcher().addFolder(dir.path().string());
    w.watcher().removeFolder("not-watched");
    w.start();
    ASSERT_TRUE(waitFor([&] { return w.countLogged("Watching folder") == 1; }));
    EXPECT_THROW(w.watcher().run(), Vorn::InvalidOperationException);
    w.stop();

    // A new run opens the folders of the table again.
    writeFile(dir / "after.txt", "x");
    w.start();
    ASSERT_TRUE(waitFor([&] { return w.offers("after.txt").size() == 1; }));
    w.watcher().removeFolder(dir.path().string());
    w.stop();
}
