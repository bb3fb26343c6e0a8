#pragma once

// Helpers every test shares: a temporary folder, a deadline wait, a free port and a
// child process with captured output.

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Vorn::Test {

/// A fresh folder under the system's temp folder, removed with its content on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

/// Polls the predicate until it is true or the deadline passes; true when it became true.
/// The deadline is generous: it only costs time when the test fails, and a loaded machine
/// (parallel tests, two slow cores, sanitizers) may take seconds for what is usually instant.
bool waitFor(const std::function<bool()>& predicate, std::chrono::milliseconds timeout = std::chrono::seconds(30),
             std::chrono::milliseconds interval = std::chrono::milliseconds(5));

/// A TCP port on 127.0.0.1 that was free a moment ago (bound and released).
int freeTcpPort();
/// A UDP port on 127.0.0.1 that was free a moment ago (bound and released).
int freeUdpPort();

/// A TCP port on 127.0.0.1 another program holds: a socket listening on it while the object lives
/// (connections are never taken). For a server that must fail to listen there.
class HeldTcpPort {
public:
    HeldTcpPort();
    ~HeldTcpPort();
    HeldTcpPort(const HeldTcpPort&) = delete;
    HeldTcpPort& operator=(const HeldTcpPort&) = delete;
    int port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
};
/// Connects to `port` of 127.0.0.1, sends `payload` and closes at once without waiting for the
/// server (fire and forget): the socket is orphaned by the time the server looks at it. Plain
/// system calls, fit for a forked child; whether the bytes were sent.
bool sendAndLeave(int port, const std::string& payload);
/// A steady transfer: `pieces` lines of `pieceSize` bytes (letters, then CR LF) handed to `send`
/// one every `interval`, with `midway` called once after a third of them; returns all it sent.
std::string sendSteadily(const std::function<void(const std::string&)>& send, int pieces, size_t pieceSize,
                         std::chrono::milliseconds interval, const std::function<void()>& midway);

struct ChildResult {
    int exitCode = -1; // exit status, or -1 when killed by a signal
    int signal = 0;    // the terminating signal, 0 when it exited
    std::string out;
    std::string err;
};

/// A program (no shell) running as a child process, its standard output and error captured.
/// Destroying it kills the child when it still runs and, when the test has failed, prints what the
/// child wrote to its standard error (a host's sanitizer report, a crash), which the test's own
/// messages seldom show.
class ChildProcess {
public:
    /// Starts the program with optional extra environment ("NAME=value") and standard input.
    explicit ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                          const std::string& input = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    int pid() const { return m_pid; }
    /// What the child wrote to standard output so far.
    const std::string& out();
    /// Waits until the standard output holds the text; false at the deadline or when the child ended without it.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    void signal(int signal);
    /// Waits for the end of the child (killing it at the deadline) and returns its exit and output.
    ChildResult wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));

private:
    /// Reads what the pipes have, waiting at most `timeout` for something; false once both are closed.
    bool pump(std::chrono::milliseconds timeout);

    std::string m_program;
    int m_pid = -1;
    int m_out = -1;
    int m_err = -1;
    bool m_waited = false;
    ChildResult m_result;
};

/// Runs a program (no shell) with optional extra environment ("NAME=value") and standard input,
/// waits at most `timeout` (then kills it) and returns its exit and output.
ChildResult runChild(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                     const std::string& input = {}, std::chrono::milliseconds timeout = std::chrono::seconds(60));

/// Runs `check` in a forked child inside a private network namespace: only the loopback interface,
/// up; the documentation prefix 192.0.2.0/24 routed into it, where packets vanish unanswered (a
/// silent host); and, through a private mount namespace, a resolver configuration naming a
/// nameserver nobody answers on 127.0.0.1 (every lookup fails at once). Nothing the check sends
/// leaves the machine. Returns the text the check returned (or "exception: <what>"); nullopt when
/// the namespaces cannot be made (not root, or a container that forbids them).
std::optional<std::string> runInPrivateNetwork(const std::function<std::string()>& check);

/// The largest resident size this process has had so far, in KiB (getrusage).
long peakResidentKiB();

/// Runs `check` in a forked child with a tmpfs of `bytes` mounted on a new folder (given to the
/// check) in a private mount namespace: a small disk to fill. Returns the check's text (or
/// "exception: <what>"); nullopt when the mount cannot be made (not root, or a container that
/// forbids it).
std::optional<std::string> runOnSmallDisk(uint64_t bytes,
                                          const std::function<std::string(const std::filesystem::path&)>& check);

