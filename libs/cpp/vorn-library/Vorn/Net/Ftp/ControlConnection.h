#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include <Vorn/Net/Ftp/Options.h>
#include <Vorn/Net/Ftp/RootFolder.h>
#include <Vorn/Net/TcpServer/Connection.h>

namespace Vorn {
class TimeSource;
}
namespace Vorn::Net::Socket {
class BaseSocket;
class PassiveSocket;
} // namespace Vorn::Net::Socket
namespace Vorn::Net::detail {
class LineReader;
}

namespace Vorn::Net::Ftp {

/// One FTP client: the control dialogue, the passive listener and the data connections of LIST,
/// NLST and STOR. Everything stays beneath the root folder; uploads appear under their final name
/// only once complete. An upload replaces a file only when its client is still there once the
/// data has ended: a control connection found closed by then, whichever of the two connections
/// the client closed first, keeps the earlier file. During a transfer ABOR aborts it, QUIT ends
/// the session after its reply, and other commands are answered after it.
class VORN_API ControlConnection : public Vorn::Net::TcpServer::Connection {
public:
    enum Command : int32_t {
        Auth = 0,
        User = 1,
        Pass = 2,
        Type = 3,
        Pwd = 4,
        Cwd = 5,
        Cdup = 6,
        Opts = 7,
        Feat = 8,
        Pbsz = 9,
        Prot = 10,
        Pasv = 11,
        Epsv = 12,
        List = 13,
        Nlst = 14,
        Stor = 15,
        Rein = 16,
        Quit = 17,
        Noop = 18,
        Unknown = 19,
        Abor = 20
    };
    /// A control line, CR LF included, has at most this many bytes.
    static constexpr size_t maxLine = 8192;

    struct ParsedCommand {
        int32_t code = Unknown;
        std::vector<std::string> arguments; ///< split at every single space
        std::string rest;                   ///< everything after the first space: a path may hold blanks
    };

    ControlConnection(std::unique_ptr<Vorn::Net::Socket::ActiveSocket> socket,
                      std::shared_ptr<Vorn::Net::Socket::TlsContext> tlsContext,
                      const Vorn::Net::TcpServer::Options& tcpOptions, const Options& options,
                      std::shared_ptr<Vorn::TimeSource> time);
    ~ControlConnection() override;

    void stopAsync() override;

private:
    void onExecuteProtocol() override;
    std::string greeting() const override;
    /// The listener or data connection a data command waits on now (null: none), cancelled by
    /// stopAsync.
    void watchTransfer(Vorn::Net::Socket::BaseSocket* socket);
    /// How long a data connection waits for the peer's next bytes: the socket time-out, or the
    /// command time-out where the socket has none.
    std::chrono::milliseconds transferLimit() const;
    ParsedCommand parseCommand(const std::string& line);
    std::string execute(const ParsedCommand& command);
    std::string login(const ParsedCommand& command);
    std::string authenticate(const std::vector<std::string>& args);
    std::string protection(const std::vector<std::string>& args);
    std::string printDirectory() const;
    std::string changeDirectory(const std::string& argument);
    std::string parentDirectory();
    std::string reinitialize();
    void sendReply(const std::string& text);
    void runDialogue();
    std::string passive(bool extended, const ParsedCommand& command);
    enum class DataPeer { Client, Other, OwnerUnknown };
    /// Whether a data connection comes from the client of this control connection: its address,
    /// and on loopback its local user (unknown once the peer has closed its socket).
    DataPeer dataPeer(Vorn::Net::Socket::ActiveSocket& data);
    std::string dataProcedure(const std::function<void(Vorn::Net::Socket::ActiveSocket&)>& transfer);
    std::string listing(bool detailed);
    std::string upload(const std::string& argument);
    std::string store(const std::string& argument);
    /// What the client sent on the control connection while a transfer ran, read as it came.
    struct DuringTransfer {
        size_t scanned = 0;   ///< bytes of the pending input looked at: commands served after the reply
        bool quit = false;    ///< QUIT came: the transfer ends with its data, then the session
        bool aborted = false; ///< ABOR came (taken out of the input)
        bool gone = false;    ///< the control connection ended: its close was read, or it failed
        bool unread = false;  ///< more commands came than are read meanwhile: its end may hide behind them
        bool decided() const { return quit || aborted || gone; }
    };
    /// Whether the control connection has input that was not read yet (never blocks).
    bool controlShowsInput();
    /// One receive on the control connection during or right after a transfer, then what came is
    /// looked at. False once nothing more is to be read (decided, or too much queued).
    bool readControlDuringTransfer();
    /// Looks at the complete lines received since the last look: ABOR and QUIT count now, other
    /// commands wait to be served after the transfer's reply.
    void scanControlInput();
    /// Reads everything the control connection shows now: once the data has ended, that decides.
    void settleControl();
    /// Sends the 426 of an aborted transfer and returns the 226 that follows it.
    std::string abortedTransfer();

    Options m_options;
    std::shared_ptr<Vorn::TimeSource> m_time;
    RootFolder m_root;
    RootFolder::Path m_currentDirectory;
    DuringTransfer m_duringTransfer;
    std::unique_ptr<Vorn::Net::Socket::PassiveSocket> m_passiveSocket;
    std::unique_ptr<Vorn::Net::detail::LineReader> m_reader;
    std::mutex m_transferMutex; // guards m_transferSocket and m_stopped
    Vorn::Net::Socket::BaseSocket* m_transferSocket = nullptr;
    bool m_stopped = false;
    std::optional<uint32_t> m_clientUid; ///< the local user of a loopback client, once asked
    bool m_userAccepted = false;
    bool m_loggedIn = false;
    bool m_tlsRequested = false;
    bool m_protectData = false;
    bool m_tlsActive = false;
};

} // namespace Vorn::Net::Ftp
