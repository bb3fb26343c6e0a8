#include <Vorn/detail/UniqueFd.h>
#include <Vorn/detail/WriteAll.h>
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Log/LogString.h>
#include <Vorn/Net/detail/LineReader.h>
#include <Vorn/Net/Ftp/ControlConnection.h>
#include <Vorn/Net/Socket/ActiveSocket.h>
#include <Vorn/Net/Socket/PassiveSocket.h>
#include <Vorn/Net/Socket/SocketException.h>
#include <Vorn/Net/SocketOwner.h>
#include <Vorn/Strings.h>
#include <Vorn/System/LibraryThread.h>
#include <Vorn/TimeSource.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <random>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

namespace Vorn::Net::Ftp {

namespace {

using Vorn::Net::Socket::ActiveSocket;

const std::unordered_map<std::string, int32_t>& commandTable()
{
    using C = ControlConnection;
    static const std::unordered_map<std::string, int32_t> table = {
        {"AUTH", C::Auth}, {"USER", C::User}, {"PASS", C::Pass}, {"TYPE", C::Type}, {"PWD", C::Pwd},
        {"CWD", C::Cwd},   {"CDUP", C::Cdup}, {"OPTS", C::Opts}, {"FEAT", C::Feat}, {"PBSZ", C::Pbsz},
        {"PROT", C::Prot}, {"PASV", C::Pasv}, {"EPSV", C::Epsv}, {"LIST", C::List}, {"NLST", C::Nlst},
        {"STOR", C::Stor}, {"REIN", C::Rein}, {"QUIT", C::Quit}, {"NOOP", C::Noop}, {"ABOR", C::Abor}};
    return table;
}

bool allowedBeforeLogin(int32_t code)
{
    using C = ControlConnection;
    static const std::unordered_set<int32_t> allowed = {C::Auth, C::User, C::Pass, C::Opts, C::Feat,   C::Pbsz,
                                                        C::Prot, C::Rein, C::Quit, C::Noop, C::Unknown};
    return allowed.contains(code);
}

const char* const kFtpGreeting = "220 Ready!";
const char* const kArgumentRequired = "500 Argument required.";
const char* const kNotImplemented = "504 Command not implemented for that parameter.";
const char* const kSucceeded = "250 Command succesful.";
const char* const kNotTaken = "550 Requested action not taken.";
const char* const kOk = "200 OK.";
const char* const kBadName = "501 Syntax error in parameters or arguments.";
const char* const kTransferAborted = "426 Connection closed; transfer aborted.";
const char* const kTooManyCommands = "451 Too many commands during the transfer; upload not stored.";
/// How long a data command waits for a data connection on its way before it sends the 150.
constexpr std::chrono::milliseconds kDataConnectionGrace(100);
const char* const kCannotOpenData = "425 Can't open data connection";
const char* const kFeatures = "211-Features:\r\n AUTH TLS\r\n UTF8\r\n PBSZ\r\n PROT\r\n211 End.";

// The path of CWD and STOR: null where it may be resolved, else the reply that refuses it.
const char* pathArgumentError(const std::string& argument)
{
    if (argument.empty()) {
        return kArgumentRequired;
    }
    return RootFolder::acceptableArgument(argument) ? nullptr : kBadName;
}

std::string transferType(const std::vector<std::string>& args)
{
    if (args.size() != 1) {
        return kArgumentRequired;
    }
    return args[0] == "I" || args[0] == "A" ? kOk : kNotImplemented;
}

std::string setOption(const std::vector<std::string>& args)
{
    if (args.empty()) {
        return kArgumentRequired;
    }
    if (args.size() == 2 && args[0] == "UTF8" && args[1] == "ON") {
        return "202 UTF8 support is always on, no need to send this command.";
    }
    return kNotImplemented;
}

std::string protectionBufferSize(const std::vector<std::string>& args)
{
    if (args.empty()) {
        return kArgumentRequired;
    }
    return args.size() == 1 && args[0] == "0" ? kOk : kNotImplemented;
}

// Compares every byte whatever the first difference, so the time taken tells nothing.
bool sameSecret(const std::string& a, const std::string& b)
{
    unsigned char difference = a.size() == b.size() ? 0 : 1;
    const size_t length = std::max(a.size(), b.size());
    for (size_t i = 0; i < length; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        difference |= static_cast<unsigned char>(x ^ y);
    }
    return difference == 0;
}

std::mt19937& randomEngine()
{
    thread_local std::mt19937 engine{std::random_device{}()};
    return engine;
}

std::string temporaryName()
{
    static std::atomic<uint64_t> counter{0};
    std::random_device random;
    return Vorn::format(".upload-%u-%llu.part", random(), static_cast<unsigned long long>(++counter));
}

/// While data moves, reads the control connection from a thread of its own, by `look` (one
/// round of reading and looking at what came): as soon as the client aborts or its control
/// connection ends, the data connection is cancelled, so the transfer's thread, blocked on the
/// data, stops. The transfer's thread does not touch the control connection until stop().
class TransferControlWatch {
public:
    enum class Look { Again, CancelData, Done };

