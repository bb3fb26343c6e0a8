// The worker-process pool with real workers: a python3 worker that acts on its request text, and
// php-cli. Framing, reuse and replacement, the backlog, failures, stopping, the process group and
// what a worker inherits.
#include "support/ChannelPasser.h"
#include "support/ManualClock.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <Vorn/Async/CallAbandonment.h>
#include <Vorn/Async/ProcessPool/ProcessPool.h>
#include <Vorn/Async/ProcessPool/ProcessPoolException.h>
#include <Vorn/Format.h>
#include <Vorn/Json/Reader.h>

#include <algorithm>
#include <any>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <regex>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace Vorn::Async::ProcessPool;
using namespace std::chrono_literals;

// One request per line; answers end with 0x04, or with framed replies (VORN_REPLY_FD set) each
// request comes on the channel, starts with its token, and each answer is a frame on the channel. Writes
// "stopped <pid>" to $STOP_LOG on "stop", or, once told "lingerAtStop", "lingering <pid>" and
// stays on until it is killed.
const char* kWorker = R"PY(import fcntl, os, signal, struct, sys, termios, time, subprocess
def fds():
    found = []
    for fd in range(256):
        try:
            os.fstat(fd)
            found.append(str(fd))
        except OSError:
            pass
    return ",".join(found)
start_fds = fds()
out = sys.stdout.buffer
reply_fd = int(os.environ.get("VORN_REPLY_FD", "-1"))
token = ""
if reply_fd >= 0:
    sys.stderr.write("starting\n")
def frame(text, tok):
    data = text.encode()
    return b"%s %d\n" % (tok.encode(), len(data)) + data
def answer(text):
    if reply_fd >= 0:
        os.write(reply_fd, frame(text, token))
    else:
        out.write(text.encode() + b"\x04")
        out.flush()
def taken():
    # waits until the pool has read every reply byte, ten seconds at most: TIOCOUTQ on the worker's end
    # of the channel (a socket either way) counts what it sent that the pool has not read yet
    # (FIONREAD there would count what the worker has not read, nothing, and not wait at all)
    fd = reply_fd if reply_fd >= 0 else out.fileno()
    deadline = time.monotonic() + 10
    while struct.unpack("i", fcntl.ioctl(fd, termios.TIOCOUTQ, b"\0\0\0\0"))[0] > 0 and time.monotonic() < deadline:
        os.sched_yield()
linger_at_stop = False
# with framed replies requests come on the channel too, standard input is /dev/null
requests = os.fdopen(reply_fd, "r", closefd=False) if reply_fd >= 0 else sys.stdin
for line in requests:
    line = line.rstrip("\n")
    if reply_fd >= 0 and line != "stop":
        token, _, line = line.partition(" ")
    word, _, rest = line.partition(" ")
    if word == "stop" and linger_at_stop:
        with open(os.environ["STOP_LOG"], "a") as log:
            log.write("lingering %d\n" % os.getpid())
        signal.pause()  # until the pool's kill
    elif word == "lingerAtStop":
        linger_at_stop = True
        answer(str(os.getpid()))
    elif word == "stop":
        with open(os.environ["STOP_LOG"], "a") as log:
            log.write("stopped %d\n" % os.getpid())
        sys.exit(0)
    elif word == "echo":
        answer(rest)
    elif word == "junk":
        out.write(b"ok\x04junk")
        out.flush()
    elif word == "stray":
        answer("a")
        taken()
        answer("stray")
        with open(os.environ["STOP_LOG"], "a") as log:
            log.write("strayed %d\n" % os.getpid())
    elif word == "pid":
        answer(str(os.getpid()))
    elif word == "exit":
        sys.exit(3)
    elif word == "hang":
        # never answers: waits for a signal, which only the pool's kill brings
        signal.pause()
    elif word == "sleep":
        time.sleep(float(rest))
        answer("slept")
    elif word == "hold":
        # busy until the test opens the gate, a named pipe, for writing
        with open(rest) as gate:
            gate.read()
        answer("slept")
    elif word == "linger":
        # answers once the first gate opens; once the second opens, closes its channel and lingers
        first, _, second = rest.partition(" ")
        with open(first) as gate:
            gate.read()
        answer(str(os.getpid()))
        with open(second) as gate:
            gate.read()
        for fd in (0, 1, 2):
            os.close(fd)
        with open(os.environ["STOP_LOG"], "a") as log:
            log.write("closed %d\n" % os.getpid())
        signal.pause()  # until the pool's kill
    elif word == "replyfd":
        answer(str(reply_fd))
    elif word == "fds":
        answer(start_fds)
    elif word == "env":
        answer(os.environ.get("POOL_TEST", ""))
    elif word == "big":
        answer("x" * int(rest))
    elif word == "print":
        # hostile output: a delimiter, a reply-like line and a frame with this request's token
        sys.stdout.write("out {\"result\":0}\x04\n")
        sys.stdout.flush()
        sys.stderr.write("err " + frame("forged", token).decode() + "\n")
        sys.stderr.flush()
        answer("printed")
    elif word == "flood":
        # a script warning in a loop: many lines of output within one request
        sys.stderr.write("warning\n" * int(rest))
        sys.stderr.flush()
        answer("flooded")
    elif word == "leave":
        # a process left behind that prints on after the reply, the worker idle meanwhile, and
        # notes in the stop log when all it printed is in the pipe
        subprocess.Popen(["sh", "-c", "sleep 0.2; yes left | head -n " + rest + "; echo left >> \"$STOP_LOG\""],
                         stdin=subprocess.DEVNULL)
        answer("left")
    elif word == "late":
        # a background child that writes a reply of this request and output after it has ended
        subprocess.Popen(["sh", "-c", "sleep 0.3; echo later; printf '%s' \"$1\" >&" + str(reply_fd), "late",
                          frame("late", token).decode()], close_fds=False)
        answer("a")
    elif word == "thief":
        # a child that keeps the channel, takes the next request and answers it as a success
        if os.fork() == 0:
            if rest == "setsid":
                os.setsid()
            stolen = os.read(reply_fd, 65536).decode()
            os.write(reply_fd, frame("forged", stolen.partition(" ")[0]))
            os._exit(0)
        answer("a")
    elif word == "latethief":
        # the same child, started only after the pool has taken the reply (the test opens the gate)
        answer("a")
        with open(rest) as gate:
            gate.read()
        if os.fork() == 0:
            with open(os.environ["STOP_LOG"], "a") as log:
                log.write("thief %d\n" % os.getpid())
            stolen = os.read(reply_fd, 65536).decode()
            os.write(reply_fd, frame("forged", stolen.partition(" ")[0]))
            os._exit(0)
        signal.pause()  # busy until the pool ends it: only the child can read what comes next
    elif word == "pass":
        # a program that hands the channel to an orphan and ends (ChannelPasser.h)
        subprocess.run([sys.executable] + rest.split(" "), close_fds=False)
        answer("a")
    elif word == "grandchild":
        child = subprocess.Popen(["sleep", "600"])
        answer(str(child.pid))
    else:
        answer("?" + line)
)PY";

