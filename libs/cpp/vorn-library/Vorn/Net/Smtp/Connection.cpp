#include <Vorn/detail/WriteAll.h>
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Log/LogString.h>
#include <Vorn/Net/detail/LineReader.h>
#include <Vorn/Net/Smtp/Connection.h>
#include <Vorn/Net/Smtp/IEmailParser.h>
#include <Vorn/Net/Smtp/IEventHandler.h>
#include <Vorn/Net/Socket/ActiveSocket.h>
#include <Vorn/Net/Socket/SocketException.h>
#include <Vorn/Strings.h>
#include <Vorn/System/SystemInfo.h>
#include <Vorn/TimeSource.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace Vorn::Net::Smtp {

namespace {

enum Command {
    Helo = 0,
    Ehlo = 1,
    Noop = 2,
    Mail = 3,
    Rset = 4,
    Quit = 5,
    StartTls = 6,
    Rcpt = 7,
    DataCommand = 8,
    Unknown = 9
};

const std::unordered_map<std::string, int>& commandTable()
{
    static const std::unordered_map<std::string, int> table = {
        {"HELO", Helo}, {"EHLO", Ehlo},         {"NOOP", Noop}, {"MAIL", Mail},       {"RSET", Rset},
        {"QUIT", Quit}, {"STARTTLS", StartTls}, {"RCPT", Rcpt}, {"DATA", DataCommand}};
    return table;
}

const char* const kBadSequence = "503 Bad sequence of commands";
const char* const kSyntaxError = "501 Syntax error in parameters or arguments";
const char* const kMailboxUnavailable = "550 Mailbox unavailable";
const char* const kOk = "250 OK";

// Data is taken in pieces of at most this size when a line is longer.
constexpr size_t kDataPiece = 65536;

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

std::string computerName()
{
    try {
        return Vorn::System::SystemInfo::computerName();
    } catch (const std::exception&) {
        return "localhost";
    }
}

/// No path of RFC 5321 holds a control character, not even quoted: a NUL would cut the address
/// short for whatever reads it as a C string ("d@x\0.evil"), a CR or LF would pass into a header.
bool hasControlCharacter(std::string_view address)
{
    for (const char c : address) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            return true;
        }
    }
    return false;
}

/// What a MAIL argument after "FROM:" says.
struct ReversePath {
    std::string address;
    /// The SIZE parameter: the size the client declares for its message (at most UINT64_MAX).
    std::optional<uint64_t> size;
};

/// The bracketed address of a MAIL argument after "FROM:"; nothing when the syntax is wrong.
/// ESMTP parameters follow, keywords in any case: SIZE must be a number, others are ignored.
std::optional<ReversePath> parseReversePath(std::string_view text)
{
    size_t at = 0;
    while (at < text.size() && isBlank(text[at])) {
        ++at;
    }
    if (at >= text.size() || text[at] != '<') {
        return std::nullopt;
    }
    const size_t close = text.find('>', at + 1);
    if (close == std::string_view::npos) {
        return std::nullopt;
    }
    ReversePath path;
    path.address = std::string(text.substr(at + 1, close - at - 1));
    if (path.address.find('<') != std::string::npos || hasControlCharacter(path.address)) {
        return std::nullopt;
    }
    at = close + 1;
    while (at < text.size()) {
        if (!isBlank(text[at])) {
            return std::nullopt; // a parameter must be separated by a blank
        }
        while (at < text.size() && isBlank(text[at])) {
            ++at;
        }
        const size_t end = std::min(text.find_first_of(" \t", at), text.size());
        const std::string parameter(text.substr(at, end - at));
        at = end;
        if (parameter.empty()) {
            continue;
        }
        const size_t equals = parameter.find('=');
        if (Vorn::toUpper(parameter.substr(0, equals)) == "SIZE") {
            const std::string value = equals == std::string::npos ? "" : parameter.substr(equals + 1);
            if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) {
                return std::nullopt;
            }
            uint64_t size = 0;
            if (std::from_chars(value.data(), value.data() + value.size(), size).ec != std::errc()) {
                size = UINT64_MAX; // more digits than any size: beyond every limit
            }
            path.size = size;
        }
    }
    return path;
}