    TransferControlWatch(std::function<Look()> look, Vorn::Net::Socket::BaseSocket& data)
        : m_look(std::move(look)), m_thread(Vorn::System::LibraryThread::start(Vorn::Platform::Caller::current(), "",
                                                                               [this, &data] { watch(data); }))
    {
    }
    ~TransferControlWatch() { stop(); }
    TransferControlWatch(const TransferControlWatch&) = delete;
    TransferControlWatch& operator=(const TransferControlWatch&) = delete;

    /// Ends the watch (a receive under way ends within its look-ahead).
    void stop()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

private:
    void watch(Vorn::Net::Socket::BaseSocket& data)
    {
        // The socket layer offers no wait on two sockets at once: a look every so often costs a
        // poll() without waiting, and ABOR or a close is seen within that. What decides an upload
        // does not hang on it: once the data has ended, the control connection is read to the end
        // of what it shows.
        constexpr std::chrono::milliseconds kLookEvery{50};
        std::unique_lock lock(m_mutex);
        while (!m_stopping) {
            lock.unlock();
            const Look seen = m_look();
            lock.lock();
            if (seen == Look::CancelData) {
                data.cancel();
                return;
            }
            if (seen == Look::Done) {
                return;
            }
            m_wake.wait_for(lock, kLookEvery, [this] { return m_stopping; });
        }
    }

