#include "support/TestPki.h"

#include <algorithm>
#include <arpa/inet.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <iostream>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <set>
#include <sstream>
#include <support/HostileClient.h>
#include <support/ManualClock.h>
#include <support/ServerFixture.h>
#include <support/TestSupport.h>
#include <support/TricklingClients.h>
#include <sys/socket.h>
#include <thread>
#include <Vorn/Async/Threads/Manager.h>
#include <Vorn/detail/UniqueFd.h>
#include <Vorn/Events/Manager.h>
#include <Vorn/Net/Ftp/RootFolder.h>
#include <Vorn/Net/Ftp/Server.h>
#include <Vorn/Net/Socket/ActiveSocket.h>
#include <Vorn/Net/Socket/PassiveSocket.h>
#include <Vorn/Net/Socket/SocketInputStream.h>
#include <Vorn/Tasks/Manager.h>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A raw control connection: sends lines, reads whole replies (multi-line ones up to "ddd ").
class Control {
public:
    explicit Control(int port)
    {
        m_socket.setTimeout(10s);
        m_socket.connectBlocking("127.0.0.1", port);
        m_input = std::make_shared<Vorn::Net::Socket::SocketInputStream>(&m_socket);
    }
    std::string reply()
    {
        std::string text = m_input->readLine();
        if (text.size() >= 4 && text[3] == '-') {
            const std::string end = text.substr(0, 3) + " ";
            for (std::string line = m_input->readLine();; line = m_input->readLine()) {
                text += "\n" + line;
                if (line.rfind(end, 0) == 0 || line.empty()) {
                    break;
                }
            }
        }
        return text;
    }
    void send(const std::string& text) { m_socket.sendBlocking(text.data(), static_cast<int>(text.size())); }
    int localPort() { return m_socket.localPort(); }
    std::string command(const std::string& line)
    {
        send(line + "\r\n");
        return reply();
    }

private:
    Vorn::Net::Socket::ActiveSocket m_socket;
    std::shared_ptr<Vorn::Net::Socket::SocketInputStream> m_input;
};

class FtpServerTest : public Vorn::Test::ServerFixture<Vorn::Net::Ftp::Server> {
protected:
    void SetUp() override
    {
        log->setMinimalLevel(Vorn::Log::Level::Trace);
        ServerFixture::SetUp();
        fs::create_directories(root());
    }
    void TearDown() override
    {
        // A login delay still waiting for the clock ends, so that the server can stop.
        clock->advance(std::chrono::hours(1));
        ServerFixture::TearDown();
    }
    fs::path root() const { return dir / "root"; }
    /// Temporary files of uploads left in the root.
    size_t uploadPartsLeft() const
    {
        size_t count = 0;
        for (const auto& entry : fs::directory_iterator(root())) {
            count += entry.path().filename().string().rfind(".upload-", 0) == 0 ? 1 : 0;
        }
        return count;
    }
    int start(Vorn::Net::TcpServer::SecurityLevel security = Vorn::Net::TcpServer::SecurityLevel::Off,
              std::chrono::milliseconds dataTimeout = 10s,
              const std::function<void(Vorn::Net::Ftp::Options&)>& adjust = {})
    {
        Vorn::Net::TcpServer::Options tcp = serverOptions("FTP");
        tcp.security = security;
        if (adjustTcp) {
            adjustTcp(tcp);
        }
        if (security != Vorn::Net::TcpServer::SecurityLevel::Off) {
            const auto& pki = Vorn::Test::TestPki::instance();
            tcp.tls.certFile = pki.path("localhost-chain.pem");
            tcp.tls.privateKeyFile = pki.path("localhost.key");
            tcp.tls.verifyPeer = false;
        }
        Vorn::Net::Ftp::Options options;
        options.user = "device";
        options.password = "s3cret-pw";
        options.rootDirectory = root().string();
        const int first = Vorn::Test::freeTcpPort();
        options.passivePortFrom = first;
        options.passivePortTo = first + 50;
        options.dataConnectionTimeout = dataTimeout;
        options.failedLoginDelay = 0ms;
        if (adjust) {
            adjust(options);
        }
        server = std::make_shared<Vorn::Net::Ftp::Server>(log, engine, tcp, options, clock);
        server->start();
        return server->port();
    }
    /// At the server's and the TCP server's own defaults: only the connection queue, the passive
    /// port range (and the certificate, with TLS) are the test's.
    int startAtTheDefaults(const std::string& queue, Vorn::Net::TcpServer::SecurityLevel security)
    {
        adjustTcp = [queue](Vorn::Net::TcpServer::Options& tcp) {
            tcp = Vorn::Net::TcpServer::Options{.name = tcp.name,
                                                .port = std::nullopt,
                                                .security = tcp.security,
                                                .tls = tcp.tls,
                                                .acceptQueue = "accept",
                                                .connectionQueue = queue};
        };
        return start(security, Vorn::Net::Ftp::Options{}.dataConnectionTimeout, [](Vorn::Net::Ftp::Options& options) {
            options.failedLoginDelay = Vorn::Net::Ftp::Options{}.failedLoginDelay;
        });
    }
    void stopServer()
    {
        server->stop();
        server.reset();
    }
    /// A client that gives its name at once.
    static Vorn::Test::NormalDialogue normalClient() { return {"220 ", "USER device\r\n", "331 "}; }
    std::string loggedText()
    {
        std::string text;
        for (const auto& record : log->records()) {
            text += record.message + " " + record.data + "\n";
        }
        return text;
    }

    Vorn::Test::TempDir dir;
    std::function<void(Vorn::Net::TcpServer::Options&)> adjustTcp;
    /// Runs the failed-login delay: no test waits for it in real time.
    std::shared_ptr<Vorn::Test::ManualClock> clock = std::make_shared<Vorn::Test::ManualClock>();
};

} // namespace

TEST_F(FtpServerTest, ControlDialogue)
{
    Control client(start());
    EXPECT_EQ(client.reply(), "220 Ready!");
    struct Step {
        const char* send;
        const char* reply;
    };
    const std::vector<Step> steps = {
        {"STOR x", "530 Not logged in"},
        {"PWD", "530 Not logged in"},
        {"feat", "211-Features:\n AUTH TLS\n UTF8\n PBSZ\n PROT\n211 End."},
        {"AUTH TLS", "431 Unable to accept security mechanism."},
        {"AUTH", "500 Argument required."},
        {"PASS s3cret-pw", "503 Bad sequence of commands. Username required first."},
        {"user device", "331 Username ok, need password."},
        {"USER intruder", "501 Invalid username provided."},
        {"PASS wrong", "501 Invalid password provided"},
        {"PASS s3cret-pw", "230 Login successful."},
        {"TYPE i", "504 Command not implemented for that parameter."},
        {"OPTS utf8 on", "504 Command not implemented for that parameter."},
        {"PBSZ 0", "200 OK."},
        {"PROT P", "534 Request denied for policy reasons."},
        {"PROT C", "200 OK."},
        {"CWD", "500 Argument required."},
        {"CWD a/b", "250 Command succesful."},
        {"CDUP", "250 Command succesful."},
        {"PWD", "257 \"/a/\" is current directory."},
        {"CWD /", "250 Command succesful."},
        {"CWD ..", "250 Command succesful."},
        {"PWD", "257 \"/\" is current directory."},
        {"LIST", "503 Bad sequence of commands."},
        {"NLST x", "504 Command not implemented for that parameter."},
        {"EPSV ALL", "504 Command not implemented for that parameter."},
        {"NOOP", "200 OK."},
        {"ABOR", "225 No transfer to abort."},
        {"XYZ", "502 Command not supported."},
        {"REIN", "220 Service ready for new user."},
        {"PWD", "530 Not logged in"},
        {"QUIT", "221 Service closing control connection"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.send);
        EXPECT_EQ(client.command(step.send), step.reply);
    }
    server->stop();
    server.reset();
    EXPECT_NE(loggedText().find("Received command: PASS\n"), std::string::npos);
    EXPECT_EQ(loggedText().find("s3cret-pw"), std::string::npos) << "the password never reaches the log";
}

