#include "support/TestPki.h"

#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <support/HostileClient.h>
#include <support/ManualClock.h>
#include <support/ServerFixture.h>
#include <support/TestSupport.h>
#include <support/TricklingClients.h>
#include <Vorn/App.h>
#include <Vorn/Async/Threads/Manager.h>
#include <Vorn/Events/Manager.h>
#include <Vorn/Format.h>
#include <Vorn/Net/Smtp/Email.h>
#include <Vorn/Net/Smtp/IEmailParser.h>
#include <Vorn/Net/Smtp/IEventHandler.h>
#include <Vorn/Net/Smtp/Server.h>
#include <Vorn/Net/Socket/ActiveSocket.h>
#include <Vorn/Net/Socket/SocketInputStream.h>
#include <Vorn/Net/Socket/TlsContext.h>
#include <Vorn/System/SystemInfo.h>
#include <Vorn/Tasks/Manager.h>

using namespace std::chrono_literals;
using namespace std::string_literals;
using namespace Vorn::Net::Smtp;

namespace {

// Reads the spooled file as the message text; fails on request.
class FileParser : public IEmailParser {
public:
    EmailContent parse(const std::string& path) override
    {
        if (fail) {
            throw std::runtime_error("unreadable");
        }
        EmailContent content;
        content.text = Vorn::Test::readFile(path);
        content.fields["size"] = std::to_string(content.text.size());
        return content;
    }
    std::atomic<bool> fail{false};
};

// Accepts addresses at "ok.test"; records what it was asked and what it received.
class RecordingHandler : public IEventHandler {
public:
    bool acceptRecipient(const std::string& recipient, const Vorn::Net::IpAddress&) override
    {
        std::lock_guard lock(mutex);
        asked.push_back(recipient);
        return recipient.size() > 8 && recipient.compare(recipient.size() - 8, 8, "@ok.test") == 0;
    }
    void onEmail(Email& email) override
    {
        std::lock_guard lock(mutex);
        emails.push_back(email);
    }
    std::vector<Email> received()
    {
        std::lock_guard lock(mutex);
        return emails;
    }
    std::mutex mutex;
    std::vector<std::string> asked;
    std::vector<Email> emails;
};

// A raw client: sends lines, reads whole (multi-line) replies.
class Dialogue {
public:
    explicit Dialogue(int port)
    {
        m_socket.setTimeout(10s);
        m_socket.connectBlocking("127.0.0.1", port);
        m_input = std::make_shared<Vorn::Net::Socket::SocketInputStream>(&m_socket);
    }
    void send(const std::string& text) { m_socket.sendBlocking(text.data(), static_cast<int>(text.size())); }
    std::string reply()
    {
        std::string text;
        for (;;) {
            const std::string line = m_input->readLine();
            text += line;
            if (line.size() < 4 || line[3] != '-') {
                return text;
            }
            text += "\n";
        }
    }
    void startTls()
    {
        Vorn::Net::Socket::TlsOptions options;
        options.verifyPeer = false;
        m_socket.startTls(std::make_shared<Vorn::Net::Socket::TlsContext>(options), std::string("localhost"));
    }
    std::string command(const std::string& line)
    {
        send(line + "\r\n");
        return reply();
    }

private:
    Vorn::Net::Socket::ActiveSocket m_socket;
    std::shared_ptr<Vorn::Net::Socket::SocketInputStream> m_input;
};

class SmtpServerTest : public Vorn::Test::ServerFixture<Server> {
protected:
    int start(int32_t maxMessageSize = 1000,
              Vorn::Net::TcpServer::SecurityLevel security = Vorn::Net::TcpServer::SecurityLevel::Off,
              const std::function<void(Vorn::Net::TcpServer::Options&, Options&)>& adjust = {},
              const Vorn::App* application = nullptr)
    {
        Vorn::Net::TcpServer::Options tcp = serverOptions("SMTP");
        tcp.security = security;
        if (security != Vorn::Net::TcpServer::SecurityLevel::Off) {
            const auto& pki = Vorn::Test::TestPki::instance();
            tcp.tls.certFile = pki.path("localhost-chain.pem");
            tcp.tls.privateKeyFile = pki.path("localhost.key");
            tcp.tls.verifyPeer = false;
        }
        Options options;
        options.maxMessageSize = maxMessageSize;
        if (adjust) {
            adjust(tcp, options);
        }
        server = std::make_shared<Server>(log, engine, tcp, options, parser, handler, application, clock);
        server->start();
        return server->port();
    }
    /// Stamps the messages' arrival.
    std::shared_ptr<Vorn::Test::ManualClock> clock = std::make_shared<Vorn::Test::ManualClock>();
    /// At the server's and the TCP server's own defaults: only the connection queue (and the
    /// certificate, with TLS) are the test's.
    int startAtTheDefaults(const std::string& queue, Vorn::Net::TcpServer::SecurityLevel security)
    {
        return start(Options{}.maxMessageSize, security,
                     [&queue](Vorn::Net::TcpServer::Options& tcp, Options& options) {
                         tcp = Vorn::Net::TcpServer::Options{.name = tcp.name,
                                                             .port = std::nullopt,
                                                             .security = tcp.security,
                                                             .tls = tcp.tls,
                                                             .acceptQueue = "accept",
                                                             .connectionQueue = queue};
                         options = Options{};
                     });
    }
    void stopServer()
    {
        server->stop();
        server.reset();
    }
    /// A client that says hello at once.
    static Vorn::Test::NormalDialogue normalClient() { return {"220 ", "HELO n\r\n", "250 Hello n"}; }
    size_t spooledFiles()
    {
        size_t count = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(server->spoolFolder())) {
            ++count;
        }
        return count;
    }