    std::function<Look()> m_look;
    std::mutex m_mutex; // guards m_stopping
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::thread m_thread; // last: starts once the members above exist
};

} // namespace

ControlConnection::ControlConnection(std::unique_ptr<ActiveSocket> socket,
                                     std::shared_ptr<Vorn::Net::Socket::TlsContext> tlsContext,
                                     const Vorn::Net::TcpServer::Options& tcpOptions, const Options& options,
                                     std::shared_ptr<Vorn::TimeSource> time)
    : Vorn::Net::TcpServer::Connection(std::move(socket), std::move(tlsContext), tcpOptions), m_options(options),
      m_time(std::move(time)), m_root(options.rootDirectory),
      m_reader(std::make_unique<Vorn::Net::detail::LineReader>(*m_socket))
{
}

ControlConnection::~ControlConnection() = default;

void ControlConnection::sendReply(const std::string& text)
{
    m_connectionLog->debug(text);
    // The command (or its step) is done: from here the connection waits for its client, first for
    // the reply to be taken. A client that does not read holds the worker without progress.
    setIdle(true);
    m_reader->send(text + "\r\n", m_options.commandTimeout);
}

void ControlConnection::stopAsync()
{
    Vorn::Net::TcpServer::Connection::stopAsync();
    // A data command waits on its listener or data connection, not on the control socket.
    std::lock_guard lock(m_transferMutex);
    m_stopped = true;
    if (m_transferSocket) {
        m_transferSocket->cancel();
    }
}

void ControlConnection::watchTransfer(Vorn::Net::Socket::BaseSocket* socket)
{
    std::lock_guard lock(m_transferMutex);
    m_transferSocket = socket;
    if (socket && m_stopped) {
        socket->cancel();
    }
}

std::chrono::milliseconds ControlConnection::transferLimit() const
{
    return m_timeout.count() > 0 ? m_timeout : m_options.commandTimeout;
}

ControlConnection::ParsedCommand ControlConnection::parseCommand(const std::string& line)
{
    ParsedCommand parsed;
    std::vector<std::string> pieces;
    size_t at = 0;
    for (;;) {
        const size_t space = line.find(' ', at);
        pieces.push_back(line.substr(at, space == std::string::npos ? std::string::npos : space - at));
        if (space == std::string::npos) {
            break;
        }
        at = space + 1;
    }
    const std::string word = Vorn::toUpper(pieces.front());
    parsed.arguments.assign(pieces.begin() + 1, pieces.end());
    const size_t space = line.find(' ');
    parsed.rest = space == std::string::npos ? std::string() : line.substr(space + 1);
    // The password never reaches the log.
    m_connectionLog->debug(Vorn::format("Received command: %s", word == "PASS" ? "PASS" : line.c_str()));
    const auto found = commandTable().find(word);
    parsed.code = found == commandTable().end() ? Unknown : found->second;
    return parsed;
}

std::string ControlConnection::greeting() const
{
    return std::string(kFtpGreeting) + "\r\n";
}

void ControlConnection::onExecuteProtocol()
{
    m_tlsActive = m_security == Vorn::Net::TcpServer::SecurityLevel::SslTls;
    if (greetedOnAccept()) {
        awaitFirstCommand();
    } else {
        sendReply(kFtpGreeting);
    }
    try {
        runDialogue();
    } catch (const Vorn::Net::Socket::BlockingOperationTimeoutException&) {
        const std::string text = "421 Timeout, closing control connection.";
        m_connectionLog->debug(text);
        m_reader->sendFarewell(text + "\r\n");
        throw;
    }
}

void ControlConnection::runDialogue()
{
    for (;;) {
        using Line = Vorn::Net::detail::LineReader::Line;
        // The whole line, not each receive: a client trickling a byte now and then is cut too.
        m_reader->setTimeLimit(m_options.commandTimeout);
        const Line line = m_reader->readLine(maxLine);
        if (line.kind == Line::TooLong) {
            sendReply("500 Line too long.");
            continue;
        }
        if (line.kind == Line::None || line.text.empty()) {
            return;
        }
        // The command runs now; a connection taken to make room meanwhile runs nothing more.
        if (!setIdle(false)) {
            return;
        }
        const ParsedCommand command = parseCommand(line.text);
        if (!m_loggedIn && !allowedBeforeLogin(command.code)) {
            sendReply("530 Not logged in");
            continue;
        }
        sendReply(execute(command));
        if (command.code == Auth && m_tlsRequested && !m_tlsActive) {
            // Plain text sent behind AUTH must not pass for protected commands.
            m_reader->clear();
            m_socket->startTls(m_tlsContext, std::nullopt);
            m_tlsActive = true;
        }
        if (command.code == Quit) {
            return;
        }
    }
}

std::string ControlConnection::login(const ParsedCommand& command)
{
    if (m_options.requireTls && !m_tlsActive) {
        return "530 TLS required before login.";
    }
    if (command.arguments.size() != 1) {
        return kArgumentRequired;
    }
    const std::string& value = command.arguments[0];
    if (command.code == User) {
        if (value == m_options.user) {
            m_userAccepted = true;
            return "331 Username ok, need password.";
        }
        m_time->sleepFor(m_options.failedLoginDelay);
        return "501 Invalid username provided.";
    }
    if (sameSecret(value, m_options.password)) {
        m_loggedIn = true;
        return "230 Login successful.";
    }
    m_time->sleepFor(m_options.failedLoginDelay);
    return "501 Invalid password provided";
}

std::string ControlConnection::execute(const ParsedCommand& command)
{
    const auto& args = command.arguments;
    switch (command.code) {
    case Auth:
        return authenticate(args);
    case User:
        return login(command);
    case Pass:
        return m_userAccepted ? login(command) : "503 Bad sequence of commands. Username required first.";
    case Type:
        return transferType(args);
    case Pwd:
        return args.empty() ? printDirectory() : kNotImplemented;
    case Cwd:
        return changeDirectory(command.rest);
    case Cdup:
        return args.empty() ? parentDirectory() : kNotImplemented;
    case Opts:
        return setOption(args);
    case Feat:
        return args.empty() ? kFeatures : kNotImplemented;
    case Pbsz:
        return protectionBufferSize(args);
    case Prot:
        return protection(args);
    case Pasv:
    case Epsv:
        return passive(command.code == Epsv, command);
    case List:
    case Nlst:
        return args.empty() ? listing(command.code == List) : kNotImplemented;
    case Stor:
        return upload(command.rest);
    case Rein:
        return reinitialize();
    case Quit:
        return "221 Service closing control connection";
    case Noop:
        return kOk;
    case Abor:
        // Between commands no data moves: a passive listener still waiting for its connection is
        // closed (226), else there is nothing to abort (225).
        if (m_passiveSocket) {
            m_passiveSocket.reset();
            return "226 Closing data connection.";
        }
        return "225 No transfer to abort.";
    default:
        return "502 Command not supported.";
    }
}

std::string ControlConnection::authenticate(const std::vector<std::string>& args)
{
    if (args.size() != 1) {
        return kArgumentRequired;
    }
    if (args[0] != "TLS") {
        return kNotImplemented;
    }
    if (!m_tlsContext) {
        return "431 Unable to accept security mechanism.";
    }
    if (m_tlsActive) {
        return "503 Bad sequence of commands.";
    }
    m_tlsRequested = true;
    return "234 Using authentication type TLS.";
}

std::string ControlConnection::protection(const std::vector<std::string>& args)
{
    if (args.empty()) {
        return kArgumentRequired;
    }
    if (args.size() == 1 && args[0] == "C") {
        m_protectData = false;
        return kOk;
    }
    if (args.size() == 1 && args[0] == "P") {
        if (!m_tlsContext) {
            return "534 Request denied for policy reasons.";
        }
        m_protectData = true;
        return kOk;
    }
    return kNotImplemented;
}

std::string ControlConnection::printDirectory() const
{
    return "257 \"" + RootFolder::display(m_currentDirectory) + "\" is current directory.";
}

std::string ControlConnection::changeDirectory(const std::string& argument)
{
    if (const char* refused = pathArgumentError(argument)) {
        return refused;
    }
    const RootFolder::Path target = RootFolder::resolve(m_currentDirectory, argument);
    try {
        Vorn::detail::UniqueFd folder(m_root.openFolder(target, true));
    } catch (const std::exception&) {
        return kNotTaken;
    }
    m_currentDirectory = target;
    return kSucceeded;
}

std::string ControlConnection::parentDirectory()
{
    if (!m_currentDirectory.empty()) {
        m_currentDirectory.pop_back();
    }
    return kSucceeded;
}

std::string ControlConnection::reinitialize()
{
    m_userAccepted = false;
    m_loggedIn = false;
    m_protectData = false;
    m_passiveSocket.reset();
    m_currentDirectory.clear();
    return "220 Service ready for new user.";
}

std::string ControlConnection::passive(bool extended, const ParsedCommand& command)
{
    if (!command.arguments.empty()) {
        return kNotImplemented;
    }
    const Vorn::Net::IpAddress local = m_socket->localIp();
    const std::string localText = local.toString();
    unsigned a = 0, b = 0, c = 0, d = 0;
    char tail = 0;
    const bool ipv4 = std::sscanf(localText.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) == 4;
    if (!extended && !ipv4) {
        return "500 Command unrecognized.";
    }
    // The port is taken by binding it: no other program can slip in between a check and the listen.
    // The search starts at a random port of the range: a port that can be foretold is one another
    // local program can be waiting on before the client comes.
    m_passiveSocket.reset();
    const int from = m_options.passivePortFrom;
    const int count = m_options.passivePortTo >= from ? m_options.passivePortTo - from + 1 : 0;
    const int first = count > 0 ? std::uniform_int_distribution<int>(0, count - 1)(randomEngine()) : 0;
    for (int i = 0; i < count; ++i) {
        const int port = from + (first + i) % count;
        auto listener = std::make_unique<Vorn::Net::Socket::PassiveSocket>();
        try {
            // Where the client reached the server, and nowhere else: a server that listens on
            // loopback alone does not open its data ports to the network.
            listener->listenOn(local, port);
        } catch (const std::exception&) {
            continue;
        }
        m_passiveSocket = std::move(listener);
        if (extended) {
            return Vorn::format("229 Entering extended passive mode (|||%d|)", port);
        }
        return Vorn::format("227 Entering passive mode (%u,%u,%u,%u,%d,%d)", a, b, c, d, port / 256, port % 256);
    }
    // Every port of the range is taken (another local program may hold them all): this command
    // fails, the session goes on.
    m_connectionLog->warning(
        Vorn::format("No passive port is free | from=%d | to=%d", m_options.passivePortFrom, m_options.passivePortTo));
    return kCannotOpenData;
}

ControlConnection::DataPeer ControlConnection::dataPeer(ActiveSocket& data)
{
    const Vorn::Net::IpAddress peer = data.remoteIp();
    if (peer != m_socket->remoteIp()) {
        m_connectionLog->warning(
            Vorn::format("Data connection from another address refused | address=%s", peer.toString().c_str()));
        return DataPeer::Other;
    }
    if (!peer.isLoopback()) {
        return DataPeer::Client;
    }
    // On loopback every local user has the client's address: the data connection must come from
    // the user whose program holds the control connection. A peer that already closed its socket
    // names no user at all and is refused too: taking it for anyone would let another user in.
    std::string failure;
    try {
        if (!m_clientUid) {
            m_clientUid = Vorn::Net::SocketOwner::tcpSocketUid(m_socket->remoteIp(), m_socket->remotePort(),
                                                               m_socket->localIp(), m_socket->localPort());
        }
        const std::optional<uint32_t> uid =
            Vorn::Net::SocketOwner::tcpSocketUid(peer, data.remotePort(), data.localIp(), data.localPort());
        if (m_clientUid && uid == m_clientUid) {
            return DataPeer::Client;
        }
        if (!uid) {
            m_connectionLog->warning(
                Vorn::format("Data connection refused: its peer closed before its user could be checked | port=%d",
                             data.remotePort()));
            return DataPeer::OwnerUnknown;
        }
    } catch (const std::exception& e) {
        failure = Vorn::format(" | error=%s", e.what());
    }
    m_connectionLog->warning(Vorn::format("Data connection from another local user refused | port=%d%s",
                                          data.remotePort(), failure.c_str()));
    return DataPeer::Other;
}

std::string ControlConnection::dataProcedure(const std::function<void(ActiveSocket&)>& transfer)
{
    if (!m_passiveSocket) {
        return "503 Bad sequence of commands.";
    }
    // One listener serves one data connection: it closes with this procedure, so nobody can
    // connect to a port that stays open behind the transfer.
    const std::unique_ptr<Vorn::Net::Socket::PassiveSocket> listener = std::move(m_passiveSocket);
    std::unique_ptr<ActiveSocket> data;
    bool ownerUnknown = false;
    const auto fromClient = [&](std::unique_ptr<ActiveSocket>& candidate) {
        if (!candidate) {
            return false;
        }
        const DataPeer from = dataPeer(*candidate);
        ownerUnknown = ownerUnknown || from == DataPeer::OwnerUnknown;
        if (from != DataPeer::Client) {
            candidate.reset();
        }
        return candidate != nullptr;
    };
    // Cancelled with the connection: a stop or making room must not wait for the data connection.
    // Unwatched before the listener and the data connection go.
    struct Watched {
        ControlConnection& connection;
        ~Watched() { connection.watchTransfer(nullptr); }
    } watched{*this};
    watchTransfer(listener.get());
    // Clients connect before they send the command: their connection waits here already, or is on
    // its way (on a busy machine the last step of its handshake can reach the listener after the
    // command), and is checked before the 150 lets them send and close, while their socket still
    // names their user. Taken after the 150, a quick client's socket may be closed by then and name
    // nobody. A client that connects only after the 150 gets it that much later.
    try {
        // Real time: the grace is for a handshake on its way through the kernel, not a limit of
        // the session (that is the data connection timeout below, on the connection's clock).
        const auto graceEnd = std::chrono::steady_clock::now() + kDataConnectionGrace;
        while (!data) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                std::max(graceEnd - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero()));
            data = listener->acceptArrived(left);
            if (!data) {
                break; // the client connects after the 150
            }
            fromClient(data);
        }
    } catch (const std::exception& e) {
        m_connectionLog->warning(Vorn::format("Data connection failed | error=%s", e.what()));
        return kCannotOpenData;
    }
    // Set before the 150: whoever acts on the 150 (a test moving the clock) finds the end fixed.
    const auto deadline = m_time->steadyTime() + m_options.dataConnectionTimeout;
    sendReply(Vorn::format("150 Opening%s data connection.", m_protectData ? " secure" : ""));
    try {
        // Only the client of this control connection may connect: anyone else is turned away
        // and the wait goes on until the deadline.
        while (!data) {
            const int left = m_time->pollTimeout(deadline);
            if (left <= 0) {
                throw Vorn::Net::Socket::BlockingOperationTimeoutException("data connection");
            }
            try {
                data = listener->acceptBlocking(std::chrono::milliseconds(left));
            } catch (const Vorn::Net::Socket::BlockingOperationTimeoutException&) {
                continue; // the deadline above, on the connection's clock, decides
            }
            fromClient(data);
        }
        // Every transfer and the handshake wait a bounded time for the peer's next bytes.
        data->setTimeout(transferLimit());
        watchTransfer(data.get());
        if (m_protectData) {
            data->startTls(m_tlsContext, std::nullopt);
            data->forceTlsHandshake();
        }
    } catch (const std::exception& e) {
        m_connectionLog->warning(Vorn::format("Data connection failed | error=%s", e.what()));
        if (ownerUnknown) {
            return "425 Can't open data connection: it closed before its user could be checked; "
                   "keep it open until the transfer is confirmed";
        }
        return kCannotOpenData;
    }
    // What the client sends on the control connection meanwhile is read as it comes: ABOR stops
    // the transfer, so does the connection's end; other commands are served after the reply, and
    // QUIT once the transfer has ended.
    m_duringTransfer = DuringTransfer{};
    scanControlInput(); // commands sent right behind this one
    bool cancelled = false;
    try {
        TransferControlWatch watch(
            [this] {
                try {
                    while (readControlDuringTransfer()) {
                    }
                } catch (const std::exception&) {
                    m_duringTransfer.gone = true; // a control connection that cannot tell is gone
                }
                if (m_duringTransfer.aborted || m_duringTransfer.gone) {
                    return TransferControlWatch::Look::CancelData;
                }
                return m_duringTransfer.decided() ? TransferControlWatch::Look::Done
                                                  : TransferControlWatch::Look::Again;
            },
            *data);
        try {
            transfer(*data);
        } catch (const Vorn::Net::Socket::BlockingOperationCanceledException&) {
            watch.stop();
            if (stopRequested() || !(m_duringTransfer.aborted || m_duringTransfer.gone)) {
                throw; // stopped, or taken to make room
            }
            cancelled = true;
        }
        watch.stop();
        // A client that aborted or left once all the data had gone finds the transfer aborted all
        // the same; its data connection is only closed.
        if (!cancelled && !m_duringTransfer.aborted && !m_duringTransfer.gone) {
            data->shutdown();
        }
    } catch (const Vorn::Net::Socket::BlockingOperationCanceledException&) {
        throw;
    } catch (const Vorn::Net::Socket::SocketException& e) {
        // The data connection broke (a reset, a time-out): this transfer is lost, not the session.
        m_connectionLog->warning(Vorn::format("Data connection failed during the transfer | error=%s", e.what()));
        return kTransferAborted;
    }
    watchTransfer(nullptr);
    data->close();
    if (m_duringTransfer.gone && !m_duringTransfer.quit) {
        throw Vorn::GenericException("Control connection closed during the transfer");
    }
    if (m_duringTransfer.aborted) {
        m_connectionLog->debug("Received command: ABOR");
        return abortedTransfer();
    }
    return "226 Operation successful.";
}