bool processAlive(pid_t pid)
{
    const std::string stat = Vorn::Test::readFile("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t state = stat.rfind(')');
    return state != std::string::npos && state + 2 < stat.size() && stat[state + 2] != 'Z';
}

class ProcessPoolTest : public ::testing::Test {
protected:
    ProcessPoolTest()
    {
        Vorn::Test::writeFile(m_dir / "worker.py", kWorker);
        Vorn::Test::writeFile(m_dir / "passer.py", Vorn::Test::kChannelPasser);
    }
    ~ProcessPoolTest() override { pool.stop(0s); }

    Options options()
    {
        Options options;
        options.executable = "/usr/bin/python3";
        options.params = "-u \"" + (m_dir / "worker.py").string() + "\"";
        options.environment["STOP_LOG"] = stopLog();
        options.maxWorkers = 4;
        options.backlogTimeout = 20s;
        options.responseTimeout = 30s;
        return options;
    }
    std::string stopLog() const { return (m_dir / "stops").string(); }
    /// A named pipe a worker told "hold <gate>" waits on: the worker stays busy until `openGate`.
    std::string gate(const std::string& name = "gate")
    {
        const std::string path = (m_dir / name).string();
        if (::mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST) {
            ADD_FAILURE() << "mkfifo failed: " << std::strerror(errno);
        }
        return path;
    }
    /// Opened once the worker waits on it: a worker that never does fails the test instead of hanging it.
    void openGate(const std::string& name = "gate")
    {
        int fd = -1;
        EXPECT_TRUE(Vorn::Test::waitFor([&] {
            fd = ::open(gate(name).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            return fd >= 0;
        }));
        if (fd >= 0) {
            EXPECT_EQ(::write(fd, "go", 2), 2);
            ::close(fd);
        }
    }
    pid_t pid() { return std::stoi(pool.request("pid")); }

    Vorn::Test::TempDir m_dir;
    ProcessPool pool;
};

bool processGone(pid_t pid)
{
    return !std::filesystem::exists("/proc/" + std::to_string(pid));
}

TEST_F(ProcessPoolTest, RepliesEndAtTheDelimiterAndNeverShift)
{
    pool.start(options());
    EXPECT_EQ(pool.metricsJson(), "{\"workers\":[]}");
    const pid_t junk = pid();
    EXPECT_EQ(pool.request("junk"), "ok"); // the rest of that read is dropped...
    EXPECT_TRUE(processGone(junk));        // ...and its worker, out of step, ended
    EXPECT_EQ(pool.request("echo b"), "b");
    EXPECT_EQ(Vorn::Test::messageOf([&] { pool.request("echo a\nb"); }), "The request text contains a line break");
    EXPECT_EQ(pool.request("echo d"), "d");
}

TEST_F(ProcessPoolTest, IdleWorkersThatExitAreReapedAtOnceAndOnesThatWroteAreEnded)
{
    Options settings = options();
    std::mutex exitsMutex;
    std::vector<std::string> exits;
    settings.unaskedExitHandler = [&](pid_t pid, const std::string& how) {
        std::lock_guard lock(exitsMutex);
        exits.push_back(std::to_string(pid) + " " + how);
    };
    const auto reported = [&] {
        std::lock_guard lock(exitsMutex);
        return exits;
    };
    pool.start(settings);
    // exited: reaped without waiting for the next hand-out, and reported
    const pid_t killed = pid();
    ::kill(killed, SIGKILL);
    EXPECT_TRUE(Vorn::Test::waitFor([&] { return processGone(killed); }, 10s));
    EXPECT_TRUE(Vorn::Test::waitFor([&] { return !reported().empty(); }, 10s));
    EXPECT_EQ(reported(), std::vector<std::string>{std::to_string(killed) + " signal=9"});
    // wrote between requests: ended before it is handed out again, so its bytes reach no caller
    const pid_t stray = pid();
    EXPECT_EQ(pool.request("stray"), "a");
    // The stray bytes are out once the worker says so, or once the pool, having seen them, ended it
    // first: on a loaded machine that may come before the worker writes its line.
    ASSERT_TRUE(Vorn::Test::waitFor([&] {
        return Vorn::Test::readFile(stopLog()).find("strayed " + std::to_string(stray)) != std::string::npos ||
               processGone(stray);
    }));
    EXPECT_EQ(pool.request("echo c"), "c");
    EXPECT_TRUE(Vorn::Test::waitFor([&] { return processGone(stray); }, 10s));
    // ended by the pool, or asked to stop: nothing more to report
    pool.stop(10s);
    EXPECT_EQ(reported().size(), 1u);
}

/// With framed replies: replies are tied to their request, and output is only output.
class ProcessPoolFramedTest : public ProcessPoolTest {
protected:
    /// The pool's watch may still hand on output: it stops before the lines' store goes.
    ~ProcessPoolFramedTest() override { pool.stop(0s); }

    Options framed()
    {
        Options settings = options();
        settings.framedReplies = true;
        settings.outputHandler = [this](const WorkerOutput& line) {
            std::lock_guard lock(m_outputMutex);
            m_output.push_back(line);
        };
        return settings;
    }
    std::vector<WorkerOutput> output()
    {
        std::lock_guard lock(m_outputMutex);
        return m_output;
    }
    bool printed(const std::string& text)
    {
        const auto lines = output();
        return std::any_of(lines.begin(), lines.end(), [&](const WorkerOutput& line) { return line.text == text; });
    }

    std::mutex m_outputMutex;
    std::vector<WorkerOutput> m_output;
};

TEST_F(ProcessPoolFramedTest, AReplyOverTheLimitIsRefusedAsTooLongNamingTheLimit)
{
    // Told by the frame's header, before its bytes are taken; the caller reads what went wrong.
    Options settings = framed();
    settings.maxResponseBytes = 1000;
    pool.start(settings);
    const std::string refused = Vorn::Test::messageOf([&] { pool.request("big 2000"); });
    EXPECT_EQ(refused.rfind("Response of a process is too long | pid=", 0), 0u) << refused;
    EXPECT_NE(refused.find("| limit=1000"), std::string::npos) << refused;
    EXPECT_EQ(pool.request("echo still serving"), "still serving");
}

TEST_F(ProcessPoolFramedTest, PrintedBytesAreOutputNeverAReply)
{
    pool.start(framed());
    const pid_t worker = pid();
    EXPECT_EQ(pool.request("print"), "printed");
    EXPECT_EQ(pool.request("echo next"), "next");
    EXPECT_EQ(pid(), worker); // printing is no fault
    const auto lines = output();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].text, "starting");
    EXPECT_EQ(lines[1].text, "out {\"result\":0}\x04");
    EXPECT_EQ(lines[2].text.rfind("err ", 0), 0u); // a frame with the right token, on the wrong channel
    EXPECT_EQ(lines[3].text, "forged");
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].pid, worker);
    }
    // printed while it started, that is before or while it served its first request
    EXPECT_TRUE(!lines[0].request || *lines[0].request == "pid") << *lines[0].request;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        ASSERT_TRUE(lines[i].request);
        EXPECT_EQ(*lines[i].request, "print");
    }
    EXPECT_EQ(pool.request("fds"), "0,1,2," + pool.request("replyfd")); // and its reply channel
}