    std::shared_ptr<FileParser> parser = std::make_shared<FileParser>();
    std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
};

} // namespace

TEST_F(SmtpServerTest, DialogueFollowsTheStates)
{
    Dialogue client(
        start(1000, Vorn::Net::TcpServer::SecurityLevel::Off, [](Vorn::Net::TcpServer::Options&, Options& options) {
            options.appName = "Mailer";
            options.appVersion = "2.1.0-beta";
        }));
    const std::string computer = Vorn::System::SystemInfo::computerName();
    EXPECT_EQ(client.reply(), "220 " + computer + " SMTP Mailer 2.1.0-beta");
    struct Step {
        std::string send;
        std::string reply;
    };
    const std::vector<Step> steps = {
        {"QUIT", "503 Bad sequence of commands"},
        {"NOOP", "503 Bad sequence of commands"},
        {"MAIL FROM:<a@b>", "503 Bad sequence of commands"},
        {"ehlo me", "250-Hello me, I am glad to meet you\n250 SIZE 1000"},
        {"STARTTLS", "454 TLS not available due to temporary reason"},
        {"RCPT TO:<x@ok.test>", "503 Bad sequence of commands"},
        {"MAIL", "501 Syntax error in parameters or arguments"},
        {"MAIL FROM:<>x", "501 Syntax error in parameters or arguments"},
        {"MAIL FROM:<a@b> SIZE=ten", "501 Syntax error in parameters or arguments"},
        // A NUL would cut the address short for a handler reading it as a C string.
        {"MAIL FROM:<d@x\0.evil>"s, "501 Syntax error in parameters or arguments"},
        {"MAIL FROM:<d@x\r.evil>", "501 Syntax error in parameters or arguments"},
        // A message declared larger than the limit is refused before its data is sent.
        {"MAIL FROM:<a@b> SIZE=1001", "552 Message size exceeds fixed maximum message size"},
        {"MAIL FROM:<a@b> SIZE=99999999999999999999999", "552 Message size exceeds fixed maximum message size"},
        {"RCPT TO:<x@ok.test>", "503 Bad sequence of commands"},
        {"MAIL FROM:<a@b> SIZE=1000", "250 OK"},
        {"RSET", "250 OK"},
        {"MAIL FROM:<a@b> size=10 BODY=8BITMIME SMTPUTF8", "250 OK"},
        {"DATA", "503 Bad sequence of commands"},
        {"EHLO again", "503 Bad sequence of commands"},
        {"RCPT TO:<evil\0@ok.test>"s, "501 Syntax error in parameters or arguments"},
        {"RCPT TO:<Someone@OK.test>", "250 OK"},
        {"RCPT TO:<other@else.test>", "550 Mailbox unavailable"},
        {"RCPT TO:no-brackets", "550 Mailbox unavailable"},
        {"RCPT TO:<second@ok.test>", "250 OK"},
        {"NOOP", "250 OK"},
        {"RSET", "250 OK"},
        {"DATA", "503 Bad sequence of commands"},
        {"MAIL FROM:<>", "250 OK"},
        {"NOOP", "250 OK"},
        {"QUIT", "221 " + computer + " Service closing transmission channel"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.send);
        EXPECT_EQ(client.command(step.send), step.reply);
    }
    std::lock_guard lock(handler->mutex);
    // Every recipient is asked, in lower case.
    EXPECT_EQ(handler->asked, (std::vector<std::string>{"someone@ok.test", "other@else.test", "second@ok.test"}));
}