bool ControlConnection::controlShowsInput()
{
    return m_socket->idleConnectionDisturbed() || m_socket->tlsBytesBuffered();
}

bool ControlConnection::readControlDuringTransfer()
{
    // A client sending command after command meanwhile is not read beyond this. Its close (or a
    // reset) may still show behind the unread commands, and counts as gone like any other; one
    // stuck behind them does not show, so such a transfer has no client known to be there.
    constexpr size_t kQueuedAtMost = 4 * maxLine;
    if (m_duringTransfer.decided()) {
        return false;
    }
    if (m_reader->pending().size() >= kQueuedAtMost) {
        m_duringTransfer.unread = true;
        m_duringTransfer.gone = m_socket->peerHungUp();
        return false;
    }
    if (!controlShowsInput()) {
        return false;
    }
    // What shows is there already; a TLS record still on its way is waited for briefly.
    constexpr std::chrono::milliseconds kLookAhead{200};
    m_reader->setTimeLimit(kLookAhead);
    try {
        if (!m_reader->receive()) {
            m_duringTransfer.gone = true;
            return false;
        }
    } catch (const Vorn::Net::Socket::BlockingOperationTimeoutException&) {
        return false; // looked at again
    } catch (const std::exception&) {
        m_duringTransfer.gone = true; // a reset, or cancelled by a stop
        return false;
    }
    scanControlInput();
    return !m_duringTransfer.decided();
}