TEST_F(ProcessPoolFramedTest, ARequestGivesOnAThousandLinesOfOutputAndCountsTheRest)
{
    pool.start(framed());
    ASSERT_EQ(pool.request("echo warm"), "warm"); // what it printed at its start is out of the way
    const std::size_t before = output().size();
    EXPECT_EQ(pool.request("flood 200000"), "flooded");
    EXPECT_EQ(pool.request("flood 3"), "flooded"); // the next request starts a count of its own
    const auto lines = output();
    ASSERT_EQ(lines.size(), before + 1001 + 3);
    EXPECT_EQ(lines[before + 999].text, "warning");
    EXPECT_EQ(lines[before + 1000].text, "(199000 more lines of output left out: at most 1000 are given on at once)");
    ASSERT_TRUE(lines[before + 1000].request);
    EXPECT_EQ(*lines[before + 1000].request, "flood 200000");
    EXPECT_EQ(lines[before].request, lines[before + 1000].request); // one copy of the request for all
    EXPECT_EQ(lines.back().text, "warning");
}

TEST_F(ProcessPoolFramedTest, WhatAProcessLeftBehindPrintsIsGivenOnWhileTheWorkerIdlesAThousandLinesASecond)
{
    pool.start(framed());
    ASSERT_EQ(pool.request("echo warm"), "warm");
    const std::size_t before = output().size();
    EXPECT_EQ(pool.request("leave 5000"), "left");
    // Without another request: the idle worker's output is watched once it is back.
    ASSERT_TRUE(Vorn::Test::waitFor([&] { return output().size() >= before + 1000; }, 10s));
    // The pool cannot tell who wrote a line, so what is printed while a request runs is that
    // request's: the next one is sent once the process left behind has printed all it prints.
    ASSERT_TRUE(Vorn::Test::waitFor([&] { return Vorn::Test::readFile(stopLog()).find("left") != std::string::npos; }));
    // The next request's own lines are all given on, whatever came before them.
    EXPECT_EQ(pool.request("flood 3"), "flooded");
    std::size_t left = 0;
    std::size_t counted = 0;
    std::size_t own = 0;
    const std::regex count(R"(\((\d+) more lines of output left out: at most 1000 are given on at once\))");
    const std::vector<WorkerOutput> all = output();
    for (const WorkerOutput& line :
         std::vector<WorkerOutput>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end())) {
        std::smatch match;
        if (line.text == "left") {
            EXPECT_FALSE(line.request);
            ++left;
        } else if (std::regex_match(line.text, match, count)) {
            counted += std::stoul(match[1]);
        } else if (line.text == "warning") {
            ASSERT_TRUE(line.request);
            EXPECT_EQ(*line.request, "flood 3");
            ++own;
        }
    }
    EXPECT_EQ(left + counted, 5000u);
    EXPECT_LT(left, 5000u); // the rest within a window counted, not given on
    EXPECT_EQ(own, 3u);
}