/// Fills the disk of the file's folder up to the last byte, appending to that file.
void fillDisk(const std::filesystem::path& file);

/// Runs `check` as an unprivileged user: in a forked child that dropped to nobody (65534) when
/// the test runs as root, in this process otherwise; returns its text (or "exception: <what>").
/// For checks of permissions, which root passes whatever they are. What the check makes, it makes
/// itself (a TempDir of root's is closed to nobody).
std::string runUnprivileged(const std::function<std::string()>& check);

/// The host's boot logs ("bootlog-<date>.txt") of a folder, oldest first, as one text: a run
/// across midnight writes two, so a test never names the file by today's date.
std::string readBootLogs(const std::filesystem::path& folder);

/// The processes whose parent is `parent` (live ones and zombies), read from /proc; with
/// `zombiesOnly` only those that ended and wait to be reaped.
std::vector<int> childProcesses(int parent, bool zombiesOnly = false);

/// Writes a whole file (binary).
void writeFile(const std::filesystem::path& path, const std::string& content);
/// Reads a whole file (binary); empty when it does not exist.
std::string readFile(const std::filesystem::path& path);
/// What this process (or the process `pid`) holds in memory now; 0 for a process that is gone.
size_t residentBytes(int pid = 0);
/// Starts a new peak of the resident size (VmHWM) of this process (or the process `pid`) from its size
/// now; false where the kernel cannot (no /proc/PID/clear_refs, or not ours to write).
bool restartResidentPeak(int pid = 0);
/// The most this process (or the process `pid`) held in memory since it started or its peak was last
/// restarted, as the kernel counts it: no sample between two reads is missed; 0 when unknown.
size_t residentPeakBytes(int pid = 0);

/// The processor time the process `pid` has used, user and system, in seconds.
double processorSeconds(int pid);

/// A server's end of a TCP connection over IPv4 (its port `serverPort`, the client's `clientPort`) as
/// the kernel's table shows it: whether it holds nothing unread, and its socket's inode (0 until the
/// server has accepted it). Empty while the table has no such row.
struct ServerEnd {
    bool readAll = false;
    unsigned long inode = 0;
};
std::optional<ServerEnd> serverEndOf(int serverPort, int clientPort);
/// Whether the process `pid` holds the socket of that inode open.
bool holdsSocket(int pid, unsigned long inode);
/// A client that leaves once its request is read: connects to 127.0.0.1:`port` (taking in at most
/// 64 KiB), sends `request`, waits until the server has read all of it (its call made or about to be)
/// and resets the connection, as a client that gives up (or closes with a reply unread) does. Answers
/// the inode of the server's socket of that connection, 0 where the server never read the request.
unsigned long askAndReset(int port, const std::string& request);

/// Whether a thread of this process sleeps in the kernel (its state in /proc is S), as one waiting
/// in a blocking call does; false once it has ended.
bool threadSleeps(int tid);

/// The text of the exception the action throws, or "no exception".
template <class F> std::string messageOf(F&& action)
{
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no exception";
}

/// Deterministic pseudo-random numbers (a 64-bit linear congruential generator), so a test that
/// draws many cases draws the same ones on every run.
class Random {
public:
    explicit Random(uint64_t seed) : m_state(seed) {}
    /// The next 64-bit state.
    uint64_t next()
    {
        m_state = m_state * 6364136223846793005ull + 1442695040888963407ull;
        return m_state;
    }
    /// A number below n, from the state's high bits.
    uint64_t below(uint64_t n) { return (next() >> 33) % n; }

private:
    uint64_t m_state;
};

} // namespace Vorn::Test

namespace Vorn::Test {

/// The path of a program built from tests/fixtures (it sits beside the test programs).
std::string fixtureProgram(const std::string& name);

/// Runs `fn`; the code of the Win32Exception it throws, or 0 when it throws none.
uint32_t win32CodeOf(const std::function<void()>& fn);

/// A datagram socket bound where the service manager's notify socket would be: a child started
/// with NOTIFY_SOCKET=path() sends its status reports here.
class NotifySocket {
public:
    explicit NotifySocket(const std::filesystem::path& path);
    ~NotifySocket();
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    /// The next message, or "" after the time-out.
    std::string next(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
    int m_fd = -1;
};

} // namespace Vorn::Test