TEST_F(SmtpServerTest, OverlongCommandLinesAreRefused)
{
    Dialogue client(start());
    client.reply();
    EXPECT_EQ(client.command("HELO " + std::string(600, 'x')), "500 Line too long");
    EXPECT_EQ(client.command("HELO h"), "250 Hello h, I am glad to meet you");
}

TEST_F(SmtpServerTest, DataIsUnstuffedBoundedAndPipelined)
{
    Dialogue client(start(20));
    client.reply();
    client.command("HELO h");
    struct Case {
        const char* name;
        std::string data;
        std::string reply;
        std::string stored;
    };
    const std::vector<Case> cases = {
        {"empty", ".\r\n", "250 OK", ""},
        // The CR LF that ends the last line is part of the message (and of its size).
        {"dot-stuffed", "..a\r\n..\r\nb\r\n.\r\n", "250 OK", ".a\r\n.\r\nb\r\n"},
        {"at the limit", std::string(18, 'x') + "\r\n.\r\n", "250 OK", std::string(18, 'x') + "\r\n"},
        {"one byte over", std::string(19, 'x') + "\r\n.\r\n", "552 Message is too big", ""},
        {"long line over", std::string(70000, 'y') + "\r\n.\r\n", "552 Message is too big", ""},
    };
    size_t delivered = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(client.command("MAIL FROM:<a@b>"), "250 OK");
        ASSERT_EQ(client.command("RCPT TO:<r@ok.test>"), "250 OK");
        ASSERT_EQ(client.command("DATA"), "354 Start mail input, end with <CR><LF>.<CR><LF>");
        // The next command travels in the same write as the end of the data.
        client.send(c.data + "NOOP\r\n");
        EXPECT_EQ(client.reply(), c.reply);
        EXPECT_EQ(client.reply(), "250 OK");
        const auto emails = handler->received();
        if (c.reply == "250 OK") {
            ASSERT_EQ(emails.size(), ++delivered);
            EXPECT_EQ(emails.back().text, c.stored);
            EXPECT_EQ(Vorn::Test::readFile(emails.back().file), c.stored);
            EXPECT_EQ(std::filesystem::status(emails.back().file).permissions() & std::filesystem::perms::all,
                      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        } else {
            EXPECT_EQ(emails.size(), delivered);
        }
    }
    EXPECT_EQ(std::filesystem::status(server->spoolFolder()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
}

TEST_F(SmtpServerTest, NegativeLimitRefusesNothing)
{
    for (const int32_t limit : {-1, -2, INT32_MIN}) {
        SCOPED_TRACE(limit);
        Dialogue client(start(limit));
        client.reply();
        client.command("HELO h");
        EXPECT_EQ(client.command("MAIL FROM:<a@b> SIZE=99999999999"), "250 OK");
        client.command("RCPT TO:<r@ok.test>");
        client.command("DATA");
        EXPECT_EQ(client.command(std::string(5000, 'x') + "\r\n."), "250 OK");
        client.command("QUIT");
        server->stop();
    }
    EXPECT_EQ(handler->received().size(), 3u);
}

TEST_F(SmtpServerTest, GreetingNamesTheRunningApplicationUnlessTold)
{
    struct RunningApp : Vorn::App {
        int run() override { return 0; }
    } app;
    app.setAppIdentityFromSelf();
    ASSERT_FALSE(app.appName().empty());
    Dialogue client(start(1000, Vorn::Net::TcpServer::SecurityLevel::Off, {}, &app));
    EXPECT_EQ(client.reply(), "220 " + Vorn::System::SystemInfo::computerName() + " SMTP " + app.appName() + " " +
                                  app.appVersion().toString(false, true, '.', '-'));
}

TEST_F(SmtpServerTest, StopKeepsTheMailHandedToTheHandlerAndRemovesTheRest)
{
    std::vector<std::string> folders;
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        // A server runs more than once; each run spools into a folder of its own.
        if (run == 0) {
            start();
        } else {
            server->start();
        }
        Dialogue client(server->port());
        client.reply();
        client.command("HELO h");
        client.command("MAIL FROM:<a@b>");
        client.command("RCPT TO:<r@ok.test>");
        client.command("DATA");
        ASSERT_EQ(client.command("text\r\n."), "250 OK");
        folders.push_back(server->spoolFolder());
        ASSERT_TRUE(std::filesystem::is_directory(folders.back()));
        // A second message is cut off in its data: never handed over, it must not outlive the stop.
        Dialogue cut(server->port());
        cut.reply();
        cut.command("HELO h");
        cut.command("MAIL FROM:<a@b>");
        cut.command("RCPT TO:<r@ok.test>");
        cut.command("DATA");
        server->stop();
        EXPECT_EQ(server->spoolFolder(), "");
        // The accepted message was answered "250 OK": its file is the handler's, kept for later.
        const Email received = handler->received().at(static_cast<size_t>(run));
        EXPECT_EQ(std::filesystem::path(received.file).parent_path(), folders.back());
        EXPECT_EQ(Vorn::Test::readFile(received.file), received.text);
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folders.back()), {}), 1);
    }
    EXPECT_NE(folders[0], folders[1]);
    for (const std::string& folder : folders) {
        std::filesystem::remove_all(folder);
    }
    // A server that never ran, or whose mail all went elsewhere, leaves nothing.
    std::string unused;
    {
        Vorn::Net::TcpServer::Options tcp;
        tcp.acceptQueue = "accept";
        tcp.connectionQueue = "connections";
        Server idle(log, engine, tcp, Options(), parser, handler);
        unused = idle.spoolFolder();
        EXPECT_TRUE(std::filesystem::is_directory(unused));
    }
    EXPECT_FALSE(std::filesystem::exists(unused));
}