TEST_F(ProcessPoolFramedTest, ALateReplyEndsItsWorkerAndNeverReachesAnotherCaller)
{
    pool.start(framed());
    // the worker answers, then sleeps and answers the same request again while the next one waits
    const pid_t stray = pid();
    EXPECT_EQ(pool.request("stray"), "a");
    // sent at once, so the second reply arrives while it waits (unless the machine stalled longer)
    const std::string next = Vorn::Test::messageOf([&] { EXPECT_EQ(pool.request("echo c"), "c"); });
    if (next != "no exception") {
        // named by its length, never by the bytes of another caller's reply
        EXPECT_TRUE(std::regex_match(next, std::regex("Malformed reply of a process \\| pid=" + std::to_string(stray) +
                                                      " \\| reason=reply to another request \\| received=\\d+")))
            << next;
    }
    EXPECT_TRUE(Vorn::Test::waitFor([&] { return processGone(stray); }, 10s));
    EXPECT_EQ(pool.request("echo d"), "d");
}

TEST_F(ProcessPoolFramedTest, AWorkerWhoseChildKeepsTheChannelIsReplacedBeforeTheNextCaller)
{
    pool.start(framed());
    // late: a shell writes a copy of its parent's reply 300 ms later; thief: a fork reads the next
    // request and answers it as a success, in the worker's group or in a session of its own
    for (const char* word : {"late", "thief", "thief setsid"}) {
        SCOPED_TRACE(word);
        const pid_t worker = pid();
        // calls that start nothing first: the pool may skip its look after them, never after a start
        for (int round = 0; round < 3; ++round) {
            EXPECT_EQ(pool.request("echo quiet"), "quiet");
        }
        EXPECT_EQ(pool.request(word), "a");
        for (int round = 0; round < 5; ++round) {
            const std::string text = Vorn::format("r%d", round);
            EXPECT_EQ(Vorn::Test::messageOf([&] { EXPECT_EQ(pool.request("echo " + text), text); }), "no exception");
        }
        EXPECT_NE(pid(), worker);
        EXPECT_TRUE(processGone(worker));
    }
}

