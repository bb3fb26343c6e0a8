/*
 * Provides test helpers built on POSIX calls and Linux /proc: temp folders, deadline polling,
 * loopback ports and sockets, child processes with captured output, probes of memory, processor
 * time and TCP state, and forked children run in private namespaces or as another user.
 * ChildProcess forks and execs with piped standard streams. pump drains both pipes into m_result,
 * and out, waitForOutput and wait all go through it; wait reaps once, and later calls return the
 * stored result. runInChild is the shared fork-and-pipe path for the namespace and user helpers,
 * with exit code 3 meaning the setup step was refused. The /proc readers find the command name's
 * end by the last closing parenthesis.
 */
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <Vorn/Win32Exception.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// ChildProcess copies this whole list into the child's environment, so a child inherits everything
// the test process has.
extern char** environ;

namespace Vorn::Test {

TempDir::TempDir()
{
    // mkdtemp replaces the trailing XXXXXX in place, so it needs the writable buffer data() gives;
    // it creates the folder with mode 0700.
    std::string pattern = (std::filesystem::temp_directory_path() / "vorn-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    m_path = pattern;
}

TempDir::~TempDir()
{
    // The error_code overload keeps the destructor from throwing when the folder is gone or partly
    // unreadable.
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

bool waitFor(const std::function<bool()>& predicate, std::chrono::milliseconds timeout,
             std::chrono::milliseconds interval)
{
    // steady_clock, so a change of the wall clock cannot shorten or stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (predicate()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            // One last call after the deadline counts a condition that turned true during the
            // final sleep; with a zero timeout the predicate runs twice.
            return predicate();
        }
        std::this_thread::sleep_for(interval);
    }
}

namespace {

int freePort(int type)
{
    // SOCK_CLOEXEC keeps this short-lived socket out of any child forked meanwhile.
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error("socket failed");
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose, and getsockname reads the choice back. The socket then
    // closes, so another process may take the port before the caller binds it.
    addr.sin_port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        throw std::runtime_error("bind failed");
    }
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

} // namespace

int freeTcpPort()
{
    return freePort(SOCK_STREAM);
}

int freeUdpPort()
{
    return freePort(SOCK_DGRAM);
}

HeldTcpPort::HeldTcpPort() : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Short-circuit order: each call runs only if the one before it succeeded. listen with a
    // backlog of 1 makes the port taken for anyone else, and no connection is ever accepted.
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_fd, 1) != 0 || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("HeldTcpPort: no port to hold");
    }
    // The zero-initialised address asked for port 0, so the real port comes from getsockname.
    m_port = ntohs(address.sin_port);
}

HeldTcpPort::~HeldTcpPort()
{
    ::close(m_fd);
}

bool sendAndLeave(int port, const std::string& payload)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Only a connect followed by a full send counts. MSG_NOSIGNAL turns a closed peer into an
    // error return instead of a SIGPIPE.
    const bool sent = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                      ::send(fd, payload.data(), payload.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(payload.size());
    ::close(fd);
    return sent;
}

