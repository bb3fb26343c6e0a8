/*
 * Checks the crash handling of UnhandledException and the crash-dump settings of LocalDumps. Each
 * crash runs inside EXPECT_EXIT in a forked child, which registers callbacks, provokes a null
 * store, a stack overflow or an uncaught exception, and prints through say() so the parent can
 * match the exact stderr and the killing signal. Other tests check that threads started through
 * the library's helpers get an alternate signal stack of at least 64 KiB, and that a foreign one
 * too small is given back at thread end. LocalDumpsTest redirects registry writes into a temporary
 * folder through VORN_REGISTRY_ROOT, then reads back the settings and the cores kept.
 */
#include <Vorn/Async/ActiveObjectHelper.h>
#include <Vorn/Async/Threads/Manager.h>
#include <Vorn/Data/RegKey.h>
#include <Vorn/Log/LogNull.h>
#include <Vorn/System/LibraryThread.h>
#include <Vorn/System/LocalDumps.h>
#include <Vorn/System/Spawner.h>
#include <Vorn/System/UnhandledException.h>

#include "support/TestSupport.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <stdexcept>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Vorn::System::CrashContext;
using Vorn::System::LocalDumps;
using Vorn::System::UnhandledException;
namespace fs = std::filesystem;

// Callbacks may only use async-signal-safe calls: they write to stderr with write(2).
void say(const char* text)
{
    (void)!::write(STDERR_FILENO, text, std::strlen(text));
}

// A volatile null pointer to a volatile int, so the compiler can neither drop nor move the store
// in segfault.
volatile int* volatile g_nowhere = nullptr;