TEST_F(SmtpServerTest, RefusedMessageLeavesNoFile)
{
    parser->fail = true;
    Dialogue client(start());
    client.reply();
    client.command("HELO h");
    client.command("MAIL FROM:<a@b>");
    client.command("RCPT TO:<r@ok.test>");
    client.command("DATA");
    EXPECT_EQ(client.command("text\r\n."), "554 Transmission failed");
    EXPECT_EQ(spooledFiles(), 0u);
    EXPECT_TRUE(handler->received().empty());
}

TEST_F(SmtpServerTest, RealClientsDeliver)
{
    const int port = start(100000, Vorn::Net::TcpServer::SecurityLevel::StartTls);
    const std::string portText = std::to_string(port);
    Vorn::Test::TempDir dir;
    Vorn::Test::writeFile(dir / "mail.eml", "Subject: curl\r\n\r\n.leading dot\r\nend\r\n");

    auto swaks =
        Vorn::Test::runChild({"/usr/bin/swaks", "--server", "127.0.0.1:" + portText, "--from", "s@x.test", "--to",
                              "swaks@ok.test", "--tls", "--body", ".dot line\nsecond", "--header", "Subject: swaks"});
    EXPECT_EQ(swaks.exitCode, 0) << swaks.out << swaks.err;
    EXPECT_NE(swaks.out.find("250-STARTTLS"), std::string::npos);

    auto curl =
        Vorn::Test::runChild({"/usr/bin/curl", "-sS", "--max-time", "30", "smtp://127.0.0.1:" + portText, "--mail-from",
                              "c@x.test", "--mail-rcpt", "curl@ok.test", "-T", (dir / "mail.eml").string()});
    EXPECT_EQ(curl.exitCode, 0) << curl.err;

    Vorn::Test::writeFile(dir / "send.py",
                          "import smtplib, sys\n"
                          "with smtplib.SMTP('127.0.0.1', int(sys.argv[1]), timeout=20) as s:\n"
                          "    s.ehlo()\n"
                          "    s.sendmail('p@x.test', ['python@ok.test'], 'Subject: py\\r\\n\\r\\nhello')\n");
    auto python = Vorn::Test::runChild({"/usr/bin/python3", (dir / "send.py").string(), portText});
    EXPECT_EQ(python.exitCode, 0) << python.err;

    const auto emails = handler->received();
    ASSERT_EQ(emails.size(), 3u);
    EXPECT_EQ(emails[0].recipients, std::vector<std::string>{"swaks@ok.test"});
    EXPECT_NE(emails[0].text.find("\r\n.dot line\r\nsecond"), std::string::npos) << emails[0].text;
    EXPECT_EQ(emails[1].from, "c@x.test");
    // Every client's message arrives whole, the CR LF of its last line included.
    EXPECT_EQ(emails[1].text, "Subject: curl\r\n\r\n.leading dot\r\nend\r\n");
    EXPECT_EQ(emails[2].text, "Subject: py\r\n\r\nhello\r\n");
    EXPECT_EQ(emails[2].clientAddress.toString(), "127.0.0.1");
    EXPECT_EQ(emails[2].received, Vorn::DateTime(clock->systemTime(), false));
}