// A spool file made by mkstemps: its own unpredictable name, 0600, never an existing file. Removed
// with its owner unless it was handed over to the handler.
class SpoolFile {
public:
    explicit SpoolFile(const std::string& folder)
    {
        m_path = folder + "/mail-XXXXXX.eml";
        m_fd = ::mkstemps(m_path.data(), 4);
        if (m_fd < 0) {
            throw Vorn::GenericException(Vorn::format("Spool file cannot be created | folder=%s | error=%s",
                                                      folder.c_str(), std::strerror(errno)));
        }
    }
    ~SpoolFile()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        if (!m_handedOver) {
            ::unlink(m_path.c_str());
        }
    }
    SpoolFile(const SpoolFile&) = delete;
    SpoolFile& operator=(const SpoolFile&) = delete;

    void write(const std::string& data)
    {
        if (const int failure = Vorn::detail::writeAll(m_fd, data.data(), data.size())) {
            ::unlink(m_path.c_str());
            throw Vorn::GenericException(Vorn::format("Spool file cannot be written | file=%s | error=%s",
                                                      m_path.c_str(), std::strerror(failure)));
        }
        if (::close(m_fd) != 0) {
            m_fd = -1;
            ::unlink(m_path.c_str());
            throw Vorn::GenericException(Vorn::format("Spool file cannot be written | file=%s", m_path.c_str()));
        }
        m_fd = -1;
    }
    const std::string& path() const { return m_path; }
    /// The handler has taken the message: the file is its own from now on.
    void handOver() { m_handedOver = true; }

private:
    std::string m_path;
    int m_fd = -1;
    bool m_handedOver = false;
};

} // namespace

Connection::Connection(std::unique_ptr<Vorn::Net::Socket::ActiveSocket> socket,
                       std::shared_ptr<Vorn::Net::Socket::TlsContext> tlsContext,
                       const Vorn::Net::TcpServer::Options& options, const Options& smtpOptions,
                       std::shared_ptr<IEmailParser> parser, std::shared_ptr<IEventHandler> handler,
                       std::string spoolFolder, std::shared_ptr<Vorn::TimeSource> time)
    : Vorn::Net::TcpServer::Connection(std::move(socket), std::move(tlsContext), options), m_smtpOptions(smtpOptions),
      m_parser(std::move(parser)), m_handler(std::move(handler)), m_spoolFolder(std::move(spoolFolder)),
      m_time(std::move(time)), m_reader(std::make_unique<Vorn::Net::detail::LineReader>(*m_socket))
{
}

Connection::~Connection() = default;

void Connection::sendReply(const std::string& text)
{
    m_connectionLog->debug(text);
    // The command is done: from here the connection waits for its client, first for the reply to
    // be taken. A client that does not read holds the worker without progress from now on.
    setIdle(true);
    m_reader->send(text + "\r\n", m_smtpOptions.commandTimeout);
}

void Connection::sendTimeoutReply()
{
    const std::string text = Vorn::format("421 %s Timeout, closing transmission channel", computerName().c_str());
    m_connectionLog->debug(text);
    m_reader->sendFarewell(text + "\r\n");
}

bool Connection::startTlsOffered() const
{
    return m_security == Vorn::Net::TcpServer::SecurityLevel::StartTls && m_tlsContext && !m_tlsActive;
}

std::string Connection::greetingReply() const
{
    return Vorn::format("220 %s SMTP %s %s", computerName().c_str(), m_smtpOptions.appName.c_str(),
                        m_smtpOptions.appVersion.c_str());
}

std::string Connection::greeting() const
{
    return greetingReply() + "\r\n";
}

void Connection::onExecuteProtocol()
{
    m_tlsActive = m_security == Vorn::Net::TcpServer::SecurityLevel::SslTls;
    m_state = WaitHello;
    if (greetedOnAccept()) {
        awaitFirstCommand();
    } else {
        sendReply(greetingReply());
    }
    try {
        runDialogue();
    } catch (const Vorn::Net::Socket::BlockingOperationTimeoutException&) {
        sendTimeoutReply();
        throw;
    }
}