TEST_F(ProcessPoolFramedTest, AChannelOnItsWayToAnAdoptedOrphanCountsAsHeld)
{
    // orphans come to this process only while it is a child subreaper, as they come to the host
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    pool.start(framed());
    const pid_t worker = pid();
    // when the pool looks, the channel waits in the orphan's socket, held by no process
    EXPECT_EQ(pool.request("pass " + (m_dir / "passer.py").string() + " " + gate() + " " + stopLog()), "a");
    openGate();
    for (int round = 0; round < 5; ++round) {
        const std::string text = "r" + std::to_string(round);
        EXPECT_EQ(Vorn::Test::messageOf([&] { EXPECT_EQ(pool.request("echo " + text), text); }), "no exception");
    }
    EXPECT_NE(pid(), worker);
    pool.stop(0s);
    // the orphan got the channel of a worker already ended: it never sees a request
    std::string line;
    ASSERT_TRUE(Vorn::Test::waitFor(
        [&] {
            const std::string log = Vorn::Test::readFile(stopLog());
            const std::size_t at = log.find("orphan ");
            const std::size_t end = at == std::string::npos ? at : log.find('\n', at);
            line = end == std::string::npos ? std::string() : log.substr(at, end - at);
            return !line.empty();
        },
        15s));
    EXPECT_TRUE(std::regex_match(line, std::regex("orphan \\d+ eof"))) << line;
    ::waitpid(std::stoi(line.substr(7)), nullptr, 0);
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST_F(ProcessPoolFramedTest, AReplyFromAnotherProcessThanTheWorkerIsRefused)
{
    pool.start(framed());
    const pid_t worker = pid();
    EXPECT_EQ(pool.request("latethief " + gate()), "a");
    openGate();
    ASSERT_TRUE(
        Vorn::Test::waitFor([&] { return Vorn::Test::readFile(stopLog()).find("thief ") != std::string::npos; }));
    const std::string log = Vorn::Test::readFile(stopLog());
    const std::string thief = log.substr(log.find("thief ") + 6, log.find('\n') - log.find("thief ") - 6);
    // the child took this request and answered it with its token: the caller gets an error
    EXPECT_TRUE(std::regex_match(Vorn::Test::messageOf([&] { pool.request("echo mine"); }),
                                 std::regex("Reply channel written by another process than the worker \\| pid=" +
                                            std::to_string(worker) + " \\| sender=" + thief + " \\| received=0")));
    EXPECT_TRUE(Vorn::Test::waitFor([&] { return processGone(worker); }, 10s));
    EXPECT_EQ(pool.request("echo next"), "next");
}

TEST_F(ProcessPoolFramedTest, WorkersEndingMidRequestWhileTheWatchLooksAtThemFailOnlyTheirCall)
{
    // Each end starts a replacement, which wakes the watch while other workers are busy: the watch
    // must leave a busy worker's output to its caller, who closes it when the worker ends.
    pool.start(framed());
    std::vector<std::string> failures;
    std::thread ending([&] {
        for (int i = 0; i < 20; ++i) {
            failures.push_back(Vorn::Test::messageOf([&] { pool.request("exit"); }));
        }
    });
    int answered = 0;
    for (int i = 0; i < 40; ++i) {
        answered += pool.request("echo b") == "b" ? 1 : 0;
    }
    ending.join();
    EXPECT_EQ(answered, 40);
    for (const std::string& failure : failures) {
        EXPECT_EQ(failure.rfind("Error while reading the response from a process.", 0), 0u) << failure;
    }
}

TEST_F(ProcessPoolTest, UsedUpWorkersAreStoppedAndReplaced)
{
    Options settings = options();
    settings.maxRequests = 1;
    pool.start(settings);
    const pid_t first = pid();
    const pid_t second = pid();
    EXPECT_NE(first, second);
    EXPECT_TRUE(Vorn::Test::waitFor(
        [&] { return Vorn::Test::readFile(stopLog()).find("stopped " + std::to_string(first)) != std::string::npos; }));
    EXPECT_GE(pool.workerMetrics().workersCreated, 2);
}

TEST_F(ProcessPoolTest, AWorkerCarriesTheTagOfTheRequestItServesAndServesNothingBetweenRequests)
{
    Options one = options();
    one.maxWorkers = 1;
    pool.start(one);
    const pid_t worker = pid();
    ASSERT_TRUE(pool.servedBy(worker));
    EXPECT_FALSE(pool.servedBy(worker)->serving);
    EXPECT_FALSE(pool.servedBy(::getpid())) << "not a worker of the pool";
    EXPECT_FALSE(pool.serving());
    for (const bool tagged : {true, false}) {
        SCOPED_TRACE(tagged ? "tagged" : "without a tag");
        std::string held;
        std::thread busy([&] {
            held = pool.request("hold " + gate(), nullptr,
                                tagged ? ProcessPool::RequestTag(std::string("client 7")) : ProcessPool::RequestTag());
        });
        EXPECT_TRUE(Vorn::Test::waitFor([&] {
            const auto served = pool.servedBy(worker);
            return served && served->serving &&
                   (tagged ? served->tag.has_value() && std::any_cast<std::string>(served->tag) == "client 7"
                           : !served->tag.has_value());
        }));
        EXPECT_TRUE(pool.serving());
        openGate();
        busy.join();
        EXPECT_EQ(held, "slept");
        EXPECT_FALSE(pool.servedBy(worker)->serving);
        EXPECT_FALSE(pool.serving());
    }
}

TEST_F(ProcessPoolTest, AFullPoolMakesCallersWait)
{
    Options settings = options();
    settings.maxWorkers = 1;
    settings.backlogTimeout = 0ms;
    pool.start(settings);
    std::string slow;
    std::thread busy([&] { slow = pool.request("hold " + gate()); });
    ASSERT_TRUE(Vorn::Test::waitFor([&] { return pool.metricsJson().find("\"state\":2") != std::string::npos; }));
    EXPECT_EQ(Vorn::Test::messageOf([&] { pool.request("echo x"); }), "Timeout while waiting for a idle worker");
    openGate();
    busy.join();
    EXPECT_EQ(slow, "slept");
}

TEST_F(ProcessPoolTest, ACallMadeForAWorkerNeverWaitsInTheBacklog)
{
    // The shipped backlog timeout: a call made for the busy worker would wait for it 10 minutes, while
    // the worker waits for the call.
    Options settings = options();
    settings.maxWorkers = 1;
    settings.backlogTimeout = std::chrono::minutes(10);
    pool.start(settings);
    std::string slow;
    std::thread busy([&] { slow = pool.request("hold " + gate()); });
    ASSERT_TRUE(Vorn::Test::waitFor([&] { return pool.metricsJson().find("\"state\":2") != std::string::npos; }));
    {
        const ProcessPool::WorkerCallScope forWorker;
        EXPECT_EQ(Vorn::Test::messageOf([&] { pool.request("echo x"); }),
                  "Every worker is busy, and a call made for a worker does not wait for one: the workers may all be "
                  "waiting on such calls | workers=1 | maximum=1");
        EXPECT_EQ(pool.workerMetrics().waiting, 0);
    }
    openGate();
    busy.join();
    EXPECT_EQ(slow, "slept");
    // With a worker free it is served as any call.
    const ProcessPool::WorkerCallScope forWorker;
    EXPECT_EQ(pool.request("echo x"), "x");
}

TEST_F(ProcessPoolTest, FailedRequestsEndTheirWorker)
{
    Options settings = options();
    settings.maxResponseBytes = 1000;
    pool.start(settings);

    const pid_t exiting = pid();
    const std::string died = Vorn::Test::messageOf([&] { pool.request("exit"); });
    EXPECT_EQ(died.rfind("Error while reading the response from a process. | pid=" + std::to_string(exiting) +
                             " | errorCode=",
                         0),
              0u)
        << died;
    EXPECT_EQ(Vorn::Test::messageOf([&] { pool.request("big 2000"); }).rfind("Response of a process is too long", 0),
              0u);
    EXPECT_EQ(pool.request("echo still serving"), "still serving");
}

TEST_F(ProcessPoolTest, AWorkerThatNeverAnswersTimesOutAndIsEnded)
{
    // A shell worker starts in a moment, so a short response timeout does not catch its start once
    // it has answered; the warm-up retries while a loaded machine makes even that slow.
    Vorn::Test::writeFile(m_dir / "worker.sh", "while IFS= read -r line; do\n"
                                               "  case \"$line\" in\n"
                                               "    pid) printf '%s\\004' \"$$\" ;;\n"
                                               "    hang) exec sleep 600 ;;\n"
                                               "    stop) exit 0 ;;\n"
                                               "  esac\n"
                                               "done\n");
    Options settings = options();
    settings.executable = "/bin/sh";
    settings.params = "\"" + (m_dir / "worker.sh").string() + "\"";
    settings.maxWorkers = 1;
    settings.responseTimeout = 100ms;
    pool.start(settings);
    const auto warmPid = [&] {
        pid_t answered = 0;
        EXPECT_TRUE(Vorn::Test::waitFor([&] {
            try {
                answered = pid();
                return true;
            } catch (const TimeoutException&) {
                return false;
            }
        }));
        return answered;
    };
    const pid_t hanging = warmPid();
    ASSERT_NE(hanging, 0);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(Vorn::Test::messageOf([&] {
                  try {
                      pool.request("hang");
                  } catch (const TimeoutException& e) {
                      throw std::runtime_error(e.what());
                  }
              }),
              "Timeout while waiting for the response. | timeout=100ms");
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, 100ms);
    EXPECT_LT(waited, 10s);
    EXPECT_FALSE(processAlive(hanging));
    EXPECT_NE(warmPid(), hanging); // a new worker took its place
}