TEST_F(SmtpServerTest, OpensslStartTlsDeliversOverAVerifiedSession)
{
    const int port = start(1000, Vorn::Net::TcpServer::SecurityLevel::StartTls);
    const auto& pki = Vorn::Test::TestPki::instance();
    // s_client speaks EHLO and STARTTLS itself, checks the chain and the name, then sends our
    // pipelined lines over TLS.
    const auto result = Vorn::Test::runChild(
        {"/usr/bin/openssl", "s_client", "-starttls", "smtp", "-connect", "127.0.0.1:" + std::to_string(port),
         "-CAfile", pki.path("root.pem"), "-verify_return_error", "-verify_hostname", "localhost", "-crlf", "-quiet"},
        {}, "EHLO tls\nMAIL FROM:<o@x.test>\nRCPT TO:<openssl@ok.test>\nDATA\nSubject: o\n\n..dotted\n.\nQUIT\n");
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("354 Start mail input"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("221 "), std::string::npos) << result.out;
    const auto emails = handler->received();
    ASSERT_EQ(emails.size(), 1u) << result.out << result.err;
    EXPECT_EQ(emails[0].recipients, std::vector<std::string>{"openssl@ok.test"});
    EXPECT_EQ(emails[0].text, "Subject: o\r\n\r\n.dotted\r\n");
}

TEST_F(SmtpServerTest, StartTlsDropsPlaintextSentAhead)
{
    Dialogue client(start(1000, Vorn::Net::TcpServer::SecurityLevel::StartTls));
    client.reply();
    EXPECT_EQ(client.command("EHLO h"), "250-Hello h, I am glad to meet you\n250-STARTTLS\n250 SIZE 1000");
    // A command pipelined behind STARTTLS in plain text must not count as sent over TLS.
    client.send("STARTTLS\r\nMAIL FROM:<injected@x>\r\n");
    EXPECT_EQ(client.reply(), "220 Go ahead");
    client.startTls();
    EXPECT_EQ(client.command("EHLO h"), "250-Hello h, I am glad to meet you\n250 SIZE 1000");
    EXPECT_EQ(client.command("STARTTLS"), "454 TLS not available due to temporary reason");
    EXPECT_EQ(client.command("RCPT TO:<r@ok.test>"), "503 Bad sequence of commands");
}