void Connection::runDialogue()
{
    while (m_state != Closing) {
        using Line = Vorn::Net::detail::LineReader::Line;
        // The whole line, not each receive: a client trickling a byte now and then is cut too.
        m_reader->setTimeLimit(m_smtpOptions.commandTimeout);
        const Line line = m_reader->readLine(maxCommandLine);
        if (line.kind == Line::TooLong) {
            sendReply("500 Line too long");
            continue;
        }
        if (line.kind == Line::None || line.text.empty()) {
            m_state = Closing;
            break;
        }
        // The command runs now; a connection taken to make room meanwhile runs nothing more.
        if (!setIdle(false)) {
            return;
        }
        m_connectionLog->debug(Vorn::format("Received command: %s", line.text.c_str()));
        const size_t space = line.text.find(' ');
        const std::string word = Vorn::toUpper(line.text.substr(0, space));
        const std::string argument = space == std::string::npos ? std::string() : line.text.substr(space + 1);
        const auto found = commandTable().find(word);
        onCommand(found == commandTable().end() ? Unknown : found->second, line.text, argument);
    }
}

void Connection::onCommand(int command, const std::string&, const std::string& argument)
{
    // Made only when asked for: asking the system for the computer's name on every command is what a
    // client pipelining commands would pay for.
    const auto quit = [] {
        return Vorn::format("221 %s Service closing transmission channel", computerName().c_str());
    };
    switch (m_state) {
    case WaitHello:
        if (command == Helo) {
            sendReply(Vorn::format("250 Hello %s, I am glad to meet you", argument.c_str()));
            m_state = WaitMail;
        } else if (command == Ehlo) {
            sendReply(Vorn::format("250-Hello %s, I am glad to meet you\r\n%s250 SIZE %d", argument.c_str(),
                                   startTlsOffered() ? "250-STARTTLS\r\n" : "",
                                   std::max(m_smtpOptions.maxMessageSize, 0)));
            m_state = WaitMail;
        } else {
            sendReply(kBadSequence);
        }
        return;
    case WaitMail:
        switch (command) {
        case Noop:
            sendReply(kOk);
            return;
        case Mail:
            onMail(argument);
            return;
        case Rset:
            m_email.reset();
            sendReply(kOk);
            return;
        case Quit:
            sendReply(quit());
            m_state = Closing;
            return;
        case StartTls:
            onStartTls();
            return;
        default:
            sendReply(kBadSequence);
            return;
        }
    case WaitRecipient:
        switch (command) {
        case Noop:
            sendReply(kOk);
            return;
        case Rset:
            m_email.reset();
            sendReply(kOk);
            m_state = WaitMail;
            return;
        case Quit:
            sendReply(quit());
            m_state = Closing;
            return;
        case Rcpt:
            onRecipient(argument);
            return;
        case DataCommand:
            if (m_email->recipients.empty()) {
                sendReply(kBadSequence);
                return;
            }
            sendReply("354 Start mail input, end with <CR><LF>.<CR><LF>");
            m_state = Data;
            m_reader->setTimeLimit(m_smtpOptions.dataTimeout);
            onData();
            m_state = WaitMail;
            return;
        default:
            sendReply(kBadSequence);
            return;
        }
    default:
        return;
    }
}

void Connection::onStartTls()
{
    if (!startTlsOffered()) {
        sendReply("454 TLS not available due to temporary reason");
        return;
    }
    sendReply("220 Go ahead");
    // Whatever came before the handshake was sent in plain text: it must not pass for protected commands.
    m_reader->clear();
    m_socket->startTls(m_tlsContext, std::nullopt);
    m_tlsActive = true;
    m_email.reset();
    m_state = WaitHello;
}

void Connection::onMail(const std::string& argument)
{
    const std::optional<ReversePath> from =
        argument.size() < 5 ? std::nullopt : parseReversePath(std::string_view(argument).substr(5));
    if (!from) {
        sendReply(kSyntaxError);
        return;
    }
    // A message declared larger than the limit would be read whole only to be refused: it is
    // refused now (RFC 1870). Sign-extended as in DATA: a negative limit refuses nothing.
    const uint64_t limit = static_cast<uint64_t>(static_cast<int64_t>(m_smtpOptions.maxMessageSize));
    if (from->size && *from->size > limit) {
        sendReply("552 Message size exceeds fixed maximum message size");
        return;
    }
    Email email;
    email.from = from->address;
    email.clientAddress = m_socket->remoteIp();
    email.received.set(m_time->systemTime(), false);
    m_email = std::move(email);
    sendReply(kOk);
    m_state = WaitRecipient;
}

