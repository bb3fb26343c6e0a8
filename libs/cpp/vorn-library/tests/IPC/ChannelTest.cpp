#include "support/TaskEngineParts.h"
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <support/CaptureLog.h>
#include <support/TestSupport.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <Vorn/Async/Threads/Manager.h>
#include <Vorn/Events/Manager.h>
#include <Vorn/Exception.h>
#include <Vorn/IPC/detail/Ring.h>
#include <Vorn/IPC/InputStream.h>
#include <Vorn/IPC/OutputStream.h>
#include <Vorn/Tasks/Manager.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace Vorn::IPC;
using Vorn::Test::messageOf;
using Vorn::Test::waitFor;
using namespace std::chrono_literals;

namespace {

std::string pattern(size_t size)
{
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>(i * 31 + i / 7);
    return text;
}

/// A running task engine, shared as the channel takes it.
struct Engine : Vorn::Test::TaskEngineParts<> {
    Engine()
    {
        engine->start();
        engine->addQueue("ipc", 1);
    }
    ~Engine()
    {
        engine->stop();
        pool->stop();
    }
};

} // namespace

TEST(IpcChannelTest, StreamsThroughTheRingAcrossProcesses)
{
    const std::string data = pattern(10000);
    std::promise<void> done;
    std::atomic<int64_t> handedOff{-1};
    // The creating side reads; the hand-off callback forks the writer and waits for it, as a
    // service call that returns when the peer is done would.
    InputStream input(
        [&](int64_t offset) {
            handedOff = offset;
            const pid_t child = ::fork();
            if (child == 0) {
                int rc = 0;
                try {
                    OutputStream output(offset);
                    output.write(data.data(), data.size());
                } catch (...) {
                    rc = 1;
                }
                ::_exit(rc);
            }
            int status = 0;
            ::waitpid(child, &status, 0);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
                throw std::runtime_error("writer failed");
        },
        nullptr, "", "");
    std::string received;
    char buffer[1000];
    for (;;) {
        const uint64_t n = input.read(buffer, sizeof(buffer));
        received.append(buffer, n);
        if (n < sizeof(buffer))
            break;
    }
    EXPECT_TRUE(received == data);
    EXPECT_EQ(input.read(buffer, 10), 0u);
    EXPECT_TRUE(input.eof());
    EXPECT_EQ(input.getPosition(), 10000);
    EXPECT_EQ(handedOff.load(), input.offset());
}

TEST(IpcChannelTest, BuffersAtMost4095Bytes)
{
    std::promise<int64_t> offset;
    InputStream input([&](int64_t o) { offset.set_value(o); }, nullptr, "", "");
    OutputStream output(offset.get_future().get());
    std::atomic<uint64_t> written{0};
    std::thread writer([&] {
        const std::string data = pattern(5000);
        for (char c : data) {
            output.write(&c, 1);
            ++written;
        }
    });
    // The writer stops at 4095 bytes until the reader takes something.
    EXPECT_TRUE(waitFor([&] { return written >= 4095; }));
    EXPECT_EQ(written.load(), 4095u);
    std::string received(5000, '\0');
    EXPECT_EQ(input.read(received.data(), 5000), 5000u);
    writer.join();
    EXPECT_TRUE(received == pattern(5000));
}

TEST(IpcChannelTest, CloseDeliversTheRestThenEnd)
{
    std::promise<int64_t> offset;
    InputStream input([&](int64_t o) { offset.set_value(o); }, nullptr, "", "");
    auto output = std::make_unique<OutputStream>(offset.get_future().get());
    output->write(pattern(30).data(), 30);
    std::thread closer([&] { output.reset(); }); // while the read waits for more, or before it
    char buffer[100];
    EXPECT_EQ(input.read(buffer, 100), 30u);
    closer.join();
    EXPECT_EQ(input.read(buffer, 100), 0u);
    EXPECT_TRUE(input.eof());
}

TEST(IpcChannelTest, DestroyingTheCreatorCancelsThePeer)
{
    std::promise<int64_t> offset;
    std::promise<void> release;
    auto releaseFuture = release.get_future().share();
    auto input = std::make_unique<InputStream>(
        [&](int64_t o) {
            offset.set_value(o);
            releaseFuture.wait();
        },
        nullptr, "", "");
    OutputStream output(offset.get_future().get());
    const std::string data = pattern(8000);
    std::promise<std::string> writeError;
    std::thread writer([&] { writeError.set_value(messageOf([&] { output.write(data.data(), data.size()); })); });
    std::thread destroyer([&] { input.reset(); }); // waits for the running callback
    auto error = writeError.get_future();
    EXPECT_EQ(error.get(), "SharedReadWriteBuffer::write canceled");
    release.set_value();
    destroyer.join();
    writer.join();
}