TEST_F(SmtpServerTest, OnlyCrLfDotCrLfEndsTheData)
{
    // A message whose text holds an end mark with a bare LF, and behind it a second message with
    // another sender: it must arrive as the one message it is, not as two.
    Dialogue client(start(10000));
    client.reply();
    client.command("EHLO h");
    const std::string smuggled = "MAIL FROM:<forged@evil.test>\r\nRCPT TO:<victim@ok.test>\r\nDATA\r\nforged\r\n";
    struct Case {
        const char* mark;
        std::string stored; // what the smuggled part becomes in the message
    };
    const std::vector<Case> cases = {
        {"\n.\n", "\n.\n" + smuggled},
        {"\r\n.\n", "\r\n\n" + smuggled}, // "." LF begins a line, so its dot is a
                                          // stuffed one
        {"\n.\r\n", "\n.\r\n" + smuggled},
        {"\r.\r\n", "\r.\r\n" + smuggled},
        {"\n..\r\n", "\n..\r\n" + smuggled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.mark)));
        const size_t before = handler->received().size();
        ASSERT_EQ(client.command("MAIL FROM:<real@x.test>"), "250 OK");
        ASSERT_EQ(client.command("RCPT TO:<r@ok.test>"), "250 OK");
        ASSERT_EQ(client.command("DATA"), "354 Start mail input, end with <CR><LF>.<CR><LF>");
        client.send("Subject: one\r\n\r\nbody" + std::string(c.mark) + smuggled + ".\r\n");
        EXPECT_EQ(client.reply(), "250 OK");
        EXPECT_EQ(client.command("NOOP"), "250 OK"); // no reply of a smuggled command is left over
        const auto emails = handler->received();
        ASSERT_EQ(emails.size(), before + 1);
        EXPECT_EQ(emails.back().from, "real@x.test");
        EXPECT_EQ(emails.back().text, "Subject: one\r\n\r\nbody" + c.stored);
    }
}

TEST_F(SmtpServerTest, RecipientsPerMessageAreCapped)
{
    Dialogue client(start(1000, Vorn::Net::TcpServer::SecurityLevel::Off,
                          [](Vorn::Net::TcpServer::Options&, Options& options) { options.maxRecipients = 3; }));
    client.reply();
    client.command("HELO h");
    for (int message = 0; message < 2; ++message) {
        SCOPED_TRACE(message);
        ASSERT_EQ(client.command("MAIL FROM:<a@b>"), "250 OK");
        // A fast client sends them all in one write.
        client.send("RCPT TO:<1@ok.test>\r\nRCPT TO:<2@ok.test>\r\nRCPT TO:<3@ok.test>\r\nRCPT TO:<4@ok.test>\r\n"
                    "RCPT TO:<5@ok.test>\r\n");
        for (const char* reply : {"250 OK", "250 OK", "250 OK", "452 Too many recipients", "452 Too many recipients"}) {
            EXPECT_EQ(client.reply(), reply);
        }
        client.command("DATA");
        EXPECT_EQ(client.command("text\r\n."), "250 OK");
    }
    const auto emails = handler->received();
    ASSERT_EQ(emails.size(), 2u);
    EXPECT_EQ(emails[1].recipients, (std::vector<std::string>{"1@ok.test", "2@ok.test", "3@ok.test"}));
}