TEST_F(FtpServerTest, LoginWaitsForTlsWhenRequiredAndFailuresAreDelayed)
{
    {
        Control client(start(Vorn::Net::TcpServer::SecurityLevel::StartTls, 10s,
                             [](Vorn::Net::Ftp::Options& options) { options.requireTls = true; }));
        client.reply();
        EXPECT_EQ(client.command("USER device"), "530 TLS required before login.");
        EXPECT_EQ(client.command("PASS s3cret-pw"), "503 Bad sequence of commands. Username required first.");
        server->stop();
    }
    Control client(start(Vorn::Net::TcpServer::SecurityLevel::Off, 10s,
                         [](Vorn::Net::Ftp::Options& options) { options.failedLoginDelay = 300ms; }));
    client.reply();
    struct Step {
        const char* send;
        const char* reply;
        bool delayed;
    };
    for (const Step& step : {Step{"USER intruder", "501 Invalid username provided.", true},
                             {"USER device", "331 Username ok, need password.", false},
                             {"PASS s3cret-pX", "501 Invalid password provided", true},
                             {"PASS s3cret-pw", "230 Login successful.", false}}) {
        SCOPED_TRACE(step.send);
        const auto began = clock->steadyTime();
        if (!step.delayed) {
            EXPECT_EQ(client.command(step.send), step.reply);
            continue;
        }
        // The reply waits for the clock: it comes once the clock has reached the end of the delay.
        auto reply = std::async(std::launch::async, [&] { return client.command(step.send); });
        ASSERT_TRUE(clock->advanceToNextWait());
        EXPECT_EQ(reply.get(), step.reply);
        EXPECT_GE(clock->steadyTime() - began, 300ms);
    }
}

TEST_F(FtpServerTest, RealClientsUploadAndList)
{
    const int port = start(Vorn::Net::TcpServer::SecurityLevel::StartTls);
    fs::create_directories(dir / "outside");
    fs::create_directory_symlink(dir / "outside", root() / "link");
    Vorn::Test::writeFile(dir / "payload.bin", std::string(100000, 'p'));
    Vorn::Test::writeFile(dir / "client.py", R"PY(
import ftplib, io, socket, sys
port = int(sys.argv[1])
out = []

def plain():
    f = ftplib.FTP()
    f.connect("127.0.0.1", port, timeout=20)
    f.login("device", "s3cret-pw")
    return f

def cmd(f, line):
    try:
        return f.sendcmd(line)
    except ftplib.all_errors as e:
        return str(e)

f = plain()
out.append(cmd(f, "TYPE i").split()[0])
out.append(f.sendcmd("TYPE I"))
out.append(f.sendcmd("OPTS UTF8 ON"))
out.append(f.sendcmd("CWD new/sub"))
out.append(f.sendcmd("PWD"))
out.append(f.sendcmd("CWD ../../../x"))
out.append(f.sendcmd("PWD"))
out.append(f.sendcmd("CDUP"))
out.append(f.sendcmd("CWD My Folder"))
f.storbinary("STOR report with blanks.txt", io.BytesIO(b"hello"))
out.append(str(f.nlst()))
lines = []
f.retrlines("LIST", lines.append)
out.append("|".join(lines))
for command in ("CWD /link", "STOR /link/evil.txt", "STOR ../../link/evil.txt"):
    try:
        out.append(f.sendcmd(command) if command.startswith("CWD") else f.storbinary(command, io.BytesIO(b"x")))
    except ftplib.error_perm as e:
        out.append(str(e))
f.storbinary("STOR ..\\..\\escape.txt", io.BytesIO(b"kept inside"))
out.append("escape stored")
# One passive listener takes one data connection: a second STOR needs a new PASV, and the port is
# closed once the first transfer is done.
f.sendcmd("CWD /")
reply = f.sendcmd("PASV")
numbers = reply[reply.index("(") + 1:reply.index(")")].split(",")
data_port = int(numbers[4]) * 256 + int(numbers[5])
f.putcmd("STOR one.txt")
data = socket.create_connection(("127.0.0.1", data_port))
out.append(f.getresp())
data.sendall(b"1")
data.close()
out.append(f.getresp())
out.append(cmd(f, "STOR two.txt"))
try:
    socket.create_connection(("127.0.0.1", data_port), timeout=5).close()
    out.append("connected")
except ConnectionRefusedError:
    out.append("refused")
f.quit()

t = ftplib.FTP_TLS()
t.connect("127.0.0.1", port, timeout=20)
t.auth()
t.login("device", "s3cret-pw")
t.prot_p()
t.storbinary("STOR /secure.bin", open(sys.argv[2], "rb"))
out.append(str(sorted(t.nlst())))
t.quit()
print("\n".join(out))
)PY");
    const auto result = Vorn::Test::runChild(
        {"/usr/bin/python3", (dir / "client.py").string(), std::to_string(port), (dir / "payload.bin").string()});
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    std::vector<std::string> lines;
    std::istringstream text(result.out);
    for (std::string line; std::getline(text, line);) {
        lines.push_back(line);
    }
    // The client's lines in order: a reply as it must read, or a pattern where it carries a time.
    enum class Match { Exactly, Pattern, Contains };
    struct Expected {
        const char* text;
        Match match = Match::Exactly;
    };
    const Expected expected[] = {
        {"504"},
        {"200 OK."},
        {"202 UTF8 support is always on, no need to send this command."},
        {"250 Command succesful."},
        {"257 \"/new/sub/\" is current directory."},
        {"250 Command succesful."},
        {"257 \"/x/\" is current directory."},
        {"250 Command succesful."},
        {"250 Command succesful."},
        {"['report with blanks.txt']"},
        // The line of `ls -l`, which clients parse for size and time.
        {R"(-rw-r--r-- 1 ftp ftp +5 (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ \d]\d (\d\d:\d\d| \d{4}) report with blanks.txt)",
         Match::Pattern},
        // A link out of the root: neither entered nor written through.
        {"550 Requested action not taken."},
        {"550 Requested action not taken."},
        {"550 Requested action not taken."},
        {"escape stored"},
        {"150 Opening data connection."},
        {"226 Operation successful."},
        {"503 Bad sequence of commands."},
        {"refused"},
        {"'secure.bin'", Match::Contains},
    };
    ASSERT_EQ(lines.size(), std::size(expected)) << result.out;
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(i);
        switch (expected[i].match) {
        case Match::Exactly:
            EXPECT_EQ(lines[i], expected[i].text);
            break;
        case Match::Pattern:
            EXPECT_TRUE(std::regex_match(lines[i], std::regex(expected[i].text))) << lines[i];
            break;
        case Match::Contains:
            EXPECT_NE(lines[i].find(expected[i].text), std::string::npos) << lines[i];
            break;
        }
    }

    EXPECT_EQ(Vorn::Test::readFile(root() / "My Folder" / "report with blanks.txt"), "hello");
    EXPECT_EQ(Vorn::Test::readFile(root() / "escape.txt"), "kept inside");
    EXPECT_TRUE(fs::is_empty(dir / "outside"));
    EXPECT_TRUE(fs::is_directory(root() / "new" / "sub"));
    EXPECT_TRUE(fs::is_directory(root() / "x"));
    EXPECT_EQ(Vorn::Test::readFile(root() / "one.txt"), "1");
    EXPECT_FALSE(fs::exists(root() / "two.txt"));
    EXPECT_EQ(fs::file_size(root() / "secure.bin"), 100000u);
    for (const auto& entry : fs::directory_iterator(root())) {
        EXPECT_EQ(entry.path().filename().string().find(".upload-"), std::string::npos) << "no temporary left";
    }

    auto curl = Vorn::Test::runChild({"/usr/bin/curl", "-sS", "--max-time", "30", "-u", "device:s3cret-pw", "-T",
                                      (dir / "payload.bin").string(),
                                      "ftp://127.0.0.1:" + std::to_string(port) + "/curl/dir/"});
    EXPECT_EQ(curl.exitCode, 0) << curl.err;
    EXPECT_EQ(fs::file_size(root() / "curl" / "dir" / "payload.bin"), 100000u);

    auto lftp = Vorn::Test::runChild({"/usr/bin/lftp", "-c",
                                      "set ftp:ssl-force true; set ssl:verify-certificate no; set net:max-retries 1; "
                                      "set net:timeout 20; open -u device,s3cret-pw ftp://127.0.0.1:" +
                                          std::to_string(port) + "; cd lftp; put " + (dir / "payload.bin").string() +
                                          " -o copy.bin; cls -l"},
                                     {"HOME=" + dir.path().string()});
    EXPECT_EQ(lftp.exitCode, 0) << lftp.out << lftp.err;
    // lftp reads the listing's sizes and times, not only its names.
    EXPECT_TRUE(std::regex_search(lftp.out, std::regex(R"(100000 +\S+ +\S+ +\S+ *copy\.bin)"))) << lftp.out;
    EXPECT_EQ(fs::file_size(root() / "lftp" / "copy.bin"), 100000u);
}