void Connection::onRecipient(const std::string& argument)
{
    // Each recipient costs memory until the message is delivered: a client must not grow it without end.
    if (m_email->recipients.size() >= m_smtpOptions.maxRecipients) {
        sendReply("452 Too many recipients");
        return;
    }
    const size_t open = argument.find('<');
    const size_t close = argument.find('>');
    if (open == std::string::npos || close == std::string::npos || close <= open + 1) {
        m_connectionLog->warning(Vorn::format("Invalid recipient email: %s", argument.c_str()));
        sendReply(kMailboxUnavailable);
        return;
    }
    // Every recipient is the handler's decision: one accepted address does not let others through.
    const std::string address = Vorn::toLower(argument.substr(open + 1, close - open - 1));
    if (hasControlCharacter(address)) {
        sendReply(kSyntaxError);
        return;
    }
    if (!m_handler->acceptRecipient(address, m_email->clientAddress)) {
        sendReply(kMailboxUnavailable);
        return;
    }
    m_email->recipients.push_back(address);
    sendReply(kOk);
}

void Connection::onData()
{
    // Line by line: CR LF "." CR LF ends the data, a leading dot of any other line was added by
    // the client (dot-stuffing) and is removed. Only CR LF ends a line: a bare LF (or CR) is data,
    // so "\n.\n" or "\r\n.\n" in a message cannot end it early and smuggle what follows in as the
    // next commands (another message with a forged sender), which a relay in front of us would
    // have passed on as text. Beyond the limit nothing more is stored, but the data is still read
    // to its end so the dialogue stays in step. Bytes after the end mark are the next commands.
    // The CR LF before the end mark ends the message's last line (RFC 5321) and is kept: the
    // message arrives whole, whichever client sent it. Sign-extended: a negative limit is beyond
    // any message, so it refuses nothing.
    const uint64_t limit = static_cast<uint64_t>(static_cast<int64_t>(m_smtpOptions.maxMessageSize));
    std::string message;
    bool oversized = false;
    bool lineStart = true; // at the start of the data or right after CR LF
    char lastByte = '\0';  // the last byte taken, which may be the CR of a CR LF split between pieces
    for (;;) {
        const std::string_view pending = m_reader->pending();
        const size_t lf = pending.find('\n');
        size_t end = 0;
        bool complete = false;
        if (lf != std::string_view::npos) {
            end = lf + 1;
            complete = true;
        } else if (pending.size() >= kDataPiece) {
            end = pending.size();
        } else {
            if (!m_reader->receive()) {
                // No end mark: the message is incomplete and is not delivered.
                throw Vorn::Net::Socket::SocketException("Vorn::Net::Smtp::Connection",
                                                         "Connection closed inside DATA");
            }
            // A slow message that keeps moving is not taken to make room.
            transferred(m_reader->pending().size() - pending.size());
            continue;
        }
        std::string_view piece = pending.substr(0, end);
        if (lineStart && piece == ".\r\n") {
            m_reader->consume(end);
            break;
        }
        const char beforeLf = piece.size() >= 2 ? piece[piece.size() - 2] : lastByte;
        const bool endsLine = complete && beforeLf == '\r';
        lastByte = piece.back();
        if (lineStart && piece[0] == '.') {
            piece.remove_prefix(1);
        }
        if (!oversized && message.size() + piece.size() > limit) {
            oversized = true;
            message.clear();
            message.shrink_to_fit();
        }
        if (!oversized) {
            message.append(piece);
        }
        lineStart = endsLine;
        m_reader->consume(end);
    }
    if (oversized) {
        sendReply("552 Message is too big");
        return;
    }
    deliver(message);
}

void Connection::deliver(std::string& message)
{
    // The message is the server's work now; one whose connection was taken to make room
    // meanwhile is not delivered, as its client will not hear that it was.
    if (!setIdle(false)) {
        throw Vorn::Net::Socket::BlockingOperationCanceledException("Vorn::Net::Smtp::Connection");
    }
    SpoolFile file(m_spoolFolder);
    file.write(message);
    message.clear();
    m_email->file = file.path();
    try {
        EmailContent content = m_parser->parse(file.path());
        m_email->text = std::move(content.text);
        m_email->fields = std::move(content.fields);
        m_email->parts = std::move(content.parts);
        m_handler->onEmail(*m_email);
        file.handOver();
    } catch (const std::exception& e) {
        ::unlink(file.path().c_str()); // gone before the client hears of the refusal
        m_connectionLog->warning(Vorn::format("Message refused | file=%s | error=%s", file.path().c_str(), e.what()));
        sendReply("554 Transmission failed");
        return;
    }
    sendReply(kOk);
}

} // namespace Vorn::Net::Smtp