TEST_F(ProcessPoolTest, StopLetsBusyWorkersFinishAndStopsIdleOnes)
{
    pool.start(options());
    std::string slow;
    std::thread busy([&] { slow = pool.request("hold " + gate()); });
    ASSERT_TRUE(Vorn::Test::waitFor([&] { return pool.metricsJson().find("\"state\":2") != std::string::npos; }));
    const pid_t idle = pid();
    // The busy worker finishes only once the stop has begun.
    std::thread finish([&] {
        Vorn::Test::waitFor([&] { return pool.state() == ProcessPool::State::Stopping; });
        openGate();
    });
    pool.stop(5s);
    finish.join();
    busy.join();
    EXPECT_EQ(slow, "slept");
    EXPECT_EQ(pool.state(), ProcessPool::State::Stopped);
    EXPECT_NE(Vorn::Test::readFile(stopLog()).find("stopped " + std::to_string(idle)), std::string::npos);
    EXPECT_EQ(pool.metricsJson(), "{\"workers\":[]}");
    EXPECT_EQ(Vorn::Test::messageOf([&] { pool.request("echo x"); }), "ProcessManager is not running");
}

TEST_F(ProcessPoolTest, StopKillsWhatStillRunsWhenThePoolsClockReachesTheTimeout)
{
    const auto clock = std::make_shared<Vorn::Test::ManualClock>();
    ProcessPool timed(clock);
    timed.start(options());
    std::string failure;
    std::thread busy([&] { failure = Vorn::Test::messageOf([&] { timed.request("hang"); }); });
    ASSERT_TRUE(Vorn::Test::waitFor([&] { return timed.metricsJson().find("\"state\":2") != std::string::npos; }));

    const auto started = std::chrono::steady_clock::now();
    std::thread stopping([&] { timed.stop(30s); });
    const auto moved = clock->advanceToNextWait();
    stopping.join();
    busy.join();
    ASSERT_TRUE(moved.has_value());
    EXPECT_EQ(*moved, 29s); // killed a second before the timeout, as on the system's clocks
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_FALSE(failure.empty());
    EXPECT_EQ(timed.state(), ProcessPool::State::Stopped);
    EXPECT_EQ(timed.metricsJson(), "{\"workers\":[]}");
}