TEST(IpcChannelTest, FailingHandOffSurfacesInTheWaitingRead)
{
    InputStream input([](int64_t) { throw std::runtime_error("peer unreachable"); }, nullptr, "", "");
    char buffer[10];
    EXPECT_EQ(messageOf([&] { input.read(buffer, 10); }), "peer unreachable");
}

TEST(IpcChannelTest, QueuedHandOffTaskIsRemoved)
{
    Engine engine;
    std::promise<void> release;
    auto blocker = std::make_shared<Vorn::Tasks::Task>(
        "blocker",
        [f = release.get_future().share()](Vorn::Tasks::RunContext&) {
            f.wait();
            return true;
        },
        nullptr);
    engine.engine->addTask(blocker, "ipc");
    std::atomic<bool> ran{false};
    {
        InputStream input([&](int64_t) { ran = true; }, engine.engine, "handoff", "ipc");
    }
    release.set_value();
    std::atomic<bool> second{false};
    {
        InputStream input([&](int64_t) { second = true; }, engine.engine, "handoff", "ipc");
        EXPECT_TRUE(waitFor([&] { return second.load(); }));
    }
    EXPECT_FALSE(ran.load());
}

TEST(IpcChannelTest, RefusesBadOffsetsAndCorruptPositions)
{
    for (int64_t bad : {int64_t(-8), int64_t(0), int64_t(12), int64_t(1) << 40, int64_t(4096 * 1000)})
        EXPECT_NE(messageOf([&] { InputStream{bad}; }).find("Invalid channel offset"), std::string::npos) << bad;

    // A peer that scribbles over its position must not make the other side copy outside the ring.
    struct Probe : InputStream {
        using InputStream::InputStream;
        std::atomic<int32_t>* header() { return reinterpret_cast<std::atomic<int32_t>*>(&ring()); }
    };
    std::promise<int64_t> offset;
    Probe input([&](int64_t o) { offset.set_value(o); }, nullptr, "", "");
    OutputStream output(offset.get_future().get());
    output.write("abc", 3);
    input.header()[0] = 99999; // writePos
    char buffer[10];
    EXPECT_EQ(messageOf([&] { input.read(buffer, 10); }),
              "SharedReadWriteBuffer corrupted | readPos=0 | writePos=99999");
    input.header()[0] = 3;
    input.header()[1] = -5; // readPos
    EXPECT_NE(messageOf([&] { output.write("d", 1); }).find("SharedReadWriteBuffer corrupted"), std::string::npos);
    input.header()[1] = 0;
}

TEST(IpcChannelTest, NoticesADeadPeer)
{
    // The writer process ends without closing the channel, as a crashed one would.
    InputStream input(
        [](int64_t offset) {
            const pid_t child = ::fork();
            if (child == 0) {
                OutputStream output(offset);
                output.write("x", 1);
                ::_exit(0);
            }
            ::waitpid(child, nullptr, 0);
        },
        nullptr, "", "");
    char buffer[10];
    EXPECT_NE(messageOf([&] { input.read(buffer, 10); }).find("peer process has ended"), std::string::npos);
}

namespace {

using Clock = std::chrono::steady_clock;

/// What one process of the heap-sharing test saw.
struct LoopReport {
    long iterations = 0;
    long quietEnds = 0; // reads that ended as at a clean end, writes and attaches that went through
    bool hung = false;
};

/// Forks a process that runs `iteration` (true: it saw a fault) over and over for `duration`, then
/// writes its counts into a pipe and ends.
class LoopProcess {
public:
    LoopProcess(std::chrono::seconds duration, const std::function<bool()>& iteration)
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        m_pid = ::fork();
        if (m_pid == 0) {
            LoopReport report;
            const auto end = Clock::now() + duration;
            while (Clock::now() < end) {
                bool fault = true;
                try {
                    fault = iteration();
                } catch (const std::exception& e) {
                    std::cerr << e.what() << "\n";
                }
                ++report.iterations;
                report.quietEnds += fault ? 1 : 0;
            }
            const bool sent = ::write(fds[1], &report, sizeof(report)) == static_cast<ssize_t>(sizeof(report));
            ::_exit(sent ? 0 : 1);
        }
        ::close(fds[1]);
        m_pipe = fds[0];
    }
    ~LoopProcess()
    {
        if (!m_reaped) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        ::close(m_pipe);
    }