TEST_F(FtpServerTest, OpensslAuthTlsLogsInOverAVerifiedSession)
{
    const int port = start(Vorn::Net::TcpServer::SecurityLevel::StartTls);
    const auto& pki = Vorn::Test::TestPki::instance();
    // s_client sends AUTH TLS itself, checks the chain and the name, then our lines go over TLS.
    const auto result = Vorn::Test::runChild(
        {"/usr/bin/openssl", "s_client", "-starttls", "ftp", "-connect", "127.0.0.1:" + std::to_string(port), "-CAfile",
         pki.path("root.pem"), "-verify_return_error", "-verify_hostname", "localhost", "-crlf", "-quiet"},
        {}, "USER device\nPASS s3cret-pw\nPBSZ 0\nPROT P\nCWD over tls\nPWD\nQUIT\n");
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("230 Login successful."), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("257 \"/over tls/\" is current directory."), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("221 Service closing control connection"), std::string::npos) << result.out;
    EXPECT_TRUE(fs::is_directory(root() / "over tls"));
    server->stop(); // hands every connection's log to the server's log
    server.reset();
    EXPECT_NE(loggedText().find("Received command: PASS\n"), std::string::npos);
    EXPECT_EQ(loggedText().find("s3cret-pw"), std::string::npos);
}

TEST_F(FtpServerTest, DataConnectionFromAnotherAddressIsTurnedAway)
{
    // The stranger connects first, so it is the first the server accepts: turned away, the wait
    // goes on and the client of the control connection gets in.
    const int port = start();
    Vorn::Test::TempDir scripts;
    Vorn::Test::writeFile(scripts / "data.py", R"PY(
import re, socket, sys
control = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=20)
reader = control.makefile("rb")
def ask(line=None):
    if line:
        control.sendall(line.encode() + b"\r\n")
    return reader.readline().decode().strip()
ask()
ask("USER device")
ask("PASS s3cret-pw")
port = int(re.search(r"\|\|\|(\d+)\|", ask("EPSV")).group(1))
print(ask("STOR upload.txt"))
stranger = socket.socket()
stranger.bind(("127.0.0.2", 0))
stranger.connect(("127.0.0.1", port))
stranger.sendall(b"evil")
stranger.close()
# Connected after the 150, it keeps its socket until the reply: a socket closed before the
# server takes it names no user.
own = socket.create_connection(("127.0.0.1", port), timeout=20)
own.sendall(b"good")
own.shutdown(socket.SHUT_WR)
print(ask())
own.close()
)PY");
    const auto result =
        Vorn::Test::runChild({"/usr/bin/python3", (scripts / "data.py").string(), std::to_string(port)});
    EXPECT_EQ(result.out, "150 Opening data connection.\n226 Operation successful.\n") << result.err << loggedText();
    // The connection's log reaches the server's log when the connection ends.
    EXPECT_TRUE(Vorn::Test::waitFor([&] {
        return loggedText().find("Data connection from another address refused | address=127.0.0.2") !=
               std::string::npos;
    })) << loggedText();
    EXPECT_EQ(Vorn::Test::readFile(root() / "upload.txt"), "good");
}

// A plain TCP connection to a port of 127.0.0.1; -1 (errno set) when it could not connect. Plain
// system calls: it may run in a forked child.
// Bytes the server has yet to read on its end of the loopback connection from `clientPort` to
// `serverPort` (its receive queue as /proc/net lists it); -1 when no such connection is listed.
long unreadByServer(int serverPort, int clientPort)
{
    const auto port = [](const std::string& address) {
        return std::stoi(address.substr(address.rfind(':') + 1), nullptr, 16);
    };
    // A listener on both loopback addresses may hold an IPv4 client on an IPv6 socket.
    for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream table(path);
        std::string line;
        std::getline(table, line); // the heading
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues;
            fields >> slot >> local >> remote >> state >> queues;
            if (port(local) == serverPort && port(remote) == clientPort) {
                return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
            }
        }
    }
    return -1;
}

Vorn::detail::UniqueFd connectToLoopback(int port)
{
    Vorn::detail::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        const int failure = errno;
        fd.reset();
        errno = failure;
    }
    return fd;
}

// Connects to a data port of 127.0.0.1, sends `payload`, closes its sending side and returns what
// it received until the server closed (at most 10 s), or "refused"/"no connection" when it could
// not connect. Plain system calls: it runs in a forked child.
std::string raceToDataPort(int port, const std::string& payload)
{
    Vorn::detail::UniqueFd fd = connectToLoopback(port);
    if (fd.get() < 0) {
        return errno == ECONNREFUSED ? "refused" : "no connection";
    }
    timeval limit{10, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (!payload.empty()) {
        (void)::send(fd.get(), payload.data(), payload.size(), MSG_NOSIGNAL);
    }
    ::shutdown(fd.get(), SHUT_WR);
    std::string received;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd.get(), buffer, sizeof buffer, 0)) > 0;) {
        received.append(buffer, static_cast<size_t>(n));
    }
    return received;
}

// Greeted and logged in as the test's user.
bool logIn(Control& client)
{
    client.reply();
    client.command("USER device");
    return client.command("PASS s3cret-pw") == "230 Login successful.";
}

// The data port an EPSV names.
int passivePort(Control& client)
{
    const std::string epsv = client.command("EPSV");
    return std::stoi(epsv.substr(epsv.find("|||") + 3));
}

TEST_F(FtpServerTest, AborOutsideATransferClosesAWaitingListener)
{
    Control client(start());
    ASSERT_TRUE(logIn(client));
    const int port = passivePort(client);
    EXPECT_EQ(client.command("ABOR"), "226 Closing data connection.");
    EXPECT_EQ(raceToDataPort(port, ""), "refused");
    EXPECT_EQ(client.command("LIST"), "503 Bad sequence of commands.");
    EXPECT_EQ(client.command("ABOR"), "225 No transfer to abort.");
}

