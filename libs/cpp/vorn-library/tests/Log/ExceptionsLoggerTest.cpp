// The exception call-stack logger, started in child processes (it lasts as long as its process):
// throws land in the shared files once per stack, several processes share them, a rebuilt module
// moves the stacks to the next file, a lock left by a dead process is taken over, and the stored
// offsets name the code.
#include <Vorn/FileSystem/Path.h>
#include <Vorn/Log/Exceptions/Logger.h>
#include <Vorn/Log/Exceptions/MemoryMutex.h>
#include <Vorn/Log/Exceptions/RotatingLog.h>

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace Vorn::Log::Exceptions;
namespace fs = std::filesystem;

[[gnu::noinline]] void throwFromOneSite()
{
    throw std::runtime_error("recorded");
}

/// Runs `body` in a child process; its exit code (-1 when it died).
int inChild(const std::function<int()>& body)
{
    const pid_t child = ::fork();
    if (child == 0) {
        int code = 99;
        try {
            code = body();
        } catch (...) {
            code = 98;
        }
        ::_exit(code);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ExceptionsLoggerTest : public ::testing::Test {
protected:
    std::string folder() const { return (m_dir.path() / "exceptions").string(); }
    std::string exceptionsPath() const
    {
        return folder() + "/" + Vorn::FileSystem::Path::parseFilename(Vorn::FileSystem::Path::exePath()) +
               ".exceptions";
    }
    /// A child that starts the logger and throws `count` times from one place.
    int throwingChild(int count)
    {
        return inChild([&] {
            if (!Logger::start(folder())) {
                return 1;
            }
            for (int i = 0; i < count; ++i) {
                try {
                    throwFromOneSite();
                } catch (const std::runtime_error&) {
                }
            }
            return 0;
        });
    }
    Vorn::Test::TempDir m_dir;
};

TEST_F(ExceptionsLoggerTest, OneThrowSiteIsOneStackAndTheTreeGrowsOnce)
{
    const int code = inChild([&] {
        if (!Logger::start(folder()) || Logger::start(folder())) {
            return 1; // a second start changes nothing and says so
        }
        RotatingLog& log = *Logger::instance();
        // Both throws must come from the same instructions all the way up: a loop the optimizer
        // may not unroll or peel (its count unknown to it) and no branch on the round.
        std::vector<uint64_t> sizes;
        const volatile int rounds = 2;
#pragma GCC unroll 1
        for (int i = 0; i < rounds; ++i) {
            try {
                throwFromOneSite();
            } catch (const std::runtime_error&) {
            }
            sizes.push_back(log.tree().heap().nextFree());
        }
        return sizes.size() == 2 && sizes[1] == sizes[0] ? 0 : 2;
    });
    ASSERT_EQ(code, 0);
    RotatingLog log(exceptionsPath());
    const auto records = log.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_NE(records[0].stackId, 0u);
    EXPECT_EQ(records[0].stackId, records[1].stackId);
    EXPECT_EQ(records[0].fileIndex, records[1].fileIndex);
    EXPECT_EQ(records[0].code, Logger::cppExceptionCode);
    EXPECT_NE(records[0].threadId, 0u);
}

TEST_F(ExceptionsLoggerTest, StoredOffsetsNameTheThrowingFunction)
{
    ASSERT_EQ(throwingChild(1), 0);
    RotatingLog log(exceptionsPath());
    const auto records = log.records();
    ASSERT_EQ(records.size(), 1u);
    const auto frames = log.tree().stack(records[0].stackId);
    ASSERT_FALSE(frames.empty());
    // The innermost frame is the throwing function: its return address, one byte back, is inside it.
    const auto& innermost = frames.back();
    char offset[32];
    std::snprintf(offset, sizeof offset, "0x%x", innermost.offset - 1);
    const auto found = Vorn::Test::runChild({"/usr/bin/addr2line", "-f", "-C", "-e", innermost.module, offset});
    EXPECT_NE(found.out.find("throwFromOneSite"), std::string::npos) << found.out << found.err;
    EXPECT_EQ(innermost.module, fs::read_symlink("/proc/self/exe").string());
}

TEST_F(ExceptionsLoggerTest, TwoProcessesShareTheFiles)
{
    // Both from the same code, so that both throw along the same stack.
    std::vector<pid_t> writers;
    for (int i = 0; i < 2; ++i) {
        const pid_t writer = ::fork();
        if (writer == 0) {
            ::_exit(throwingChild(50));
        }
        writers.push_back(writer);
    }
    for (const pid_t writer : writers) {
        int status = 0;
        ::waitpid(writer, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    RotatingLog log(exceptionsPath());
    const auto records = log.records();
    ASSERT_EQ(records.size(), 100u);
    std::set<uint32_t> processes;
    std::set<uint32_t> stacks;
    for (const auto& record : records) {
        processes.insert(record.processId);
        stacks.insert(record.stackId);
    }
    EXPECT_EQ(processes.size(), 2u) << "the records of the two writers";
    EXPECT_EQ(stacks.size(), 1u) << "one throw site, one stack, in both processes";
    EXPECT_EQ(stacks.count(0), 0u);
}

TEST_F(ExceptionsLoggerTest, ARebuiltModuleMovesTheStacksToTheNextFile)
{
    ASSERT_EQ(throwingChild(1), 0);
    {
        // As if the program had been rebuilt: its stored build identity differs from the file's.
        CallStackTree tree(fs::path(exceptionsPath()).replace_extension(".000.callstacks").string());
        const uint64_t module = tree.heap().follow(72, 40);
        ASSERT_NE(module, 0u);
        tree.heap().at(module + 16, 16)[0] ^= 0xFF;
    }
    ASSERT_EQ(throwingChild(1), 0);
    RotatingLog log(exceptionsPath());
    EXPECT_EQ(log.currentIndex(), 1u);
    EXPECT_TRUE(fs::exists(log.callStackPath(1)));
    const auto records = log.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].fileIndex, 0u);
    EXPECT_EQ(records[1].fileIndex, 1u);
}

TEST_F(ExceptionsLoggerTest, ALockLeftByADeadProcessIsTakenOver)
{
    ASSERT_EQ(throwingChild(0), 0);
    const auto setHeapLock = [&](uint64_t owner) {
        std::fstream file(exceptionsPath(), std::ios::in | std::ios::out | std::ios::binary);
        file.write(reinterpret_cast<const char*>(&owner), 8);
    };
    // Taken a moment ago: the next start waits, then gives up.
    setHeapLock(MemoryMutex::fileTimeNow());
    EXPECT_EQ(throwingChild(0), 98);
    // Left 61 seconds ago by a process that died: taken over, and counted.
    setHeapLock(MemoryMutex::fileTimeNow() - 610000000ULL);
    EXPECT_EQ(throwingChild(1), 0);
    RotatingLog log(exceptionsPath());
    uint32_t staleTakeovers = 0;
    uint32_t giveUps = 0;
    std::memcpy(&giveUps, log.heap().base() + 8, 4);
    std::memcpy(&staleTakeovers, log.heap().base() + 12, 4);
    EXPECT_EQ(staleTakeovers, 1u);
    EXPECT_EQ(giveUps, 1u);
    EXPECT_EQ(log.records().size(), 1u);
}

TEST_F(ExceptionsLoggerTest, AnExceptionNobodyCatchesIsRecordedAtTheTop)
{
    EXPECT_EQ(inChild([&] {
                  Logger::start(folder());
                  std::terminate();
                  return 0;
              }),
              -1);
    RotatingLog log(exceptionsPath());
    const auto records = log.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].code, static_cast<uint32_t>(SIGABRT));
    EXPECT_NE(records[0].stackId, RotatingLog::noStack);
}