    /// The counts once the process has ended; a process still running at the deadline hung.
    LoopReport report(Clock::time_point deadline)
    {
        LoopReport report;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        waitFor([&] { return m_reaped = m_reaped || ::waitpid(m_pid, nullptr, WNOHANG) == m_pid; },
                std::max(left, std::chrono::milliseconds(0)), 20ms);
        if (!m_reaped || ::read(m_pipe, &report, sizeof(report)) != static_cast<ssize_t>(sizeof(report)))
            report.hung = true;
        return report;
    }

private:
    pid_t m_pid = -1;
    int m_pipe = -1;
    bool m_reaped = false;
};

/// Ends that outlive their peers: the creating reader goes first while its writer still writes,
/// and a peer attaches only after the creator has given up. Each must fail, never reach another
/// channel. True on a fault.
bool outlivePeers(const std::string& data)
{
    std::promise<int64_t> offset;
    auto input = std::make_unique<InputStream>([&](int64_t o) { offset.set_value(o); }, nullptr, "", "");
    {
        OutputStream output(offset.get_future().get());
        input.reset();
        if (messageOf([&] { output.write(data.data(), data.size()); }) != "SharedReadWriteBuffer::write canceled")
            return true;
    } // closes the channel after its reader has gone

    std::promise<int64_t> late;
    std::make_unique<InputStream>([&](int64_t o) { late.set_value(o); }, nullptr, "", "").reset();
    const int64_t gone = late.get_future().get();
    return messageOf([&] {
               OutputStream output(gone);
               output.write("x", 1);
           }) == "no exception";
}

/// Readers whose hand-off fails, several at once: each read must end with the hand-off's error.
/// True on a fault.
bool failHandOffs()
{
    std::vector<std::future<bool>> readers;
    for (int i = 0; i < 8; ++i)
        readers.push_back(std::async(std::launch::async, [] {
            InputStream input([](int64_t) { throw std::runtime_error("peer unreachable"); }, nullptr, "", "");
            char buffer[10];
            return messageOf([&] { input.read(buffer, sizeof(buffer)); }) != "peer unreachable";
        }));
    bool fault = false;
    for (auto& reader : readers)
        fault = reader.get() || fault;
    return fault;
}

} // namespace

TEST(IpcChannelTest, ChannelsOfOtherProcessesNeverEndEachOtherQuietly)
{
    // The processes of one user share the heap: a block one channel lets go is soon another's.
    // Two processes whose ends outlive their peers, two whose hand-offs fail, side by side.
    const auto duration = 10s;
    const std::string data = pattern(8000);
    std::vector<std::unique_ptr<LoopProcess>> outliving, failing;
    for (int i = 0; i < 2; ++i) {
        outliving.push_back(std::make_unique<LoopProcess>(duration, [&] { return outlivePeers(data); }));
        failing.push_back(std::make_unique<LoopProcess>(duration, [] { return failHandOffs(); }));
    }
    // Each iteration takes milliseconds; a process that waits for good is far past this.
    const auto deadline = Clock::now() + duration + 60s;
    auto check = [&](std::vector<std::unique_ptr<LoopProcess>>& processes, const char* what) {
        for (auto& process : processes) {
            const LoopReport report = process->report(deadline);
            EXPECT_FALSE(report.hung) << what;
            EXPECT_EQ(report.quietEnds, 0) << what << " | iterations=" << report.iterations;
            std::cout << what << ": iterations=" << report.iterations << " faults=" << report.quietEnds << "\n";
        }
    };
    check(outliving, "ends outliving their peers");
    check(failing, "readers whose hand-off fails");
}