TEST_F(SmtpServerTest, SlowAndIdleClientsAreCutAndANormalOneIsServed)
{
    // Two workers and more hostile clients than that: one silent, one trickling its message, four
    // trickling a command line. Each is cut after its time, the waiting ones beyond two are closed
    // oldest first, and a normal client that comes after all of them gets its greeting and is served.
    engine->addQueue("two", 2);
    const int port =
        start(1000, Vorn::Net::TcpServer::SecurityLevel::Off, [](Vorn::Net::TcpServer::Options& tcp, Options& options) {
            tcp.connectionQueue = "two";
            tcp.maxWaitingConnections = 2;
            tcp.closeIdleAfterWaiting = 0ms; // the time-outs are what cut them here
            options.commandTimeout = 2s;
            options.dataTimeout = 2s;
        });
    Vorn::Test::TricklingClients silent(port, 1, "", 0ms);
    Vorn::Test::TricklingClients message(port, 1, "HELO h\r\nMAIL FROM:<a@b>\r\nRCPT TO:<r@ok.test>\r\nDATA\r\n",
                                         100ms);
    // Both hold a worker before the others come, which only wait.
    ASSERT_TRUE(Vorn::Test::waitFor([&] { return message.received(0).find("354 ") != std::string::npos; }));
    ASSERT_TRUE(Vorn::Test::waitFor([&] { return !silent.received(0).empty(); }));
    Vorn::Test::TricklingClients line(port, 4, "HELO", 100ms);

    Dialogue client(port); // its reads wait 10 s at most
    EXPECT_EQ(client.reply().substr(0, 4), "220 ");
    EXPECT_EQ(client.command("HELO me"), "250 Hello me, I am glad to meet you");
    client.command("MAIL FROM:<me@x.test>");
    client.command("RCPT TO:<r@ok.test>");
    client.command("DATA");
    EXPECT_EQ(client.command("served\r\n."), "250 OK");
    EXPECT_EQ(client.command("QUIT").substr(0, 4), "221 ");

    EXPECT_TRUE(Vorn::Test::waitFor([&] { return silent.closed() + message.closed() + line.closed() == 6; }));
    EXPECT_EQ(silent.received(0).substr(silent.received(0).find('\n') + 1),
              Vorn::format("421 %s Timeout, closing transmission channel\r\n",
                           Vorn::System::SystemInfo::computerName().c_str()));
    const auto emails = handler->received();
    ASSERT_EQ(emails.size(), 1u);
    EXPECT_EQ(emails[0].from, "me@x.test");
}

TEST_F(SmtpServerTest, ASlowMessageBesideSilentClientsIsNotCutToMakeRoom)
{
    // At the TCP server's defaults, two workers: a message sent at 200 KB/s holds one, then more
    // silent clients come than there are workers. The silent ones are taken to make room; the
    // message, whose bytes keep coming, is not, and a normal client is served meanwhile.
    constexpr int kWorkers = 2;
    engine->addQueue("two", kWorkers);
    const int port = start(
        Options{}.maxMessageSize, Vorn::Net::TcpServer::SecurityLevel::Off,
        [](Vorn::Net::TcpServer::Options& tcp, Options&) {
            tcp = Vorn::Net::TcpServer::Options{
                .name = tcp.name, .port = std::nullopt, .tls = {}, .acceptQueue = "accept", .connectionQueue = "two"};
        });
    Dialogue sender(port);
    sender.reply();
    sender.command("EHLO h");
    sender.command("MAIL FROM:<a@b.test>");
    ASSERT_EQ(sender.command("RCPT TO:<r@ok.test>"), "250 OK");
    ASSERT_EQ(sender.command("DATA"), "354 Start mail input, end with <CR><LF>.<CR><LF>");

    Vorn::Test::TricklingClients silent(port, kWorkers + 1, "", 0ms);
    std::future<std::chrono::steady_clock::duration> normal;
    const std::string sent =
        Vorn::Test::sendSteadily([&](const std::string& bytes) { sender.send(bytes); }, 60, 10000, 50ms,
                                 [&] {
                                     normal = std::async(std::launch::async, [port] {
                                         const auto began = std::chrono::steady_clock::now();
                                         Dialogue client(port);
                                         client.reply();
                                         client.command("EHLO n");
                                         return client.command("QUIT").starts_with("221 ")
                                                    ? std::chrono::steady_clock::now() - began
                                                    : std::chrono::steady_clock::duration::max();
                                     });
                                 });
    EXPECT_EQ(sender.command("."), "250 OK");
    const auto emails = handler->received();
    ASSERT_EQ(emails.size(), 1u);
    EXPECT_EQ(emails[0].text, sent);
    // Within a couple of seconds; before, never while the silent ones stayed (their time-out is minutes).
    EXPECT_LT(normal.get(), 30s);
    // The server closed one to make room before it served the normal client; the silent ones see
    // it on their own thread.
    EXPECT_TRUE(Vorn::Test::waitFor([&] { return silent.closed() > 0; }));
}