std::string sendSteadily(const std::function<void(const std::string&)>& send, int pieces, size_t pieceSize,
                         std::chrono::milliseconds interval, const std::function<void()>& midway)
{
    std::string sent;
    auto next = std::chrono::steady_clock::now();
    for (int piece = 0; piece < pieces; ++piece) {
        // Each piece is pieceSize - 2 copies of one letter plus CR LF, with the letter cycling by
        // index: piece 27 uses 'b'. pieceSize must be at least 2.
        const std::string bytes = std::string(pieceSize - 2, static_cast<char>('a' + piece % 26)) + "\r\n";
        send(bytes);
        sent += bytes;
        // midway runs once, after piece pieces / 3 by integer division: after the fourth piece of
        // 10, after the first piece of 1 or 2.
        if (piece == pieces / 3) {
            midway();
        }
        next += interval;
        // Absolute deadlines advance by interval, so time spent inside send does not add up as
        // drift.
        std::this_thread::sleep_until(next);
    }
    return sent;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                           const std::string& input)
{
    int inPipe[2], outPipe[2], errPipe[2];
    // Every end is close-on-exec. The dup2 copies onto 0, 1 and 2 lose that flag, so only the
    // standard streams survive execve.
    if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    std::vector<std::string> envStrings;
    for (char** e = environ; *e != nullptr; ++e) {
        envStrings.emplace_back(*e);
    }
    for (const auto& extra : env) {
        // The key is NAME= with its '='. Any inherited entry starting with it is removed before
        // the extra one is added, so "HOME=/x" replaces the inherited HOME.
        const auto name = extra.substr(0, extra.find('=') + 1);
        std::erase_if(envStrings, [&](const std::string& s) { return s.rfind(name, 0) == 0; });
        envStrings.push_back(extra);
    }
    // Pointers into argv and envStrings are built before fork, so the child only calls dup2,
    // signal and execve.
    std::vector<char*> args, envp;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    for (const auto& e : envStrings) {
        envp.push_back(const_cast<char*>(e.c_str()));
    }
    envp.push_back(nullptr);

    const pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    // In the child the pipe ends become the standard streams. SIGPIPE goes back to default because
    // an ignored signal stays ignored across exec. Exit code 127 means execve failed.
    if (pid == 0) {
        dup2(inPipe[0], 0);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        ::signal(SIGPIPE, SIG_DFL);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    m_program = argv.empty() ? std::string() : argv.front();
    m_pid = pid;
    close(inPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);
    ::signal(SIGPIPE, SIG_IGN);
    size_t written = 0;
    while (written < input.size()) {
        const ssize_t n = write(inPipe[1], input.data() + written, input.size() - written);
        if (n <= 0) {
            break;
        }
        written += static_cast<size_t>(n);
    }
    // Closing the write end after all input gives the child end of file on its standard input.
    close(inPipe[1]);
    m_out = outPipe[0];
    m_err = errPipe[0];
}

ChildProcess::~ChildProcess()
{
    // A child that was never waited for is killed and reaped; wait also collects its remaining
    // standard error for the report below.
    if (!m_waited) {
        kill(m_pid, SIGKILL);
        wait(std::chrono::seconds(10));
    }
    // Only when the test has failed. The report shows at most the last 256 KiB and adds a newline
    // when the text lacks one; back() is only reached for non-empty text.
    if (::testing::Test::HasFailure() && !m_result.err.empty()) {
        constexpr std::size_t kShownBytes = 256 * 1024;
        const std::string& err = m_result.err;
        const bool cut = err.size() > kShownBytes;
        std::fprintf(stderr, "--- standard error of %s (pid %d)%s ---\n%s%s--- end of its standard error ---\n",
                     m_program.c_str(), m_pid, cut ? ", its end" : "",
                     (cut ? err.substr(err.size() - kShownBytes) : err).c_str(), err.back() == '\n' ? "" : "\n");
        std::fflush(stderr);
    }
}

bool ChildProcess::pump(std::chrono::milliseconds timeout)
{
    // A closed pipe carries fd -1, which poll skips, leaving its revents at 0.
    pollfd fds[2] = {{m_out, POLLIN, 0}, {m_err, POLLIN, 0}};
    if (m_out < 0 && m_err < 0) {
        return false;
    }
    const int ready = poll(fds, 2, static_cast<int>(timeout.count()));
    // An interrupted poll reads nothing, because revents stay 0, and still answers whether a pipe
    // is open, so callers simply go round again.
    if (ready < 0 && errno != EINTR) {
        return false;
    }
    for (int i = 0; i < 2; ++i) {
        // POLLHUP and POLLERR are read too: the read then returns 0 or fails, which closes that
        // pipe and marks it -1.
        if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0) {
                close(fds[i].fd);
                (i == 0 ? m_out : m_err) = -1;
            } else {
                (i == 0 ? m_result.out : m_result.err).append(buffer, static_cast<size_t>(n));
            }
        }
    }
    return m_out >= 0 || m_err >= 0;
}

const std::string& ChildProcess::out()
{
    // Reads until a round brings nothing new.
    for (size_t before = SIZE_MAX; before != m_result.out.size() + m_result.err.size();) {
        before = m_result.out.size() + m_result.err.size();
        if (!pump(std::chrono::milliseconds(0))) {
            break;
        }
    }
    return m_result.out;
}

bool ChildProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (m_result.out.find(text) == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Each pump waits at most 100 ms or the time left. A false pump means both pipes closed,
        // so the final find decides.
        if (left.count() <= 0 || !pump(std::min(left, std::chrono::milliseconds(100)))) {
            return m_result.out.find(text) != std::string::npos;
        }
    }
    return true;
}

