/*
 * Drives the named and anonymous pipe streams against real processes and threads, with each test's
 * pipes under a runtime folder of its own. A NamedPipeServerStream makes a uniquely named endpoint
 * below vorn/pipe in XDG_RUNTIME_DIR, checking that folder, and accepts a single client: a
 * NamedPipeClientStream in this process or the vorn_pipe_client fixture program started with the
 * same environment. Failures surface as Win32Exception codes, read through win32CodeOf, so the
 * tests compare the code each refusal gives. AnonymousPipeServerStream is tested on its own for
 * peeking, closing its ends and writing without a reader.
 */
#include <Vorn/Async/EventLoop/EventLoop.h>
#include <Vorn/Exception.h>
#include <Vorn/IO/AnonymousPipeServerStream.h>
#include <Vorn/IO/NamedPipeClientStream.h>
#include <Vorn/IO/NamedPipeServerStream.h>
#include <Vorn/Win32Exception.h>

#include "support/TestSupport.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace Vorn::IO;
namespace fs = std::filesystem;

/// Every pipe of a test lives below a runtime folder of its own.
class PipeStreamsTest : public ::testing::Test {
protected:
    // Points XDG_RUNTIME_DIR at the test's temporary folder, so every pipe path below is derived
    // from it.
    void SetUp() override
    {
        // SIGPIPE keeps its default action: a write that raised it would end the test program.
        std::signal(SIGPIPE, SIG_DFL);
        ::setenv("XDG_RUNTIME_DIR", m_runtime.path().c_str(), 1);
    }
    void TearDown() override { ::unsetenv("XDG_RUNTIME_DIR"); }

    // Children get the same runtime folder, so the client program resolves the same pipe folder as
    // the test.
    std::vector<std::string> childEnvironment() const { return {"XDG_RUNTIME_DIR=" + m_runtime.path().string()}; }

    Vorn::Test::TempDir m_runtime;
};

// Loops because a pipe read may return fewer bytes than asked; a read of 0 means the peer has
// gone, and the shorter text is returned.
std::string readExactly(IStream& stream, size_t size)
{
    std::string text(size, '\0');
    size_t done = 0;
    while (done < size) {
        const uint64_t n = stream.read(text.data() + done, size - done);
        if (n == 0) {
            break;
        }
        done += n;
    }
    text.resize(done);
    return text;
}