TEST_F(SmtpServerTest, HostileClientsAtTheDefaultsLeaveRoomForANormalOne)
{
    // The server's and the TCP server's own defaults (only the queue is the test's: two workers),
    // twice as many hostile clients of one kind as there are workers, then a normal client: it is
    // served within a few seconds, long before any time-out of the defaults runs out.
    constexpr int kWorkers = 2;
    engine->addQueue("two", kWorkers);
    using Step = Vorn::Test::HostileClient::Step;
    const Step greeted{"", "220 "};
    const Step hello{"EHLO h\r\n", "250 SIZE"};
    std::string flood; // commands whose replies are ten times their size, never read
    for (int i = 0; i < 300000; ++i) {
        flood += "X\r\n";
    }
    const std::vector<Vorn::Test::HostileRow> rows = {
        {"never reads", {greeted, {flood, ""}}},
        {"STARTTLS then silence", {greeted, hello, {"STARTTLS\r\n", "220 Go ahead"}}},
        {"trickles inside a line", {greeted, hello, {"MAIL FROM:<a@b.test>", ""}}, 1s},
        {"trickles inside DATA",
         {greeted,
          hello,
          {"MAIL FROM:<a@b.test>\r\nRCPT TO:<r@ok.test>\r\nDATA\r\n", "354 "},
          {"Subject: slow\r\n", ""}},
         1s},
    };
    const auto times = Vorn::Test::servedTimesBehindHostileClients(
        rows, kWorkers, [&] { return startAtTheDefaults("two", Vorn::Net::TcpServer::SecurityLevel::StartTls); },
        [&] { stopServer(); }, normalClient());
    // Seconds; before, the normal client waited for the defaults' five minutes.
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_LT(times[i], 60s) << rows[i].name;
    }
}

TEST_F(SmtpServerTest, FloodsOfSilentClientsAtTheDefaultsLeaveRoomForANormalOne)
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

TEST_F(SmtpServerTest, ACommandFloodKeepsTheConnectionLogBounded)
{
    // Every command and reply is a record of the connection's log, which is written out when the
    // connection ends: a client that sends commands for ever must not grow it for ever.
    Dialogue client(start(1000, Vorn::Net::TcpServer::SecurityLevel::Off,
                          [](Vorn::Net::TcpServer::Options& tcp, Options&) { tcp.maxConnectionLogSize = 16384; }));
    client.reply();
    client.command("HELO h");
    client.command("MAIL FROM:<a@b>");
    std::string flood;
    for (int i = 0; i < 2000; ++i) {
        flood += "RCPT TO:<nobody" + std::to_string(i) + "@else.test>\r\n";
    }
    client.send(flood);
    for (int i = 0; i < 2000; ++i) {
        ASSERT_EQ(client.reply(), "550 Mailbox unavailable");
    }
    client.command("QUIT");
    std::string written;
    ASSERT_TRUE(Vorn::Test::waitFor([&] {
        for (const auto& record : log->records()) {
            if (record.message == "TCP connection log (SMTP)") {
                written = record.data;
            }
        }
        return !written.empty();
    }));
    EXPECT_LE(written.size(), 16384u + 200u);
    EXPECT_NE(written.find("Log limit reached, records dropped | count="), std::string::npos);
    EXPECT_NE(written.find("Received command: HELO h"), std::string::npos) << "the start is kept";
}