void ControlConnection::scanControlInput()
{
    DuringTransfer& seen = m_duringTransfer;
    while (!seen.decided()) {
        const std::string_view pending = m_reader->pending();
        const std::string_view rest = pending.substr(std::min(seen.scanned, pending.size()));
        // ABOR may come behind Telnet's interrupt bytes.
        size_t word = 0;
        while (word < rest.size() && rest[word] != '\n' && !std::isalpha(static_cast<unsigned char>(rest[word]))) {
            ++word;
        }
        size_t wordEnd = word;
        while (wordEnd < rest.size() && std::isalpha(static_cast<unsigned char>(rest[wordEnd]))) {
            ++wordEnd;
        }
        const std::string command = Vorn::toUpper(std::string(rest.substr(word, wordEnd - word)));
        size_t lineEnd = rest.find('\n');
        if (lineEnd == std::string_view::npos) {
            // Its LF sent as urgent data, which the stream does not carry: "ABOR\r" is whole.
            if (command != "ABOR" || rest.substr(wordEnd) != "\r") {
                return; // the rest of the line is on its way
            }
            lineEnd = rest.size() - 1;
        }
        if (command == "ABOR") {
            m_reader->erase(seen.scanned, lineEnd + 1);
            seen.aborted = true;
            return;
        }
        seen.scanned += lineEnd + 1;
        seen.quit = command == "QUIT";
    }
}