TEST_F(PipeStreamsTest, ServerAndClientProcessesExchangeData)
{
    // The given name becomes the start of the file name, followed by a dash and a part that keeps
    // it unique.
    auto server = std::make_unique<NamedPipeServerStream>("vorn-http-response-127.0.0.1-8080");
    const fs::path path = server->name();
    EXPECT_EQ(path.parent_path(), m_runtime.path() / "vorn" / "pipe");
    EXPECT_EQ(path.filename().string().rfind("vorn-http-response-127.0.0.1-8080-", 0), 0u);
    // The pipe folder is created with access for its owner only.
    EXPECT_EQ(fs::status(path.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

    // The child runs on another thread because runChild waits for it to end, while the server here
    // must read what it sends and answer.
    auto client = std::async(std::launch::async, [&] {
        return Vorn::Test::runChild(
            {Vorn::Test::fixtureProgram("vorn_pipe_client"), path.string(), "echo", "hello server"},
            childEnvironment());
    });
    EXPECT_EQ(readExactly(*server, 12), "hello server");
    const std::string answer = "HTTP/1.1 200 OK\r\n\r\nhello client";
    // This answer is what the child prints to its output, compared once it has ended.
    EXPECT_EQ(server->write(answer.data(), answer.size()), answer.size());
    server->flush();
    server.reset(); // the client's read returns 0 once the server has gone
    const auto result = client.get();
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_EQ(result.out, answer);
    // Destroying the server removes its path.
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(PipeStreamsTest, ServerReadsUntilTheClientCloses)
{
    NamedPipeServerStream server("request");
    // runChild returns once the client has sent its body and exited, so toString reads everything
    // up to the close.
    const auto result = Vorn::Test::runChild(
        {Vorn::Test::fixtureProgram("vorn_pipe_client"), server.name(), "send", "the whole body"}, childEnvironment());
    ASSERT_EQ(result.exitCode, 0) << result.out;
    EXPECT_EQ(server.toString(), "the whole body");
    char byte;
    // With the client gone, a read gives 0 rather than an error.
    EXPECT_EQ(server.read(&byte, 1), 0u);
    // The client has gone: a write fails and raises no SIGPIPE.
    const uint32_t code = Vorn::Test::win32CodeOf([&] {
        for (int i = 0; i < 100; ++i) {
            server.write("x", 1);
        }
    });
    // The exception ends the loop at the first failing write; either of two codes is accepted.
    EXPECT_TRUE(code == 109 || code == 233) << code;
}

TEST_F(PipeStreamsTest, OneClientPerPipe)
{
    NamedPipeServerStream server("single");
    NamedPipeClientStream first(server.name());
    server.write("hi", 2); // accepts the first client
    EXPECT_EQ(readExactly(first, 2), "hi");
    // A second client of a pipe already taken is refused with its own code.
    EXPECT_EQ(Vorn::Test::win32CodeOf([&] { NamedPipeClientStream second(server.name()); }), 231u);
}

TEST_F(PipeStreamsTest, NamesAreUniqueAndChecked)
{
    NamedPipeServerStream a("same");
    // The same name twice still gives two different paths.
    NamedPipeServerStream b("same");
    EXPECT_NE(a.name(), b.name());
    // A name too long for a socket path (an IPv6 address, a long runtime folder) still works.
    NamedPipeServerStream longName("vorn-http-request-" + std::string(120, 'f') + "-443");
    // The path is kept within 107 bytes, so it fits a Unix socket address with its terminating
    // NUL, and the file name still starts with the given name.
    EXPECT_LE(longName.name().size(), 107u);
    EXPECT_EQ(fs::path(longName.name()).filename().string().rfind("vorn-http-request-fff", 0), 0u);
    // Two long names cut to the same start still get different paths.
    NamedPipeServerStream sameStart("vorn-http-request-" + std::string(120, 'f') + "-443");
    EXPECT_NE(sameStart.name(), longName.name());

    // A name that would leave the pipe folder is refused.
    EXPECT_EQ(Vorn::Test::win32CodeOf([] { NamedPipeServerStream bad("../escape"); }), 87u);
    // Connecting to a missing pipe gives a code of its own, apart from a refused path.
    EXPECT_EQ(Vorn::Test::win32CodeOf(
                  [&] { NamedPipeClientStream missing((fs::path(a.name()).parent_path() / "missing").string()); }),
              2u);
    Vorn::Test::TempDir elsewhere;
    // A client refuses a path outside the pipe folder, and one that climbs out of it through ..
    // components, with the same code.
    EXPECT_EQ(Vorn::Test::win32CodeOf([&] { NamedPipeClientStream outside((elsewhere / "pipe").string()); }), 5u);
    EXPECT_EQ(Vorn::Test::win32CodeOf([&] { NamedPipeClientStream outside(a.name() + "/../../pipe/x"); }), 5u);
}

TEST_F(PipeStreamsTest, UnsafePipeFolderIsRefused)
{
    // A pipe folder that already exists with group access is refused rather than used.
    fs::create_directories(m_runtime / "vorn" / "pipe");
    fs::permissions(m_runtime / "vorn" / "pipe", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    EXPECT_EQ(Vorn::Test::win32CodeOf([] { NamedPipeServerStream server("x"); }), 5u);
    fs::remove(m_runtime / "vorn" / "pipe");
    Vorn::Test::TempDir other;
    // A pipe folder that is a symlink to another folder is refused with the same code.
    fs::create_directory_symlink(other.path(), m_runtime / "vorn" / "pipe");
    EXPECT_EQ(Vorn::Test::win32CodeOf([] { NamedPipeServerStream server("x"); }), 5u);
}

TEST_F(PipeStreamsTest, PipeFolderRemovedMeanwhileIsMadeAgain)
{
    // The folder is checked with the first pipe only; a pipe that cannot be made makes it again.
    {
        NamedPipeServerStream first("first");
    }
    fs::remove_all(m_runtime / "vorn");
    // The removed folder is made again with owner-only access, and the new pipe works end to end.
    NamedPipeServerStream again("again");
    EXPECT_EQ(fs::path(again.name()).parent_path(), m_runtime.path() / "vorn" / "pipe");
    EXPECT_EQ(fs::status(m_runtime / "vorn" / "pipe").permissions() & fs::perms::all, fs::perms::owner_all);
    NamedPipeClientStream client(again.name());
    again.write("ok", 2);
    EXPECT_EQ(readExactly(client, 2), "ok");
}

TEST_F(PipeStreamsTest, PeerUnderAnotherUserIsRefused)
{
    // Starting the client under another user needs root.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to start a client under another user";
    }
    NamedPipeServerStream server("guarded");
    auto stranger = std::async(std::launch::async, [&] {
        // The fixture's stranger mode connects from another user; it runs on its own thread since
        // the server's read below must meet it.
        return Vorn::Test::runChild({Vorn::Test::fixtureProgram("vorn_pipe_client"), server.name(), "stranger"},
                                    childEnvironment());
    });
    char buffer[16];
    // The server's read refuses that peer instead of returning its bytes.
    EXPECT_EQ(Vorn::Test::win32CodeOf([&] { server.read(buffer, sizeof buffer); }), 5u);
    const auto result = stranger.get();
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_TRUE(result.out == "read 0\n" || result.out == "read -1\n") << result.out; // nothing to read

    // The pipe still waits for its rightful client.
    NamedPipeClientStream client(server.name());
    // After the refusal the same server accepts a client of this user and data flows.
    client.write("ok", 2);
    EXPECT_EQ(readExactly(server, 2), "ok");
}

TEST_F(PipeStreamsTest, EventLoopWakesOnConnection)
{
    NamedPipeServerStream server("loop");
    Vorn::Async::EventLoop::EventLoop loop;
    std::atomic<bool> connected{false};
    // The future is taken before any client exists, so the callback can fire only for the client
    // made below.
    FutureIO future = server.waitForConnectionAsync();
    loop.on(
        future,
        [&] {
            connected = true;
            // Stopping the loop from its callback ends run() on the runner thread, which lets join
            // return.
            loop.stopAsync();
        },
        true);
    std::thread runner([&] { loop.run(); });
    // Before a client connects the callback has not run.
    EXPECT_FALSE(connected.load());
    NamedPipeClientStream client(server.name());
    EXPECT_TRUE(Vorn::Test::waitFor([&] { return connected.load(); }));
    runner.join();
    // The connection the loop reported carries data afterwards.
    client.write("after", 5);
    EXPECT_EQ(readExactly(server, 5), "after");
}

TEST_F(PipeStreamsTest, StreamOperationsPipesDoNotSupport)
{
    NamedPipeServerStream server("caps");
    NamedPipeClientStream client(server.name());
    AnonymousPipeServerStream anonymous;
    // Both named pipe ends report 3 and the anonymous pipe 11; none of the three supports eof,
    // readLine, getLength or seek.
    EXPECT_EQ(server.capabilities(), 3);
    EXPECT_EQ(client.capabilities(), 3);
    EXPECT_EQ(anonymous.capabilities(), 11);
    for (IStream* stream : std::initializer_list<IStream*>{&server, &client, &anonymous}) {
        EXPECT_THROW(stream->eof(), Vorn::NotSupportedException);
        EXPECT_THROW(stream->readLine(), Vorn::NotSupportedException);
        EXPECT_THROW(stream->getLength(), Vorn::NotSupportedException);
        EXPECT_THROW(stream->seek(0, SeekMode::BEGIN), Vorn::NotSupportedException);
    }
}

TEST_F(PipeStreamsTest, AnonymousPipe)
{
    AnonymousPipeServerStream pipe;
    // The pipe reports itself inheritable while its read handle carries FD_CLOEXEC.
    EXPECT_TRUE(pipe.inheritable());
    EXPECT_TRUE(::fcntl(pipe.readHandle(), F_GETFD) & FD_CLOEXEC);
    char buffer[16] = {};
    EXPECT_EQ(pipe.peek(buffer, sizeof buffer), 0u); // nothing waits: at once
    // With nothing written, peekSize is 0 as well.
    EXPECT_EQ(pipe.peekSize(), 0u);

    pipe.write("abcdef", 6);
    EXPECT_EQ(pipe.peekSize(), 6u);
    // peek copies without consuming: peekSize stays 6 and a later peek of 6 still starts at "abc".
    EXPECT_EQ(pipe.peek(buffer, 3), 3u);
    EXPECT_EQ(std::string(buffer, 3), "abc");
    EXPECT_EQ(pipe.peekSize(), 6u);
    EXPECT_EQ(pipe.peek(buffer, 6), 6u);
    EXPECT_EQ(std::string(buffer, 6), "abcdef");
    pipe.flush(); // returns once everything is read
    // The read consumes four bytes and the next write appends, so the rest reads "efg".
    EXPECT_EQ(pipe.read(buffer, 4), 4u);
    EXPECT_EQ(std::string(buffer, 4), "abcd");
    pipe.write("g", 1);
    EXPECT_EQ(readExactly(pipe, 3), "efg");

    pipe.closeWriteHandle();
    // Closing the write end a second time does not throw.
    pipe.closeWriteHandle();
    // With the write end closed, a read reports an error code instead of returning 0.
    EXPECT_EQ(Vorn::Test::win32CodeOf([&] { pipe.read(buffer, 1); }), 109u);

    AnonymousPipeServerStream noReader;
    // Writing with the read end closed fails with the same code; SetUp left SIGPIPE at its
    // default, so the process staying alive shows the stream avoids that signal.
    noReader.closeReadHandle();
    EXPECT_EQ(Vorn::Test::win32CodeOf([&] { noReader.write("x", 1); }), 109u); // and the process is still here
}

} // namespace