TEST(IpcChannelTest, AnEndWhosePeerLetGoFailsAsCancelled)
{
    const std::string data = pattern(8000);

    // The reader attached and let go while the creating writer still writes: the writer fails
    // instead of waiting for space that never comes.
    std::promise<int64_t> offset;
    OutputStream output([&](int64_t o) { offset.set_value(o); }, nullptr, "", "");
    const int64_t handedOff = offset.get_future().get();
    std::make_unique<InputStream>(handedOff).reset();
    EXPECT_EQ(messageOf([&] { output.write(data.data(), data.size()); }), "SharedReadWriteBuffer::write canceled");
    EXPECT_EQ(messageOf([&] { InputStream again(handedOff); }),
              "SharedReadWriteBuffer already has both ends | offset=" + std::to_string(handedOff));

    // A peer that attaches only after the creator gave up: the offset joins nothing, not even a
    // channel that took the freed block since, and the end fails as on a cancelled channel.
    std::promise<int64_t> late;
    std::make_unique<InputStream>([&](int64_t o) { late.set_value(o); }, nullptr, "", "").reset();
    const int64_t gone = late.get_future().get();
    std::promise<int64_t> next;
    InputStream successor([&](int64_t o) { next.set_value(o); }, nullptr, "", "");
    EXPECT_NE(next.get_future().get(), gone); // the same block, perhaps, but never the same offset
    {
        OutputStream lateWriter(gone);
        EXPECT_EQ(messageOf([&] { lateWriter.write("x", 1); }), "SharedReadWriteBuffer::write canceled");
        InputStream lateReader(gone);
        char buffer[1];
        EXPECT_FALSE(lateReader.eof());
        EXPECT_EQ(messageOf([&] { lateReader.read(buffer, 1); }), "SharedReadWriteBuffer::read canceled");
    }
    EXPECT_FALSE(successor.eof()); // the late ends closed nothing of it
}

TEST(IpcChannelTest, TheLastEndToLetGoFreesTheRing)
{
    using namespace Vorn::IPC::detail;
    // A prefix in memory a forked child shares, as the heap's blocks are.
    void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    auto& prefix = *new (page) RingPrefix{};
    constexpr uint32_t generation = 77;
    constexpr bool creator = true, attacher = false;

    struct Case {
        const char* what;
        bool attach;
        bool creatorFirst;
    };
    for (const Case& c : {Case{"the creator alone", false, true}, Case{"the creator first", true, true},
                          Case{"the attacher first", true, false}}) {
        SCOPED_TRACE(c.what);
        startHolding(prefix, generation);
        if (c.attach) {
            ASSERT_EQ(join(prefix, generation), Join::Joined);
            EXPECT_EQ(join(prefix, generation), Join::Taken);
            EXPECT_FALSE(peerHasLetGo(prefix, creator));
            EXPECT_FALSE(letGo(prefix, c.creatorFirst ? creator : attacher)); // the other still holds
            EXPECT_TRUE(peerHasLetGo(prefix, c.creatorFirst ? attacher : creator));
        }
        EXPECT_TRUE(letGo(prefix, c.attach && c.creatorFirst ? attacher : creator));
        if (!c.attach) {
            EXPECT_EQ(join(prefix, generation), Join::Gone); // a late peer finds nothing to join
        }
    }

    startHolding(prefix, generation);
    EXPECT_EQ(join(prefix, generation + 1), Join::Gone); // an offset of an earlier ring in this block

    // A peer whose process ended without letting go never will: the end that stays frees the ring
    // (once the ended process is reaped), instead of leaving it to the heap for good.
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(join(prefix, generation) == Join::Joined ? 0 : 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(status, 0);
    EXPECT_TRUE(letGo(prefix, creator));
    ::munmap(page, 4096);
}

TEST(IpcChannelTest, CancelAndFailedHandOffRunSideBySideManyTimes)
{
    // Both cases over and over in processes of their own at the same time, each channel's ring
    // taken from the heap the others just freed.
    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(length, 0);
    const std::string program(self, static_cast<size_t>(length));
    struct Run {
        const char* test;
        const char* repeat;
    };
    std::vector<std::unique_ptr<Vorn::Test::ChildProcess>> children;
    for (int i = 0; i < 3; ++i)
        for (const Run& run : {Run{"IpcChannelTest.DestroyingTheCreatorCancelsThePeer", "400"},
                               Run{"IpcChannelTest.FailingHandOffSurfacesInTheWaitingRead", "60"}})
            children.push_back(std::make_unique<Vorn::Test::ChildProcess>(
                std::vector<std::string>{program, std::string("--gtest_filter=") + run.test,
                                         std::string("--gtest_repeat=") + run.repeat, "--gtest_brief=1"}));
    // A run takes seconds; one that waits for good is far past this.
    const auto deadline = Clock::now() + 240s;
    for (auto& child : children) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        const Vorn::Test::ChildResult result = child->wait(std::max(left, std::chrono::milliseconds(0)));
        EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    }
}