void ChildProcess::signal(int signal)
{
    // Once the child is reaped its pid may belong to another process, so no signal is sent.
    if (!m_waited) {
        kill(m_pid, signal);
    }
}

ChildResult ChildProcess::wait(std::chrono::milliseconds timeout)
{
    if (m_waited) {
        return m_result;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool killed = false;
    while (true) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // At the deadline SIGKILL is sent once; after that, pump waits in one-second steps until
        // both pipes report end of file.
        if (left.count() <= 0 && !killed) {
            kill(m_pid, SIGKILL);
            killed = true;
        }
        if (!pump(killed ? std::chrono::milliseconds(1000) : std::min(left, std::chrono::milliseconds(1000)))) {
            break;
        }
    }
    int status = 0;
    // waitpid runs only after both pipes have closed.
    waitpid(m_pid, &status, 0);
    m_waited = true;
    // A signal leaves exitCode at its default of -1 and records the signal number instead.
    if (WIFEXITED(status)) {
        m_result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        m_result.signal = WTERMSIG(status);
    }
    return m_result;
}

ChildResult runChild(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const std::string& input, std::chrono::milliseconds timeout)
{
    // The temporary is destroyed after wait, so its destructor can still print standard error when
    // the test has failed.
    return ChildProcess(argv, env, input).wait(timeout);
}

void writeFile(const std::filesystem::path& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::vector<int> childProcesses(int parent, bool zombiesOnly)
{
    std::vector<int> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Only all-digit entries of /proc are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        // "pid (name) state ppid ...": the name may hold blanks and parentheses.
        const std::string stat = readFile(entry.path() / "stat");
        // The last ')' ends the name, even a name holding ')'. A text too short to carry a state
        // and a parent after it is skipped, including the empty read of a process that just ended.
        const size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 4 > stat.size()) {
            continue; // gone meanwhile
        }
        // Reading starts at the state letter: "12 (a b) S 1 ..." gives state 'S' and parent 1.
        std::istringstream fields(stat.substr(close + 2));
        char state = 0;
        int ppid = 0;
        if (fields >> state >> ppid && ppid == parent && (!zombiesOnly || state == 'Z')) {
            children.push_back(std::stoi(name));
        }
    }
    return children;
}

std::string readFile(const std::filesystem::path& path)
{
    // Binary mode returns the bytes unchanged.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

size_t residentBytes(int pid)
{
    // pid 0 means this process. The second statm field counts resident pages: 2000 pages of 4096
    // bytes give 8192000. An unreadable file leaves it at 0.
    std::ifstream statm(pid == 0 ? std::string("/proc/self/statm") : "/proc/" + std::to_string(pid) + "/statm");
    size_t pages = 0;
    size_t resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

namespace {

std::string procFile(int pid, const char* name)
{
    return (pid == 0 ? std::string("/proc/self/") : "/proc/" + std::to_string(pid) + "/") + name;
}

} // namespace

bool restartResidentPeak(int pid)
{
    std::ofstream clear(procFile(pid, "clear_refs"));
    clear << "5"; // the peak resident size only (since Linux 4.0)
    clear.close();
    // close flushes the write, so the stream state shows whether the kernel took it; success also
    // needs a VmHWM line that reads above 0.
    return static_cast<bool>(clear) && residentPeakBytes(pid) > 0;
}

size_t residentPeakBytes(int pid)
{
    std::ifstream status(procFile(pid, "status"));
    std::string line;
    while (std::getline(status, line)) {
        // VmHWM is given in kB, and strtoull skips the blanks after the label: "VmHWM:    5120 kB"
        // gives 5242880.
        if (line.rfind("VmHWM:", 0) == 0)
            return static_cast<size_t>(std::strtoull(line.c_str() + 6, nullptr, 10)) * 1024;
    }
    return 0;
}

double processorSeconds(int pid)
{
    // After the command's closing parenthesis: state is field 3, utime 14 and stime 15.
    const std::string stat = readFile(procFile(pid, "stat"));
    // Fields after ") " are numbered from 3; the loop stops at 15 and adds the utime and stime
    // ticks. 150 + 50 ticks at 100 per second gives 2.0 seconds.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int n = 3; n <= 15 && fields >> field; ++n) {
        if (n >= 14) {
            ticks += std::stod(field);
        }
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::optional<ServerEnd> serverEndOf(int serverPort, int clientPort)
{
    std::ifstream table("/proc/net/tcp");
    std::string line;
    // Addresses are hex IP:port, so a local "...:1F90" is port 8080.
    std::getline(table, line); // the heading
    while (std::getline(table, line)) {
        std::istringstream row(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        // The fifth column is tx_queue:rx_queue, and an rx_queue of 0 means everything received
        // was read; the inode is the tenth column.
        row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        const auto portOf = [](const std::string& address) {
            return std::stoi(address.substr(address.find(':') + 1), nullptr, 16);
        };
        // Only ports are compared, not addresses, and the first matching row wins.
        if (portOf(local) == serverPort && portOf(remote) == clientPort) {
            return ServerEnd{std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16) == 0, inode};
        }
    }
    return std::nullopt;
}

bool holdsSocket(int pid, unsigned long inode)
{
    // A socket descriptor's link in /proc/PID/fd reads "socket:[inode]". A gone or unreadable fd
    // folder sets error and ends the loop with false.
    const std::string name = "socket:[" + std::to_string(inode) + "]";
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        std::error_code unreadable;
        // An entry that vanished or cannot be read gives an empty path, which never matches.
        if (std::filesystem::read_symlink(it->path(), unreadable).string() == name) {
            return true;
        }
    }
    return false;
}

unsigned long askAndReset(int port, const std::string& request)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return 0;
    }
    // Set before connect, so the limit applies from the start of the connection.
    const int window = 64 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    unsigned long inode = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        sockaddr_in own{};
        socklen_t ownSize = sizeof own;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &ownSize);
        // Polls with waitFor's default deadline until the server's row shows nothing unread and a
        // nonzero inode; the own port from getsockname picks out this connection.
        waitFor([&] {
            const std::optional<ServerEnd> end = serverEndOf(port, ntohs(own.sin_port));
            inode = end && end->readAll ? end->inode : 0;
            return inode != 0;
        });
    }
    // Linger on with zero time makes close send a reset and drop unsent data instead of a normal
    // close. Any failure above leaves the answer 0.
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
    return inode;
}