TEST_F(ExceptionsLoggerTest, AStackThatCannotBeStoredHasItsOwnMark)
{
    fs::create_directories(folder());
    RotatingLog log(exceptionsPath());
    log.add({CallStackTree::Frame{"/not/utf-8/\xFF", 16}}, 1, 2, 3); // a path the file cannot hold
    log.add({CallStackTree::Frame{"/bin/sh", 16}}, 1, 2, 3);
    const auto records = log.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].fileIndex, 0u);
    EXPECT_EQ(records[0].stackId, RotatingLog::noStack);
    EXPECT_NE(records[1].stackId, RotatingLog::noStack);
    EXPECT_EQ(log.tree().stack(records[1].stackId).size(), 1u);
}

TEST_F(ExceptionsLoggerTest, EveryNodeStartsOnItsAlignmentWhateverTheModuleNamesLength)
{
    // Module names of even and odd lengths: the UTF-16 texts stored before the nodes must not
    // shift the nodes, whose links are written as 32-bit atomics.
    fs::create_directories(folder());
    RotatingLog log(exceptionsPath());
    for (const char* module : {"/bin/cat", "/usr/bin/env", "/bin/sh", "/usr/bin/test"}) {
        const uint32_t stackId =
            log.tree().insert({CallStackTree::Frame{module, 16}, CallStackTree::Frame{module, 32}});
        EXPECT_EQ(stackId % 8, 0u) << module;
        const auto frames = log.tree().stack(stackId);
        ASSERT_EQ(frames.size(), 2u) << module;
        EXPECT_EQ(frames[1].module, module);
        EXPECT_EQ(frames[1].offset, 32u);
    }
}

} // namespace