TEST_F(FtpServerTest, AnotherLocalUserRacingToTheDataPortGetsNothingAndChangesNothing)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a second local user needs root to switch to";
    }
    Control client(start());
    ASSERT_TRUE(logIn(client));
    Vorn::Test::writeFile(root() / "keep.txt", "earlier");
    const auto dataPort = [&] { return passivePort(client); };
    // The other user (nobody) connects first, while the server waits for the data connection: it
    // is turned away without a byte, and the user's own connection is the one served.
    for (const std::string command : {"STOR keep.txt", "LIST"}) {
        SCOPED_TRACE(command);
        const std::string before = Vorn::Test::readFile(root() / "keep.txt");
        const int port = dataPort();
        ASSERT_EQ(client.command(command), "150 Opening data connection.");
        EXPECT_EQ(Vorn::Test::runUnprivileged([port] { return raceToDataPort(port, "intruder's bytes"); }), "");
        EXPECT_EQ(Vorn::Test::readFile(root() / "keep.txt"), before);
        const bool upload = command.rfind("STOR", 0) == 0;
        EXPECT_EQ(raceToDataPort(port, upload ? "user's bytes" : "").find("keep.txt") != std::string::npos, !upload);
        EXPECT_EQ(client.reply(), "226 Operation successful.");
        // The listener took its one connection and is gone.
        EXPECT_EQ(raceToDataPort(port, ""), "refused");
    }
    EXPECT_EQ(Vorn::Test::readFile(root() / "keep.txt"), "user's bytes");
    server->stop();
    server.reset();
    EXPECT_NE(loggedText().find("Data connection from another local user refused"), std::string::npos) << loggedText();

    // Passive ports are drawn at random from the range, not the first free one each time.
    Control again(start());
    again.reply();
    again.command("USER device");
    again.command("PASS s3cret-pw");
    std::set<int> ports;
    for (int i = 0; i < 8; ++i) {
        ports.insert(std::stoi(again.command("EPSV").substr(39)));
    }
    EXPECT_GE(ports.size(), 2u);
}

TEST_F(FtpServerTest, ADataConnectionClosedBeforeItsUserIsKnownIsRefused)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a second local user needs root to switch to";
    }
    // A closed socket names no user (the kernel reports uid 0 for it): the server runs as root and
    // so does its client, so taking it for root would hand nobody's bytes the user's upload.
    Control client(start(Vorn::Net::TcpServer::SecurityLevel::Off, 2s));
    ASSERT_TRUE(logIn(client));
    Vorn::Test::writeFile(root() / "keep.txt", "earlier");
    const auto dataPort = [&] { return passivePort(client); };
    int port = dataPort();
    ASSERT_EQ(Vorn::Test::runUnprivileged(
                  [port] { return Vorn::Test::sendAndLeave(port, "intruder's bytes") ? "sent" : "no"; }),
              "sent");
    ASSERT_EQ(client.command("STOR keep.txt"), "150 Opening data connection.");
    EXPECT_EQ(Vorn::Test::readFile(root() / "keep.txt"), "earlier");
    // The user's own connection is still taken after the refused one.
    EXPECT_EQ(raceToDataPort(port, "user's bytes"), "");
    EXPECT_EQ(client.reply(), "226 Operation successful.");
    EXPECT_EQ(Vorn::Test::readFile(root() / "keep.txt"), "user's bytes");

    // Alone, the refused connection ends the wait with a 425 that says why.
    port = dataPort();
    ASSERT_TRUE(Vorn::Test::runUnprivileged(
                    [port] { return Vorn::Test::sendAndLeave(port, "again") ? "sent" : "no"; }) == "sent");
    ASSERT_EQ(client.command("STOR keep.txt"), "150 Opening data connection.");
    ASSERT_TRUE(clock->advanceToNextWait()); // to the end of the wait for the user's own
    const std::string refused = client.reply();
    EXPECT_EQ(refused.rfind("425 ", 0), 0u) << refused;
    EXPECT_NE(refused.find("closed before its user could be checked"), std::string::npos) << refused;
    EXPECT_EQ(Vorn::Test::readFile(root() / "keep.txt"), "user's bytes");

    // A quick client connects, sends the command, sends its bytes on the 150 and closes at once
    // (as curl and ftplib do with a small file): its connection is checked while it is still open.
    for (int round = 0; round < 20; ++round) {
        port = dataPort();
        Vorn::detail::UniqueFd fd = connectToLoopback(port);
        ASSERT_GE(fd.get(), 0);
        ASSERT_EQ(client.command("STOR quick.txt"), "150 Opening data connection.");
        const std::string bytes = "round " + std::to_string(round);
        ASSERT_EQ(::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
        fd.reset();
        ASSERT_EQ(client.reply(), "226 Operation successful.") << round;
        EXPECT_EQ(Vorn::Test::readFile(root() / "quick.txt"), bytes);
    }
}