void ControlConnection::settleControl()
{
    while (readControlDuringTransfer()) {
    }
}

std::string ControlConnection::abortedTransfer()
{
    sendReply(kTransferAborted);
    return "226 Abort successful.";
}

std::string ControlConnection::listing(bool detailed)
{
    return dataProcedure([&](ActiveSocket& data) {
        // The lines go out while the folder is walked, a few kilobytes at a time: a listing costs
        // that much memory whatever the size of the folder.
        constexpr size_t kListingChunk = 16384;
        std::string pending;
        const auto sendPending = [&] {
            if (!pending.empty()) {
                data.sendBlocking(pending.data(), static_cast<int>(pending.size()));
                pending.clear();
                setIdle(true); // a step of progress
            }
        };
        m_root.list(m_currentDirectory, detailed, m_time->systemTime(), [&](const std::string& line) {
            pending += line;
            pending += "\r\n";
            if (pending.size() >= kListingChunk) {
                sendPending();
            }
        });
        sendPending();
    });
}

std::string ControlConnection::upload(const std::string& argument)
{
    if (const char* refused = pathArgumentError(argument)) {
        return refused;
    }
    return store(argument);
}

std::string ControlConnection::store(const std::string& argument)
{
    RootFolder::Path target = RootFolder::resolve(m_currentDirectory, argument);
    if (target.empty()) {
        return kNotTaken;
    }
    const std::string name = target.back();
    target.pop_back();
    Vorn::detail::UniqueFd folder;
    try {
        folder.reset(m_root.openFolder(target, true));
    } catch (const std::exception&) {
        return kNotTaken;
    }
    // A folder of that name can not be replaced by the upload: refused before any data is taken.
    struct stat existing {};
    if (::fstatat(folder.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(existing.st_mode)) {
        return kNotTaken;
    }
    // The upload goes to a temporary name and replaces the target only once complete: a broken
    // transfer never shows under the final name, and an existing file stays until then.
    const std::string temporary = temporaryName();
    bool created = false;
    bool stored = false;
    struct RemoveUnlessStored {
        int folder;
        const std::string& name;
        const bool& created;
        const bool& stored;
        ~RemoveUnlessStored()
        {
            if (created && !stored) {
                ::unlinkat(folder, name.c_str(), 0);
            }
        }
    } cleanup{folder.get(), temporary, created, stored};
    bool complete = false;
    const std::string reply = dataProcedure([&](ActiveSocket& data) {
        Vorn::detail::UniqueFd file(
            ::openat(folder.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (file.get() < 0) {
            throw Vorn::GenericException(
                Vorn::format("Upload file cannot be created | name=%s | error=%s", name.c_str(), std::strerror(errno)));
        }
        created = true;
        std::vector<unsigned char> chunk;
        for (;;) {
            chunk.clear();
            if (data.receiveBlocking(chunk) == 0) {
                break;
            }
            // A slow upload that keeps moving is not taken to make room.
            transferred(chunk.size());
            if (const int failure = Vorn::detail::writeAll(file.get(), chunk.data(), chunk.size())) {
                throw Vorn::GenericException(Vorn::format("Upload file cannot be written | name=%s | error=%s",
                                                          name.c_str(), std::strerror(failure)));
            }
        }
        if (::fsync(file.get()) != 0 || ::close(file.release()) != 0) {
            throw Vorn::GenericException(Vorn::format("Upload file cannot be written | name=%s", name.c_str()));
        }
        complete = true;
    });
    if (!complete || reply != "226 Operation successful.") {
        return reply;
    }
    // In stream mode a closed data connection is all the end of a file there is, and a client
    // that was cut off (killed, timed out) closes it too: only a client still there once the data
    // has ended decides that it was the whole file. What its control connection shows by now is
    // read, not only looked at: its close, in whichever order the two closes came, means gone, and
    // the part goes while the earlier file stays. After QUIT the session ends with the transfer.
    settleControl();
    if (stopRequested()) {
        throw Vorn::Net::Socket::BlockingOperationCanceledException("Vorn::Net::Ftp::ControlConnection");
    }
    if (m_duringTransfer.gone && !m_duringTransfer.quit) {
        throw Vorn::GenericException("Control connection closed during the transfer");
    }
    if (m_duringTransfer.aborted) {
        m_connectionLog->debug("Received command: ABOR");
        return abortedTransfer();
    }
    // Whether the client is still there is hidden behind commands not read: the upload is not
    // stored on the word of a client that may be gone.
    if (m_duringTransfer.unread) {
        m_connectionLog->warning(
            Vorn::format("Upload not stored: too many commands came during it | name=%s", name.c_str()));
        return kTooManyCommands;
    }
    // A connection taken to make room meanwhile publishes nothing: its client will not hear of it.
    if (!setIdle(false)) {
        throw Vorn::Net::Socket::BlockingOperationCanceledException("Vorn::Net::Ftp::ControlConnection");
    }
    // Fails when a folder took the name meanwhile: the upload is dropped and answered, the
    // session goes on.
    if (::renameat(folder.get(), temporary.c_str(), folder.get(), name.c_str()) != 0) {
        m_connectionLog->warning(
            Vorn::format("Upload file cannot be stored | name=%s | error=%s", name.c_str(), std::strerror(errno)));
        return kNotTaken;
    }
    stored = true;
    return reply;
}

} // namespace Vorn::Net::Ftp