bool threadSleeps(int tid)
{
    // The state follows the command name, which may itself hold spaces and parentheses.
    const std::string stat = readFile("/proc/self/task/" + std::to_string(tid) + "/stat");
    const size_t end = stat.rfind(')');
    // The state letter sits two past ')', as in ") S 1". An ended thread's file reads empty, so
    // rfind fails and the answer is false.
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'S';
}

} // namespace Vorn::Test

namespace Vorn::Test {

namespace {

// The child's half of runInPrivateNetwork: false when a namespace step is refused.
bool enterPrivateNetwork(const std::string& resolvConf)
{
    // New network and mount namespaces for this child only; unshare needs the privilege to create
    // them.
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
        return false;
    // Mounts made here stay here.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    // Bind-mounts the temp file over /etc/resolv.conf. The previous step made mounts private, so
    // the parent keeps its own file.
    if (::mount(resolvConf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
        return false;
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return false;
    // Loopback starts down in a new network namespace. Reading its flags and setting them back
    // with IFF_UP keeps the others.
    ifreq up{};
    std::strncpy(up.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &up) == 0;
    up.ifr_flags |= IFF_UP;
    ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &up) == 0;
    rtentry route{};
    auto* dst = reinterpret_cast<sockaddr_in*>(&route.rt_dst);
    auto* mask = reinterpret_cast<sockaddr_in*>(&route.rt_genmask);
    dst->sin_family = AF_INET;
    ::inet_pton(AF_INET, "192.0.2.0", &dst->sin_addr);
    mask->sin_family = AF_INET;
    ::inet_pton(AF_INET, "255.255.255.0", &mask->sin_addr);
    char device[] = "lo";
    route.rt_dev = device;
    route.rt_flags = RTF_UP;
    ok = ok && ::ioctl(fd, SIOCADDRT, &route) == 0;
    ::close(fd);
    return ok;
}

} // namespace

namespace {

// Runs `check` in a forked child after `enter` has prepared it; the child's text comes back
// through a pipe. nullopt when `enter` is refused.
std::optional<std::string> runInChild(const std::function<bool()>& enter, const std::function<std::string()>& check)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::close(fds[0]);
        // Exit code 3 tells the parent the setup was refused. _exit skips the exit handlers and
        // destructors the child copied from the parent.
        if (!enter())
            ::_exit(3);
        std::string result;
        try {
            result = check();
        } catch (const std::exception& e) {
            // An exception becomes text, so it reaches the parent instead of ending the child.
            result = std::string("exception: ") + e.what();
        }
        // Short writes are retried; the write end closes at _exit.
        for (size_t done = 0; done < result.size();) {
            const ssize_t n = ::write(fds[1], result.data() + done, result.size() - done);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string result;
    char buffer[4096];
    // Reads until end of file, which comes when both write ends are closed: the child's at _exit,
    // the parent's just above. EINTR makes it read again.
    for (;;) {
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n > 0)
            result.append(buffer, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // 3 means refused, giving nullopt; any other failure, including death by a signal, throws.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3)
        return std::nullopt;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("the test's child process failed");
    return result;
}

} // namespace

std::optional<std::string> runInPrivateNetwork(const std::function<std::string()>& check)
{
    // dir lives until runInChild returns, so the file exists while the child bind-mounts it, and
    // the parent removes it afterwards.
    TempDir dir;
    const std::string resolvConf = (dir / "resolv.conf").string();
    // A one-second timeout and a single attempt keep each failed lookup short.
    writeFile(resolvConf, "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
    return runInChild([&] { return enterPrivateNetwork(resolvConf); }, check);
}

std::optional<std::string> runOnSmallDisk(uint64_t bytes,
                                          const std::function<std::string(const std::filesystem::path&)>& check)
{
    TempDir dir;
    const std::string folder = dir.path().string();
    // tmpfs takes its size in bytes, e.g. size=65536. It is mounted over the folder in the child's
    // namespace only, so the parent removes an empty folder.
    const std::string options = "size=" + std::to_string(bytes);
    return runInChild(
        [&] {
            return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                   ::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
        },
        [&] { return check(dir.path()); });
}

void fillDisk(const std::filesystem::path& file)
{
    std::ofstream out(file, std::ios::binary | std::ios::app);
    const std::string block(4096, 'f');
    // Whole 4096-byte blocks, each flushed, so a full disk shows up as a failed flush.
    while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {
    }
    // Whatever room a partial block left.
    out.clear();
    for (char byte = 'f'; out.put(byte) && out.flush();) {
    }
}

std::string runUnprivileged(const std::function<std::string()>& check)
{
    // Here, for a non-root user, an exception from check propagates, while in the root branch it
    // comes back as "exception: ..." text.
    if (::geteuid() != 0)
        return check();
    // Root passes every permission check: the check runs as nobody (65534) in a child.
    const auto result =
        runInChild([] { return ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0; }, check);
    if (!result)
        throw std::runtime_error("cannot drop to another user");
    return *result;
}

std::string readBootLogs(const std::filesystem::path& folder)
{
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        // Sorted by full path, so names that differ only in the part between prefix and suffix
        // come in that part's text order.
        if (name.starts_with("bootlog-") && name.ends_with(".txt")) {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    std::string text;
    for (const auto& file : files) {
        text += readFile(file);
    }
    return text;
}

std::string fixtureProgram(const std::string& name)
{
    // /proc/self/exe resolves to the running test program, whose folder holds the fixtures.
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / name).string();
}

uint32_t win32CodeOf(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const Vorn::Win32Exception& e) {
        // Only Win32Exception is caught; any other exception passes through.
        return static_cast<uint32_t>(e.code());
    }
    return 0;
}

} // namespace Vorn::Test

namespace Vorn::Test {

NotifySocket::NotifySocket(const std::filesystem::path& path) : m_path(path.string())
{
    // The datagram Unix socket's bind creates the socket file at the path, and fails when a file
    // is already there.
    m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", m_path.c_str());
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("notify socket: bind failed | path=" + m_path + " | error=" + std::strerror(errno));
    }
}

NotifySocket::~NotifySocket()
{
    // Only the descriptor is closed; the socket file stays on disk.
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

std::string NotifySocket::next(std::chrono::milliseconds timeout)
{
    pollfd p{m_fd, POLLIN, 0};
    // Anything but one ready descriptor, whether a time-out or an error, gives "". Each recv
    // returns one datagram, cut at 4096 bytes.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) {
        return {};
    }
    char buffer[4096];
    const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

long peakResidentKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // On Linux, ru_maxrss is counted in KiB.
    return usage.ru_maxrss;
}

} // namespace Vorn::Test
