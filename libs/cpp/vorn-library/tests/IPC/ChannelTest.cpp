#include "support/TaskEngineParts.h"
#include <gtest/gtest.h>
#include <support/CaptureLog.h>
#include <support/TestSupport.h>
#include <sys/wait.h>
#include <unistd.h>
#include <Vorn/Async/Threads/Manager.h>
#include <Vorn/Events/Manager.h>
#include <Vorn/Exception.h>
#include <Vorn/IPC/InputStream.h>
#include <Vorn/IPC/OutputStream.h>
#include <Vorn/Tasks/Manager.h>

#include <atomic>
#include <future>
#include <thread>

using namespace Vorn::IPC;
using Vorn::Test::messageOf;
using Vorn::Test::waitFor;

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