TEST_F(FtpServerTest, AQuickClientWhoseConnectionArrivesJustAfterItsCommandIsServed)
{
    // Its connection reaches the listener a moment after the command (as the last step of a
    // handshake can on a busy machine); on the 150 it sends its bytes and closes at once. The
    // connection is checked before the 150, while it still names its user, in every round.
    const int serverPort = start();
    Control client(serverPort);
    ASSERT_TRUE(logIn(client));
    for (int round = 0; round < 10; ++round) {
        const int port = passivePort(client);
        client.send("STOR late.txt\r\n");
        // Connects once the server has read the command, so the connection comes after it.
        ASSERT_TRUE(Vorn::Test::waitFor([&] { return unreadByServer(serverPort, client.localPort()) == 0; }));
        Vorn::detail::UniqueFd fd = connectToLoopback(port);
        ASSERT_GE(fd.get(), 0);
        ASSERT_EQ(client.reply(), "150 Opening data connection.");
        const std::string bytes = "late " + std::to_string(round);
        ASSERT_EQ(::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
        fd.reset();
        ASSERT_EQ(client.reply(), "226 Operation successful.") << round;
        EXPECT_EQ(Vorn::Test::readFile(root() / "late.txt"), bytes);
    }
}

TEST_F(FtpServerTest, AnUploadCutOffKeepsTheEarlierFile)
{
    const int port = start();
    const std::string earlier(100000, 'e');
    Vorn::Test::writeFile(root() / "keep.bin", earlier);
    const auto connectionsEnded = [&] {
        size_t count = 0;
        for (const auto& record : log->records()) {
            count += record.message.starts_with("TCP connection log (FTP)") ? 1 : 0;
        }
        return count;
    };
    struct Case {
        const char* name;
        bool abort; // ABOR on the control connection, else both connections closed (the client killed)
    };
    for (const Case& c : {Case{"both connections closed", false}, Case{"ABOR", true}}) {
        SCOPED_TRACE(c.name);
        const size_t ended = connectionsEnded();
        auto client = std::make_unique<Control>(port);
        client->reply();
        client->command("USER device");
        ASSERT_EQ(client->command("PASS s3cret-pw"), "230 Login successful.");
        const std::string epsv = client->command("EPSV");
        Vorn::Net::Socket::ActiveSocket data;
        data.setTimeout(10s);
        data.connectBlocking("127.0.0.1", std::stoi(epsv.substr(epsv.find("|||") + 3)));
        ASSERT_EQ(client->command("STOR keep.bin"), "150 Opening data connection.");
        const std::string part(60000, 'p');
        data.sendBlocking(part.data(), static_cast<int>(part.size()));
        if (c.abort) {
            client->send("ABOR\r\n");
            data.close();
            EXPECT_EQ(client->reply(), "426 Connection closed; transfer aborted.");
            EXPECT_EQ(client->reply(), "226 Abort successful.");
            EXPECT_EQ(client->command("NOOP"), "200 OK."); // the session goes on
        } else {
            // A killed client's descriptors close in order: the control connection first.
            client.reset();
            data.close();
            ASSERT_TRUE(Vorn::Test::waitFor([&] { return connectionsEnded() > ended; }));
        }
        const std::string kept = Vorn::Test::readFile(root() / "keep.bin");
        EXPECT_TRUE(kept == earlier) << "keep.bin now holds " << kept.size() << " bytes";
        EXPECT_EQ(uploadPartsLeft(), 0u);
    }
}

TEST_F(FtpServerTest, TheWholeFileOrThePartIsDecidedAlikeInEveryOrder)
{
    // An upload of 30,000 bytes over a complete keep.bin of 100,000, at the defaults, in the orders a
    // client can end it. A client gone (its control connection closed, whichever close came first)
    // leaves the complete file; QUIT right after the data and NOOP during it store the upload.
    const int port = startAtTheDefaults("connections", Vorn::Net::TcpServer::SecurityLevel::Off);
    const std::string earlier(100000, 'e');
    const std::string part(15000, 'p');
    // One client at a time: each one's end leaves the server without connections.
    const auto connectionsEnded = [&] {
        size_t count = 0;
        for (const auto& record : log->records()) {
            count += record.message == "TCP server has no connections" ? 1 : 0;
        }
        return count;
    };
    enum class Order {
        ControlFirst,
        ControlSeenFirst,
        DataFirst,
        CommandsFloodedThenGone,
        CommandsFlooded,
        QuitAfterData,
        NoopDuring
    };
    struct Case {
        const char* name;
        Order order;
        bool stores;
    };
    // More than the server reads during a transfer (32 KiB), in long lines so the replies are few.
    constexpr int kFloodedCommands = 5;
    std::string flood;
    for (int i = 0; i < kFloodedCommands; ++i) {
        flood += "NOOP " + std::string(8000, 'n') + "\r\n";
    }
#if defined(__SANITIZE_THREAD__)
    // A ThreadSanitizer build beside other tests took over five minutes for a hundred runs of each
    // order: fewer runs, each order still raced many times (unmended, most orders failed every run,
    // QUIT after the data about one in ten).
    constexpr int kRuns = 25;
#else
    constexpr int kRuns = 100;
#endif
    for (const Case& c :
         {Case{"control closed first", Order::ControlFirst, false},
          Case{"control closed and seen first", Order::ControlSeenFirst, false},
          Case{"data ended first", Order::DataFirst, false},
          Case{"control closed behind more commands than are read meanwhile", Order::CommandsFloodedThenGone, false},
          Case{"more commands during the data than are read meanwhile", Order::CommandsFlooded, false},
          Case{"QUIT right after the data", Order::QuitAfterData, true},
          Case{"NOOP during the data", Order::NoopDuring, true}}) {
        SCOPED_TRACE(c.name);
        int asExpected = 0;
        for (int run = 0; run < kRuns; ++run) {
            Vorn::Test::writeFile(root() / "keep.bin", earlier);
            const size_t ended = connectionsEnded();
            auto client = std::make_unique<Control>(port);
            ASSERT_TRUE(logIn(*client));
            Vorn::detail::UniqueFd data = connectToLoopback(passivePort(*client));
            ASSERT_GE(data.get(), 0);
            ASSERT_EQ(client->command("STOR keep.bin"), "150 Opening data connection.");
            ASSERT_EQ(::send(data.get(), part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
            if (c.order == Order::NoopDuring) {
                client->send("NOOP\r\n");
                // Read by the server while the data still moves.
                ASSERT_TRUE(Vorn::Test::waitFor([&] { return unreadByServer(port, client->localPort()) == 0; }));
            }
            ASSERT_EQ(::send(data.get(), part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
            switch (c.order) {
            case Order::ControlFirst:
                client.reset();
                ::shutdown(data.get(), SHUT_WR);
                break;
            case Order::ControlSeenFirst: {
                // The data ends only once the server has acted on the close (dropped the data
                // connection), as after a client's pause between its two closes.
                client.reset();
                pollfd dropped{data.get(), POLLRDHUP, 0};
                EXPECT_EQ(::poll(&dropped, 1, 10000), 1);
                ::shutdown(data.get(), SHUT_WR);
                break;
            }
            case Order::DataFirst:
                ::shutdown(data.get(), SHUT_WR);
                client.reset();
                break;
            case Order::CommandsFloodedThenGone:
                client->send(flood);
                client.reset();
                ::shutdown(data.get(), SHUT_WR);
                break;
            case Order::CommandsFlooded:
                // A client's close could wait unseen behind so many commands: nobody confirms the upload.
                client->send(flood);
                ::shutdown(data.get(), SHUT_WR);
                EXPECT_EQ(client->reply(), "451 Too many commands during the transfer; upload not stored.");
                for (int i = 0; i < kFloodedCommands; ++i) {
                    ASSERT_EQ(client->reply(), "200 OK.");
                }
                client->send("QUIT\r\n");
                break;
            case Order::QuitAfterData:
                ::shutdown(data.get(), SHUT_WR);
                client->send("QUIT\r\n");
                EXPECT_EQ(client->reply(), "226 Operation successful.");
                EXPECT_EQ(client->reply(), "221 Service closing control connection");
                break;
            case Order::NoopDuring:
                ::shutdown(data.get(), SHUT_WR);
                EXPECT_EQ(client->reply(), "226 Operation successful.");
                EXPECT_EQ(client->reply(), "200 OK.");
                client->send("QUIT\r\n");
                break;
            }
            EXPECT_TRUE(Vorn::Test::waitFor([&] { return connectionsEnded() > ended; })) << "run " << run;
            const std::string now = Vorn::Test::readFile(root() / "keep.bin");
            const bool asItShould = c.stores ? now == part + part : now == earlier;
            EXPECT_TRUE(asItShould) << "run " << run << ": keep.bin holds " << now.size() << " bytes";
            asExpected += asItShould ? 1 : 0;
            EXPECT_EQ(uploadPartsLeft(), 0u);
        }
        std::cout << c.name << ": " << asExpected << " of " << kRuns << " as they should\n";
    }
}

TEST_F(FtpServerTest, OverTlsTheControlConnectionIsReadDuringAnUploadToo)
{
    // The control connection read while data moves is a TLS stream here: NOOP during the upload is
    // answered after it and the upload stored; a client that closes its control connection first
    // keeps the earlier file.
    const int port = start(Vorn::Net::TcpServer::SecurityLevel::StartTls);
    Vorn::Test::writeFile(dir / "tls.py", R"PY(
import ftplib, sys, time
port, root = int(sys.argv[1]), sys.argv[2]
out = []
for case in ("NOOP during", "control closed first"):
    with open(root + "/keep.bin", "wb") as f:
        f.write(b"e" * 100000)
    t = ftplib.FTP_TLS()
    t.connect("127.0.0.1", port, timeout=20)
    t.auth()
    t.login("device", "s3cret-pw")
    data = t.transfercmd("STOR keep.bin")
    data.sendall(b"p" * 15000)
    if case == "NOOP during":
        t.sock.sendall(b"NOOP\r\n")
        data.sendall(b"p" * 15000)
        data.close()
        out.append(t.getresp())
        out.append(t.getresp())
        t.quit()
    else:
        t.sock.close()
        t.file.close()
        data.shutdown(2)
        data.recv(1)  # the server drops the data connection once it has read the close
        data.close()
        deadline = time.time() + 20
        while time.time() < deadline and any(n.startswith(".upload-") for n in __import__("os").listdir(root)):
            time.sleep(0.01)
    with open(root + "/keep.bin", "rb") as f:
        out.append("%s: %d bytes" % (case, len(f.read())))
print("\n".join(out))
)PY");
    const auto result =
        Vorn::Test::runChild({"/usr/bin/python3", (dir / "tls.py").string(), std::to_string(port), root().string()});
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_EQ(result.out, "226 Operation successful.\n200 OK.\nNOOP during: 30000 bytes\n"
                          "control closed first: 100000 bytes\n");
}
TEST_F(FtpServerTest, ThePassiveListenerTakesConnectionsOnlyWhereTheClientReachedTheServer)
{
    Control client(start());
    ASSERT_TRUE(logIn(client));
    for (const char* command : {"EPSV", "PASV"}) {
        SCOPED_TRACE(command);
        const std::string reply = client.command(command);
        std::smatch found;
        ASSERT_TRUE(std::regex_search(reply, found, std::regex(R"(\|\|\|(\d+)\||,(\d+),(\d+)\)$)"))) << reply;
        const int port = found[1].matched ? std::stoi(found[1]) : std::stoi(found[2]) * 256 + std::stoi(found[3]);
        // 127.0.0.2 is this host too, but not the address the control connection came to.
        Vorn::detail::UniqueFd other(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(0x7f000002);
        EXPECT_NE(::connect(other.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(errno, ECONNREFUSED);
        Vorn::detail::UniqueFd own = connectToLoopback(port);
        EXPECT_GE(own.get(), 0);
        EXPECT_EQ(client.command("ABOR"), "226 Closing data connection.");
    }
}

TEST(FtpRootFolderTest, ListingsTakeTheFormOfLsAndLeaveOutUploadsUnderWay)
{
    Vorn::Test::TempDir dir;
    Vorn::Test::writeFile(dir / "a.bin", "12345");
    fs::create_directory(dir / "sub");
    Vorn::Test::writeFile(dir / ".upload-17-3.part", "partial");
    fs::permissions(dir / "a.bin", fs::perms(0644));
    fs::permissions(dir / "sub", fs::perms(0755));
    std::tm written{};
    written.tm_year = 2026 - 1900;
    written.tm_mon = 2;
    written.tm_mday = 5;
    written.tm_hour = 14;
    written.tm_min = 7;
    written.tm_isdst = -1;
    const std::time_t at = std::mktime(&written); // local time, as listings show it
    const timespec times[2] = {{at, 0}, {at, 0}};
    for (const char* name : {"a.bin", "sub"}) {
        ASSERT_EQ(::utimensat(AT_FDCWD, (dir / name).c_str(), times, 0), 0);
    }
    const auto point = std::chrono::system_clock::from_time_t(at);
    struct Case {
        const char* name;
        std::chrono::system_clock::time_point now;
        const char* when;
    };
    for (const Case& c : {Case{"an hour old", point + 1h, "Mar  5 14:07"},
                          Case{"older than half a year", point + std::chrono::hours(24 * 200), "Mar  5  2026"},
                          Case{"from the future", point - 1h, "Mar  5  2026"}}) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> lines;
        Vorn::Net::Ftp::RootFolder(dir.path().string()).list({}, true, c.now, [&](const std::string& line) {
            lines.push_back(line);
        });
        std::sort(lines.begin(), lines.end());
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], std::string("-rw-r--r-- 1 ftp ftp             5 ") + c.when + " a.bin");
        EXPECT_TRUE(
            std::regex_match(lines[1], std::regex(std::string("drwxr-xr-x 1 ftp ftp +\\d+ ") + c.when + " sub")))
            << lines[1];
    }
    std::vector<std::string> names;
    Vorn::Net::Ftp::RootFolder(dir.path().string()).list({}, false, point, [&](const std::string& name) {
        names.push_back(name);
    });
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.bin", "sub"}));
}
TEST_F(FtpServerTest, PassiveRangeHeldElsewhereAnswers425AndTheSessionGoesOn)
{
    // Another local program holds every port of the range (here one).
    const int held = Vorn::Test::freeTcpPort();
    auto holder = std::make_unique<Vorn::Net::Socket::PassiveSocket>();
    holder->listen(held);
    Control client(start(Vorn::Net::TcpServer::SecurityLevel::Off, 2s, [held](Vorn::Net::Ftp::Options& options) {
        options.passivePortFrom = held;
        options.passivePortTo = held;
    }));
    ASSERT_TRUE(logIn(client));
    for (const char* command : {"EPSV", "PASV"}) {
        SCOPED_TRACE(command);
        EXPECT_EQ(client.command(command), "425 Can't open data connection");
    }
    EXPECT_EQ(client.command("LIST"), "503 Bad sequence of commands.");
    holder.reset();
    EXPECT_EQ(client.command("EPSV"), "229 Entering extended passive mode (|||" + std::to_string(held) + "|)");
}

TEST_F(FtpServerTest, AResetDataConnectionAbortsTheTransferAndTheSessionGoesOn)
{
    Control client(start());
    ASSERT_TRUE(logIn(client));
    Vorn::Test::writeFile(root() / "keep.bin", "earlier");
    const int port = passivePort(client);
    Vorn::detail::UniqueFd data = connectToLoopback(port);
    ASSERT_GE(data.get(), 0);
    ASSERT_EQ(client.command("STOR keep.bin"), "150 Opening data connection.");
    const std::string part(60000, 'p');
    ASSERT_EQ(::send(data.get(), part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
    const linger reset{1, 0};
    ::setsockopt(data.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    data.reset();
    EXPECT_EQ(client.reply(), "426 Connection closed; transfer aborted.");
    EXPECT_EQ(client.command("NOOP"), "200 OK.");
    EXPECT_EQ(Vorn::Test::readFile(root() / "keep.bin"), "earlier");
    for (const auto& entry : fs::directory_iterator(root())) {
        EXPECT_EQ(entry.path().filename().string().find(".upload-"), std::string::npos) << "no temporary left";
    }
}

TEST_F(FtpServerTest, AborStopsATransferUnderWay)
{
    // A listing far larger than the socket buffers, to a client that reads a little of it, and an
    // upload whose client never closes its data connection: both are under way when ABOR comes.
    fs::create_directories(root() / "huge");
    const std::string stem = (root() / "huge" / std::string(240, 'n')).string();
    for (int i = 0; i < 20000; ++i) {
        Vorn::detail::UniqueFd file(
            ::open((stem + std::to_string(10000 + i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
        ASSERT_GE(file.get(), 0);
    }
    Vorn::Test::writeFile(root() / "keep.bin", "earlier");
    const int port = start();
    Vorn::Test::writeFile(dir / "abort.py", R"PY(
import ftplib, socket, sys
f = ftplib.FTP()
f.connect("127.0.0.1", int(sys.argv[1]), timeout=20)
f.login("device", "s3cret-pw")
f.cwd("/huge")
out = []
for case in ("LIST, ABOR as Python sends it (its line end urgent)", "LIST, Telnet IP and Synch before ABOR",
             "STOR, plain ABOR"):
    reply = f.sendcmd("EPSV")
    data = socket.socket()
    data.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    data.connect(("127.0.0.1", int(reply.split("|||")[1].split("|")[0])))
    out.append(f.sendcmd("STOR /keep.bin" if case.startswith("STOR") else "LIST"))
    if case.startswith("STOR"):
        data.sendall(b"p" * 60000)
    else:
        data.recv(1000)
    if "urgent" in case:
        f.sock.sendall(b"ABOR\r\n", socket.MSG_OOB)
    elif "Telnet" in case:
        f.sock.sendall(b"\xff\xf4\xff")
        f.sock.sendall(b"\xf2", socket.MSG_OOB)
        f.sock.sendall(b"ABOR\r\n")
    else:
        f.sock.sendall(b"ABOR\r\n")
    out.append(f.getline())
    out.append(f.getline())
    out.append(f.sendcmd("NOOP"))
    data.close()
print("\n".join(out))
)PY");
    const auto result = Vorn::Test::runChild({"/usr/bin/python3", (dir / "abort.py").string(), std::to_string(port)});
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    std::string expected;
    for (int i = 0; i < 3; ++i) {
        expected += "150 Opening data connection.\n426 Connection closed; transfer aborted.\n226 Abort "
                    "successful.\n200 OK.\n";
    }
    EXPECT_EQ(result.out, expected);
    EXPECT_EQ(Vorn::Test::readFile(root() / "keep.bin"), "earlier");
}

/// A "Vm..." figure of this process in KiB, -1 when unknown.
long statusKiB(const std::string& field)
{
    std::istringstream status(Vorn::Test::readFile("/proc/self/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field + ":", 0) == 0) {
            return std::stol(line.substr(field.size() + 1));
        }
    }
    return -1;
}

/// Starts a new peak of the resident size (VmHWM) from the current size.
bool resetPeakResident()
{
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.close();
    return static_cast<bool>(clear) && statusKiB("VmHWM") >= 0;
}

TEST_F(FtpServerTest, ListingsOfAHugeFolderAreStreamed)
{
    // 60000 entries with long names: listings of about 14 MB (names) and 17 MB (detailed).
    constexpr long long Entries = 60000;
    fs::create_directories(root() / "huge");
    const std::string stem = (root() / "huge" / std::string(230, 'n')).string();
    for (long long i = 0; i < Entries; ++i) {
        Vorn::detail::UniqueFd file(
            ::open((stem + std::to_string(100000 + i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
        ASSERT_GE(file.get(), 0);
    }
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine: the peak resident size measures that";
#elif defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer's shadow of the memory the listing touched is what the peak resident size "
                    "would measure";
#endif
    if (!resetPeakResident()) {
        GTEST_SKIP() << "this kernel cannot reset the peak resident size (/proc/self/clear_refs)";
    }
    const int port = start();
    for (const bool detailed : {false, true}) {
        SCOPED_TRACE(detailed ? "LIST" : "NLST");
        std::vector<std::string> argv = {"/usr/bin/curl",
                                         "-sS",
                                         "--max-time",
                                         "120",
                                         "-u",
                                         "device:s3cret-pw",
                                         "-o",
                                         "/dev/null",
                                         "-w",
                                         "%{size_download}",
                                         "ftp://127.0.0.1:" + std::to_string(port) + "/huge/"};
        if (!detailed) {
            argv.insert(argv.begin() + 1, "--list-only");
        }
        ASSERT_TRUE(resetPeakResident());
        const long before = statusKiB("VmRSS");
        const auto curl = Vorn::Test::runChild(argv);
        ASSERT_EQ(curl.exitCode, 0) << curl.err;
        EXPECT_GE(std::stoll(curl.out), Entries * 238);
        // The server never holds the listing: its memory grows by far less than the listing's size.
        EXPECT_LT(statusKiB("VmHWM") - before, 4 * 1024);
    }
}

TEST_F(FtpServerTest, DataConnectionThatNeverComes)
{
    const std::chrono::milliseconds shipped = Vorn::Net::Ftp::Options{}.dataConnectionTimeout;
    Control client(start(Vorn::Net::TcpServer::SecurityLevel::Off, shipped));
    client.reply();
    client.command("USER device");
    ASSERT_EQ(client.command("PASS s3cret-pw"), "230 Login successful.");
    EXPECT_EQ(client.command("EPSV").rfind("229 Entering extended passive mode (|||", 0), 0u);
    EXPECT_EQ(client.command("LIST"), "150 Opening data connection.");
    // The wait ends when the server's clock reaches its timeout, not before.
    const auto began = clock->steadyTime();
    ASSERT_TRUE(clock->advanceToNextWait());
    EXPECT_EQ(client.reply(), "425 Can't open data connection");
    EXPECT_GE(clock->steadyTime() - began, shipped);
    const std::string pasv = client.command("PASV");
    EXPECT_TRUE(std::regex_match(pasv, std::regex(R"(227 Entering passive mode \(127,0,0,1,\d+,\d+\))"))) << pasv;
}

TEST_F(FtpServerTest, UnusableNamesAndFoldersAreRefusedAndTheSessionGoesOn)
{
    Control client(start(Vorn::Net::TcpServer::SecurityLevel::Off, 2s));
    client.reply();
    client.command("USER device");
    ASSERT_EQ(client.command("PASS s3cret-pw"), "230 Login successful.");
    Vorn::Test::writeFile(root() / "a", "kept");
    fs::create_directory(root() / "folder");
    struct Case {
        std::string name;
        std::string reply;
        bool folderDuringTransfer = false; // a folder takes the name while the data comes
    };
    const std::vector<Case> cases = {
        {std::string("a\0b", 3), "501 Syntax error in parameters or arguments."}, // would write "a"
        {"a\rb", "501 Syntax error in parameters or arguments."},
        {"folder", "550 Requested action not taken."},
        {"late", "550 Requested action not taken.", true},
        {"sub/folder/../new.txt", "226 Operation successful."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.name));
        // The client connects its data connection as soon as it knows the port, as clients do.
        const std::string epsv = client.command("EPSV");
        const int dataPort = std::stoi(epsv.substr(epsv.find("|||") + 3));
        Vorn::Net::Socket::ActiveSocket data;
        data.setTimeout(10s);
        data.connectBlocking("127.0.0.1", dataPort);
        std::string reply = client.command("STOR " + c.name);
        if (reply == "150 Opening data connection.") {
            if (c.folderDuringTransfer) {
                fs::create_directory(root() / c.name);
            }
            data.sendBlocking("new", 3);
            data.close();
            reply = client.reply();
        }
        EXPECT_EQ(reply, c.reply);
        EXPECT_EQ(client.command("NOOP"), "200 OK.");
    }
    EXPECT_EQ(client.command(std::string("CWD x\0y", 7)), "501 Syntax error in parameters or arguments.");
    EXPECT_EQ(client.command("CWD x\ry"), "501 Syntax error in parameters or arguments.");
    EXPECT_EQ(Vorn::Test::readFile(root() / "a"), "kept");
    EXPECT_TRUE(fs::is_directory(root() / "folder"));
    EXPECT_EQ(Vorn::Test::readFile(root() / "sub" / "new.txt"), "new");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root())) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "folder", "late", "sub"}))
        << "nothing else made, no temporary left";
    EXPECT_TRUE(fs::is_empty(root() / "late"));
}

TEST_F(FtpServerTest, SlowAndIdleClientsAreCutAndANormalOneIsServed)
{
    // Two workers and more hostile clients than that: one silent, four trickling a command line.
    // Each is cut after its time, the waiting ones beyond two are closed oldest first, and a
    // normal client that comes after all of them gets its greeting and is served.
    engine->addQueue("two", 2);
    adjustTcp = [](Vorn::Net::TcpServer::Options& tcp) {
        tcp.connectionQueue = "two";
        tcp.maxWaitingConnections = 2;
        tcp.closeIdleAfterWaiting = 0ms; // the time-outs are what cut them here
    };
    const int port = start(Vorn::Net::TcpServer::SecurityLevel::Off, 10s,
                           [](Vorn::Net::Ftp::Options& options) { options.commandTimeout = 2s; });
    Vorn::Test::TricklingClients silent(port, 1, "", 0ms);
    // It holds a worker before the others come.
    ASSERT_TRUE(Vorn::Test::waitFor([&] { return !silent.received(0).empty(); }));
    Vorn::Test::TricklingClients line(port, 4, "USER", 100ms);

    Control client(port); // its reads wait 10 s at most
    EXPECT_EQ(client.reply(), "220 Ready!");
    EXPECT_EQ(client.command("USER device"), "331 Username ok, need password.");
    EXPECT_EQ(client.command("PASS s3cret-pw"), "230 Login successful.");
    EXPECT_EQ(client.command("PWD"), "257 \"/\" is current directory.");
    EXPECT_EQ(client.command("QUIT"), "221 Service closing control connection");

    EXPECT_TRUE(Vorn::Test::waitFor([&] { return silent.closed() + line.closed() == 5; }));
    EXPECT_EQ(silent.received(0), "220 Ready!\r\n421 Timeout, closing control connection.\r\n");
}

TEST_F(FtpServerTest, ASlowUploadBesideSilentClientsIsNotCutToMakeRoom)
{
    // At the TCP server's defaults, two workers: an upload at 200 KB/s holds one, then more silent
    // clients come than there are workers. The silent ones are taken to make room; the upload,
    // whose bytes keep coming, is not, and a normal client is served meanwhile.
    constexpr int kWorkers = 2;
    engine->addQueue("two", kWorkers);
    adjustTcp = [](Vorn::Net::TcpServer::Options& tcp) {
        tcp = Vorn::Net::TcpServer::Options{
            .name = tcp.name, .port = std::nullopt, .tls = {}, .acceptQueue = "accept", .connectionQueue = "two"};
    };
    const int port = start();
    Control uploader(port);
    ASSERT_TRUE(logIn(uploader));
    const int dataPort = passivePort(uploader);
    Vorn::Net::Socket::ActiveSocket data;
    data.setTimeout(10s);
    data.connectBlocking("127.0.0.1", dataPort);
    ASSERT_EQ(uploader.command("STOR slow.bin"), "150 Opening data connection.");

    Vorn::Test::TricklingClients silent(port, kWorkers + 1, "", 0ms);
    std::future<std::chrono::steady_clock::duration> normal;
    // 10 KB every 50 ms for 3 s; a normal client comes after the first second.
    const std::string sent = Vorn::Test::sendSteadily(
        [&](const std::string& bytes) { data.sendBlocking(bytes.data(), static_cast<int>(bytes.size())); }, 60, 10000,
        50ms,
        [&] {
            normal = std::async(std::launch::async, [port] {
                const auto began = std::chrono::steady_clock::now();
                Control client(port);
                client.reply();
                client.command("USER device");
                client.command("PASS s3cret-pw");
                client.command("EPSV");
                client.command("PWD");
                return client.command("QUIT") == "221 Service closing control connection"
                           ? std::chrono::steady_clock::now() - began
                           : std::chrono::steady_clock::duration::max();
            });
        });
    data.shutdown();
    data.close();
    EXPECT_EQ(uploader.reply(), "226 Operation successful.");
    EXPECT_EQ(Vorn::Test::readFile(root() / "slow.bin"), sent);
    // Within a couple of seconds; before, never while the silent ones stayed (their time-out is minutes).
    EXPECT_LT(normal.get(), 30s);
    // The server closed one to make room before it served the normal client; the silent ones see
    // it on their own thread.
    EXPECT_TRUE(Vorn::Test::waitFor([&] { return silent.closed() > 0; }));
}

TEST_F(FtpServerTest, HostileClientsAtTheDefaultsLeaveRoomForANormalOne)
{
    // The server's and the TCP server's own defaults (only the queue and the port range are the
    // test's: two workers), twice as many hostile clients of one kind as there are workers, then a
    // normal client: it is served within a few seconds, long before any time-out runs out.
    constexpr int kWorkers = 2;
    engine->addQueue("two", kWorkers);
    using Step = Vorn::Test::HostileClient::Step;
    const Step greeted{"", "220 "};
    const Step login{"USER device\r\nPASS s3cret-pw\r\n", "230 "};
    std::string flood; // commands whose replies are ten times their size, never read
    for (int i = 0; i < 200000; ++i) {
        flood += "FEAT\r\n";
    }
    const std::vector<Vorn::Test::HostileRow> rows = {
        {"never reads", {greeted, {flood, ""}}},
        {"AUTH TLS then silence", {greeted, {"AUTH TLS\r\n", "234 "}}},
        {"idle data connection", {greeted, login, {"EPSV\r\n", "229 "}, {"STOR idle.bin\r\n", "150 "}, {"", "", true}}},
        {"PROT P without a handshake",
         {greeted, login, {"PBSZ 0\r\nPROT P\r\nEPSV\r\n", "229 "}, {"STOR secret.bin\r\n", "150 "}, {"", "", true}}},
        {"trickles inside a line", {greeted, {"USER", ""}}, 1s},
    };
    const auto times = Vorn::Test::servedTimesBehindHostileClients(
        rows, kWorkers, [&] { return startAtTheDefaults("two", Vorn::Net::TcpServer::SecurityLevel::StartTls); },
        [&] { stopServer(); }, normalClient());
    // Seconds; before, the normal client waited for the defaults' five minutes.
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_LT(times[i], 60s) << rows[i].name;
    }
}

TEST_F(FtpServerTest, AHundredSilentClientsAtTheDefaultsLeaveRoomForANormalOne)
{
    // At the TCP server's defaults, four workers and a hundred clients that connect and say
    // nothing, then a normal client: the silent ones are taken as soon as each has let its answer
    // window pass on a worker, many at once, so the normal client is served within seconds, not
    // after a grace per four of them.
    constexpr int kWorkers = 4;
    engine->addQueue("four", kWorkers);
    adjustTcp = [](Vorn::Net::TcpServer::Options& tcp) {
        Vorn::Net::TcpServer::Options defaults;
        defaults.name = tcp.name;
        defaults.acceptQueue = "accept";
        defaults.connectionQueue = "four";
        tcp = defaults;
    };
    const int port = start();
    Vorn::Test::TricklingClients silent(port, 100, "", 0ms);
    const auto began = std::chrono::steady_clock::now();
    Control client(port); // its reads wait 10 s at most
    ASSERT_TRUE(logIn(client));
    EXPECT_EQ(client.command("PWD"), "257 \"/\" is current directory.");
    const auto waited = std::chrono::steady_clock::now() - began;
    std::cout << "normal client served after " << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()
              << " ms\n";
    // About a second; before, a grace per four of them: 25 s.
    EXPECT_LT(waited, 12s);
    EXPECT_TRUE(Vorn::Test::waitFor([&] { return silent.closed() >= 90; })) << silent.closed();
}

TEST_F(FtpServerTest, FloodsOfSilentClientsAtTheDefaultsLeaveRoomForANormalOne)
{
    // Four workers, the TCP server's defaults: a normal client, greeted as it connects and
    // answering at once, is neither closed as one that sent nothing nor kept behind those.
    engine->addQueue("four", 4);
    for (const auto& [flood, served] : Vorn::Test::servedTimesBesideSilentFloods(
             [&] { return startAtTheDefaults("four", Vorn::Net::TcpServer::SecurityLevel::Off); },
             [&] { stopServer(); }, normalClient())) {
        // Seconds, up to about 17 on a loaded two-core machine with two thousand clients connecting,
        // and several times that in a sanitizer's build; before, the normal client waited for the
        // defaults' five minutes.
        EXPECT_LT(served, 60s) << flood;
    }
}