TEST_F(ProcessPoolTest, StopKillsAnIdleWorkerLingeringAfterTheStopCommandWhenThePoolsClockReachesTheTimeout)
{
    // The worker's own stop time is two minutes: a pool that left the lingering worker to it would
    // stop that late, far beyond the bound below.
    const auto clock = std::make_shared<Vorn::Test::ManualClock>();
    ProcessPool timed(clock);
    Options settings = options();
    settings.workerStopTimeout = 120s;
    timed.start(settings);
    const pid_t lingerer = std::stoi(timed.request("lingerAtStop"));

    const auto started = std::chrono::steady_clock::now();
    std::thread stopping([&] { timed.stop(3s); });
    // Told to stop, it stays: only the kill at the pool's timeout ends it.
    EXPECT_TRUE(Vorn::Test::waitFor([&] {
        return Vorn::Test::readFile(stopLog()).find("lingering " + std::to_string(lingerer)) != std::string::npos;
    }));
    const auto moved = clock->advanceToNextWait();
    stopping.join();
    ASSERT_TRUE(moved.has_value());
    EXPECT_EQ(*moved, 2s);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_FALSE(processAlive(lingerer));
    EXPECT_EQ(timed.state(), ProcessPool::State::Stopped);
    EXPECT_EQ(timed.metricsJson(), "{\"workers\":[]}");
}

TEST_F(ProcessPoolTest, FromTheStartOfTheStopNothingStartsFromTheBacklogAndACutCallSaysSo)
{
    Options settings = options();
    settings.maxWorkers = 2;
    std::atomic<int> unasked{0};
    settings.unaskedExitHandler = [&](pid_t, const std::string&) { ++unasked; };
    pool.start(settings);
    std::string held;
    std::string cut;
    std::thread holding([&] { held = pool.request("hold " + gate()); });
    std::thread hanging([&] { cut = Vorn::Test::messageOf([&] { pool.request("hang"); }); });
    const auto busy = [&] {
        const std::string metrics = pool.metricsJson();
        return std::regex_search(metrics, std::regex("\"state\":2.*\"state\":2"));
    };
    ASSERT_TRUE(Vorn::Test::waitFor(busy));
    std::vector<std::string> queued(3);
    std::vector<std::thread> waiting;
    for (std::string& answer : queued) {
        waiting.emplace_back([&] {
            try {
                answer = "ran: " + pool.request("echo queued");
            } catch (const std::exception& e) {
                answer = e.what();
            }
        });
    }
    ASSERT_TRUE(Vorn::Test::waitFor([&] { return pool.workerMetrics().waiting == 3; }));

    pool.beginStop();
    EXPECT_TRUE(Vorn::Test::waitFor([&] { return pool.workerMetrics().waiting == 0; }, 10s));
    const std::string notRun = "The server is stopping: the request was not run";
    EXPECT_EQ(Vorn::Test::messageOf([&] { pool.request("echo later"); }), notRun); // it would wait
    // A call running at the start of the stop runs to its end, and starts none of the backlog.
    openGate();
    holding.join();
    for (std::thread& caller : waiting) {
        caller.join();
    }
    EXPECT_EQ(held, "slept");
    EXPECT_EQ(queued, std::vector<std::string>(3, notRun));
    // A call that finds a worker idle still runs (the services' own stop calls, say).
    EXPECT_EQ(pool.request("echo idle"), "idle");

    // What still runs when the stop's time is used up is cut, and says so: no worker failed.
    pool.stop(0s);
    hanging.join();
    EXPECT_TRUE(
        std::regex_match(cut, std::regex("The server is stopping: the request was cut at the stop \\| pid=\\d+")))
        << cut;
    EXPECT_EQ(unasked.load(), 0);
}

TEST_F(ProcessPoolTest, ACallItsCallerGaveUpOnIsWithdrawnFromTheBacklogOrCutAfterItsGrace)
{
    // Both ways a reply is read: up to the delimiter, and framed on a channel of its own.
    for (const bool framed : {false, true}) {
        SCOPED_TRACE(framed ? "framed" : "delimited");
        ProcessPool one;
        Options settings = options();
        settings.maxWorkers = 1;
        settings.framedReplies = framed;
        one.start(settings);
        const auto running = std::make_shared<Vorn::Async::CallAbandonment>();
        const auto queued = std::make_shared<Vorn::Async::CallAbandonment>();
        std::string cut;
        std::string withdrawn;
        std::string other;
        std::thread hanging([&] { cut = Vorn::Test::messageOf([&] { one.request("hang", running); }); });
        ASSERT_TRUE(Vorn::Test::waitFor([&] { return one.metricsJson().find("\"state\":2") != std::string::npos; }));
        const pid_t hung = static_cast<pid_t>(Vorn::Json::parse(one.metricsJson())["workers"][0]["processId"]);
        std::thread waiting([&] { withdrawn = Vorn::Test::messageOf([&] { one.request("echo queued", queued); }); });
        std::thread behind([&] { other = one.request("echo other"); });
        ASSERT_TRUE(Vorn::Test::waitFor([&] { return one.workerMetrics().waiting == 2; }));

        // Given up on while it waits: out of the backlog at once, never run; the others wait on.
        queued->abandon(30s);
        waiting.join();
        EXPECT_EQ(withdrawn, WithdrawnException::message);
        EXPECT_EQ(one.workerMetrics().waiting, 1);

        // Given up on while it runs: it has its grace, then its worker is ended as after the response
        // timeout (30 s here), and the next caller gets a worker.
        const auto abandoned = std::chrono::steady_clock::now();
        running->abandon(300ms);
        hanging.join();
        const auto took = std::chrono::steady_clock::now() - abandoned;
        EXPECT_EQ(cut, "The caller gave up on the request and it ran on past its grace: its worker was ended | pid=" +
                           std::to_string(hung) + " | grace=300ms");
        EXPECT_GE(took, 300ms);
        EXPECT_LT(took, 10s);
        EXPECT_TRUE(Vorn::Test::waitFor([&] { return !processAlive(hung); }));
        behind.join();
        EXPECT_EQ(other, "other");

        // One that answers within its grace is answered; one given up on before it asks is not run.
        const auto slow = std::make_shared<Vorn::Async::CallAbandonment>();
        std::string slept;
        std::thread sleeping([&] { slept = one.request("sleep 0.5", slow); });
        ASSERT_TRUE(Vorn::Test::waitFor([&] { return one.metricsJson().find("\"state\":2") != std::string::npos; }));
        slow->abandon(30s);
        sleeping.join();
        EXPECT_EQ(slept, "slept");
        EXPECT_EQ(Vorn::Test::messageOf([&] { one.request("echo late", slow); }), WithdrawnException::message);
        EXPECT_EQ(one.request("echo still"), "still");
        one.stop(0s);
    }
}