// The fault is the point: the undefined-behaviour checker must let the store reach the processor.
[[noreturn]] __attribute__((no_sanitize("undefined"))) void segfault()
{
    *g_nowhere = 1;
    // Reached only if the store does not fault; it also keeps the [[noreturn]] promise.
    std::abort();
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winfinite-recursion"
int recurse(int depth)
{
    // Each call takes a 1 KiB volatile frame, and the addition after the call keeps it from
    // becoming a loop, so the stack grows until it overflows.
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    return recurse(depth + 1) + frame[0];
}
#pragma GCC diagnostic pop

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wterminate"
void throwThroughNoexcept() noexcept
{
    // An exception leaving a noexcept function makes the runtime call std::terminate, the path the
    // uncaught-exception test expects to end in SIGABRT.
    throw std::runtime_error("nobody catches this");
}
#pragma GCC diagnostic pop

// Plays a handler installed by other code; it only prints.
void foreignHandler(int)
{
    say("foreign\n");
}

class UnhandledExceptionTest : public ::testing::Test {
protected:
    // The child is a fork of this process, so it sees the folders the test made.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
};

// The expected stderr fixes the order: callbacks in registration order, then the handler that was
// there before, and the child must still end by SIGSEGV.
TEST_F(UnhandledExceptionTest, SegfaultRunsCallbacksThenChainedHandlerAndDiesBySignal)
{
    EXPECT_EXIT(
        {
            std::signal(SIGSEGV, foreignHandler); // installed before ours: becomes the chained handler
            UnhandledException::addCallback([](const CrashContext& crash) {
                // The null store gives si_addr 0, and the report must carry the machine context
                // and the faulting thread's id.
                say(crash.signo == SIGSEGV && crash.info != nullptr && crash.info->si_addr == nullptr &&
                            crash.context != nullptr && crash.tid == ::gettid()
                        ? "first\n"
                        : "first with a wrong context\n");
            });
            EXPECT_FALSE(UnhandledException::addCallback([](const CrashContext&) { say("second\n"); }));
            segfault();
        },
        ::testing::KilledBySignal(SIGSEGV), "^first\nsecond\nforeign\n$");
}

TEST_F(UnhandledExceptionTest, StackOverflowIsReportedOnTheAlternateStack)
{
    // The main stack is used up here, so the callback can only run if the handler runs on another
    // stack.
    EXPECT_EXIT(
        {
            UnhandledException::addCallback(
                [](const CrashContext& crash) { say(crash.signo == SIGSEGV ? "overflow\n" : "wrong signal\n"); });
            recurse(0);
        },
        ::testing::KilledBySignal(SIGSEGV), "^overflow\n$");
}

TEST_F(UnhandledExceptionTest, StackOverflowOnAPoolThreadIsReported)
{
    // The main thread waits in pause, so the child can only end through the pool thread's crash.
    EXPECT_EXIT(
        {
            UnhandledException::addCallback([](const CrashContext& crash) {
                // A tid different from the process id means the fault was reported for the pool
                // thread, not the main one.
                say(crash.signo == SIGSEGV && crash.tid != ::getpid() ? "overflow on the pool\n" : "wrong context\n");
            });
            Vorn::Async::Threads::Manager pool(std::make_shared<Vorn::Log::LogNull>(), {});
            pool.start([] { recurse(0); }, "overflow");
            ::pause();
        },
        ::testing::KilledBySignal(SIGSEGV), "^overflow on the pool\n$");
}

TEST_F(UnhandledExceptionTest, EveryLibraryThreadHasAnAlternateStack)
{
    // True when the calling thread has an enabled alternate stack of at least 64 KiB.
    const auto hasStack = [] {
        stack_t current{};
        return ::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0 &&
               current.ss_size >= 64 * 1024;
    };
    auto log = std::make_shared<Vorn::Log::LogNull>();
    Vorn::Async::ActiveObjectHelper loop(log, Vorn::Platform::Caller::unknown());
    // Each thread kind is probed from inside: the active object's loop, the spawner, a pool thread
    // and a thread from LibraryThread::start.
    EXPECT_TRUE(loop.async(hasStack).get()) << "active object";
    EXPECT_TRUE(Vorn::System::Spawner::instance().call(hasStack)) << "spawner";
    Vorn::Async::Threads::Manager pool(log, {});
    std::promise<bool> onPool;
    pool.start([&] { onPool.set_value(hasStack()); }, "probe");
    EXPECT_TRUE(onPool.get_future().get()) << "pool";
    // Stopped here because onPool, declared after pool, is destroyed first at scope end.
    pool.stop();
    bool started = false;
    Vorn::System::LibraryThread::start(Vorn::Platform::Caller::unknown(), "vorn-probe", [&] {
        // started is written on the new thread and read only after join.
        started = hasStack();
    }).join();
    EXPECT_TRUE(started) << "any thread started through the helper";
}

TEST_F(UnhandledExceptionTest, AForeignAlternateStackTooSmallIsReplacedAndBackAtTheEnd)
{
    // A runtime (a sanitizer, a language's) may have given the thread a small alternate stack: the
    // crash handler's stack walk needs more, and the foreign one is its owner's again afterwards.
    std::vector<char> small(16 * 1024);
    // Receives the alternate stack that was in place when the thread's last thread-local went
    // away.
    stack_t after{};
    size_t replaced = 0;
    std::thread([&] {
        // Thread-locals go in the reverse order of their making: this one, made first, reads
        // what is left once the library's stack of this thread is gone.
        struct Probe {
            stack_t* out;
            ~Probe()
            {
                // Read it, then take it away: a runtime that gave the thread a stack of its own
                // (AddressSanitizer) frees what it finds there at the very end.
                stack_t off{};
                off.ss_flags = SS_DISABLE;
                ::sigaltstack(&off, out);
            }
        };
        // Made before any per-thread state of the library, so it is destroyed after it.
        thread_local Probe probe{&after};
        stack_t foreign{};
        foreign.ss_sp = small.data();
        foreign.ss_size = small.size();
        // A 16 KiB foreign stack, below the 64 KiB the checks ask for.
        ASSERT_EQ(::sigaltstack(&foreign, nullptr), 0);
        UnhandledException::installAlternateStack();
        stack_t current{};
        ::sigaltstack(nullptr, &current);
        // Size of the stack now in place, or 0 if the alternate stack is disabled.
        replaced = (current.ss_flags & SS_DISABLE) == 0 ? current.ss_size : 0;
    }).join();
    EXPECT_GE(replaced, 64u * 1024) << "a foreign stack too small is replaced";
    // The library's stack was taken off at thread end and the foreign one put back, enabled.
    EXPECT_EQ(after.ss_sp, small.data()) << "the foreign stack is back when the thread ends";
    EXPECT_EQ(after.ss_flags & SS_DISABLE, 0);
}

TEST_F(UnhandledExceptionTest, UncaughtExceptionRunsCallbacksOnce)
{
    // The exception's text must appear after the callback's line, and the child must end by
    // SIGABRT.
    EXPECT_EXIT(
        {
            UnhandledException::addCallback([](const CrashContext& crash) {
                // The terminate path reports SIGABRT with no siginfo.
                say(crash.signo == SIGABRT && crash.info == nullptr ? "terminate\n" : "wrong context\n");
            });
            throwThroughNoexcept();
        },
        ::testing::KilledBySignal(SIGABRT), "^terminate\n.*nobody catches this");
}

TEST_F(UnhandledExceptionTest, FaultInsideACallbackDoesNotLoop)
{
    // The first callback faults itself: the handler must not start over, the second callback never
    // runs, and the child still dies by SIGSEGV.
    EXPECT_EXIT(
        {
            UnhandledException::addCallback([](const CrashContext&) {
                say("first\n");
                segfault();
            });
            UnhandledException::addCallback([](const CrashContext&) { say("second\n"); });
            segfault();
        },
        ::testing::KilledBySignal(SIGSEGV), "^first\n$");
}

class LocalDumpsTest : public UnhandledExceptionTest {
protected:
    // Registry writes go under the fixture's temporary folder, for this test and for its forked
    // children.
    void SetUp() override
    {
        UnhandledExceptionTest::SetUp();
        ::setenv("VORN_REGISTRY_ROOT", (m_registry.path() / "registry").c_str(), 1);
    }
    void TearDown() override { ::unsetenv("VORN_REGISTRY_ROOT"); }

    Vorn::Test::TempDir m_registry;
};

TEST_F(LocalDumpsTest, EnableWritesOneKeyAndDisableRemovesIt)
{
    LocalDumps dumps;
    EXPECT_NO_THROW(dumps.disable()); // never written: no error
    EXPECT_EQ(LocalDumps::read(), std::nullopt);
    // A second enable must not add another key; the single subkey is checked below.
    dumps.enable();
    dumps.enable();
    const auto settings = LocalDumps::read();
    ASSERT_TRUE(settings.has_value());
    // Defaults after enable: DumpCount 10, DumpType 1, folder the executable's own.
    EXPECT_EQ(settings->count, 10);
    EXPECT_EQ(settings->type, 1);
    EXPECT_TRUE(fs::equivalent(settings->folder, fs::read_symlink("/proc/self/exe").parent_path()));

    Vorn::Data::RegKey key;
    key.open(Vorn::Data::Hive::LocalMachine, "SOFTWARE\\Microsoft\\Windows\\Windows Error Reporting\\LocalDumps", true);
    // One subkey, named after the executable's file name.
    EXPECT_EQ(key.subKeyCount(), 1);
    std::string name;
    ASSERT_TRUE(key.subKeyName(0, name));
    EXPECT_EQ(name, fs::read_symlink("/proc/self/exe").filename().string());

    dumps.disable();
    EXPECT_EQ(LocalDumps::read(), std::nullopt);
}

TEST_F(LocalDumpsTest, CrashHandlerHonoursTheSettings)
{
    Vorn::Test::TempDir dumps;
    {
        // Settings are written under this executable's name, and the key's scope closes before the
        // crash.
        Vorn::Data::RegKey key;
        key.create(Vorn::Data::Hive::LocalMachine,
                   "SOFTWARE\\Microsoft\\Windows\\Windows Error Reporting\\LocalDumps\\" +
                       fs::read_symlink("/proc/self/exe").filename().string());
        key.set("DumpCount", 3);
        key.set("DumpFolder", dumps.path().string());
        key.set("DumpType", 1);
    }
    // Four old cores, oldest first: the handler keeps the newest two, so the next crash makes three.
    for (int i = 0; i < 4; ++i) {
        const fs::path core = dumps / ("core." + std::to_string(100 + i));
        Vorn::Test::writeFile(core, "old");
        // core.100 is dated 10 hours back and core.103 7 hours back, so higher numbers are newer.
        fs::last_write_time(core, fs::file_time_type::clock::now() - std::chrono::hours(10 - i));
    }
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_CORE, &limit), 0);
    // With a hard limit of 0 the soft limit could never be raised, so the check is skipped.
    if (limit.rlim_max == 0) {
        GTEST_SKIP() << "core dumps are not allowed here (hard RLIMIT_CORE is 0)";
    }
    // The child drops the soft core limit to 0 while keeping the hard one; addCallback must raise
    // it back to the hard limit.
    EXPECT_EXIT(
        {
            rlimit none{};
            none.rlim_max = limit.rlim_max;
            ::setrlimit(RLIMIT_CORE, &none);
            UnhandledException::addCallback([](const CrashContext&) {});
            rlimit now{};
            ::getrlimit(RLIMIT_CORE, &now);
            say(now.rlim_cur == now.rlim_max ? "raised\n" : "not raised\n");
            segfault();
        },
        ::testing::KilledBySignal(SIGSEGV), "^raised\n$");

    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dumps.path())) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    // The two newest old cores stay and the two oldest are removed.
    EXPECT_TRUE(fs::exists(dumps / "core.102") && fs::exists(dumps / "core.103")) << ::testing::PrintToString(names);
    EXPECT_FALSE(fs::exists(dumps / "core.100") || fs::exists(dumps / "core.101"));

    // Where the kernel writes plain "core..." files into the working folder, the new core lands
    // in the dump folder because the handler changes there before it dies.
    std::ifstream patternFile("/proc/sys/kernel/core_pattern");
    std::string pattern;
    std::getline(patternFile, pattern);
    // An empty, piped or path-bearing pattern does not put a core in the working folder, so the
    // new core cannot be counted there.
    if (pattern.empty() || pattern[0] == '|' || pattern.find('/') != std::string::npos) {
        GTEST_SKIP() << "core_pattern \"" << pattern << "\" does not write into the working folder";
    }
    // core.102, core.103 and the new core.
    EXPECT_EQ(names.size(), 3u) << ::testing::PrintToString(names);
}

} // namespace