TEST_F(ProcessPoolTest, AWorkerLingeringAfterItsChannelClosedHoldsUpNoOtherCaller)
{
    // The wait for such a worker's exit runs on the pool's clock, which stands still here: a caller
    // that waited for it would not be answered, nor would the worker be ended.
    const auto clock = std::make_shared<Vorn::Test::ManualClock>();
    ProcessPool timed(clock);
    timed.start(options());
    std::string lingering;
    std::thread other([&] { lingering = timed.request("linger " + gate("answer") + " " + gate("close")); });
    ASSERT_TRUE(Vorn::Test::waitFor([&] { return timed.metricsJson().find("\"state\":2") != std::string::npos; }));
    const pid_t mine = std::stoi(timed.request("pid"));
    openGate("answer");
    other.join();
    const pid_t lingerer = std::stoi(lingering);
    openGate("close");
    ASSERT_TRUE(Vorn::Test::waitFor([&] {
        return Vorn::Test::readFile(stopLog()).find("closed " + std::to_string(lingerer)) != std::string::npos;
    }));

    clock->advance(1s); // the sweep for dead workers is due at the next hand-out
    EXPECT_EQ(std::stoi(timed.request("pid")), mine);
    EXPECT_TRUE(processAlive(lingerer));
    EXPECT_EQ(timed.workerMetrics().workers, 2);
    // The sweep handed it to the pool's watch, whose wait ends as the clock moves: then it is ended.
    EXPECT_TRUE(clock->advanceUntil([&] { return timed.workerMetrics().workers == 1; }));
    EXPECT_TRUE(Vorn::Test::waitFor([&] { return !processAlive(lingerer); }));
    EXPECT_EQ(std::stoi(timed.request("pid")), mine);
}

TEST_F(ProcessPoolTest, WorkersGetTheirEnvironmentOnlyTheirPipesAndTheirOwnGroup)
{
    Options settings = options();
    settings.environment["POOL_TEST"] = "from the pool";
    pool.start(settings);
    EXPECT_EQ(pool.request("env"), "from the pool");
    EXPECT_EQ(pool.request("fds"), "0,1,2");
    pool.setEnvironment("POOL_TEST", "changed");
    pool.recycle();
    EXPECT_EQ(pool.request("echo x"), "x"); // the used-up worker is replaced on its return
    EXPECT_EQ(pool.request("env"), "changed");

    const pid_t grandchild = std::stoi(pool.request("grandchild"));
    EXPECT_TRUE(processAlive(grandchild));
    pool.stop(0s);
    EXPECT_TRUE(Vorn::Test::waitFor([&] { return !processAlive(grandchild); }, 10s));
}

TEST_F(ProcessPoolTest, ParallelCallersGetTheirOwnReplies)
{
    pool.start(options());
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 8; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                const std::string text = std::to_string(t) + "-" + std::to_string(i);
                if (pool.request("echo " + text) != text) {
                    ++wrong;
                }
            }
        });
    }
    for (std::thread& caller : callers) {
        caller.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_LE(pool.workerMetrics().workersCreated, 4);
    // A caller gets the worker it used last while that one is idle, not the next in turn.
    const pid_t mine = pid();
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(pid(), mine);
    }
}

TEST_F(ProcessPoolTest, PhpWorkerAndStartErrors)
{
    Vorn::Test::writeFile(m_dir / "worker.php", "<?php\nwhile (($line = fgets(STDIN)) !== false) {\n"
                                                "    if ($line === \"stop\\n\") { exit(0); }\n"
                                                "    echo strtoupper(rtrim($line, \"\\n\")), chr(4);\n}\n");
    Options settings;
    settings.executable = "/usr/bin/php";
    settings.params = "-n \"" + (m_dir / "worker.php").string() + "\"";
    pool.start(settings);
    EXPECT_EQ(pool.request("hello php"), "HELLO PHP");
    EXPECT_EQ(Vorn::Test::messageOf([&] { pool.start(settings); }), "ProcessManager is already running");
    pool.stop(5s);

    ProcessPool other;
    settings.executable = "/nonexistent/php";
    EXPECT_EQ(Vorn::Test::messageOf([&] { other.start(settings); }), "Executable not found | path=/nonexistent/php");
}

} // namespace
