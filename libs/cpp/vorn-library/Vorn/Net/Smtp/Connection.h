#pragma once

#include <memory>
#include <optional>
#include <string>
#include <Vorn/Net/Smtp/Email.h>
#include <Vorn/Net/Smtp/Options.h>
#include <Vorn/Net/TcpServer/Connection.h>

namespace Vorn {
class TimeSource;
}
namespace Vorn::Net::detail {
class LineReader;
}

namespace Vorn::Net::Smtp {

class IEmailParser;
class IEventHandler;

/// One SMTP client of the receiving server: any number of messages, each spooled, parsed and
/// handed to the handler. Command lines are capped at 512 bytes and each must arrive within the
/// command time-out; message data is read line by line, unstuffed, stored only up to the size
/// limit, and ends only at CR LF "." CR LF.
class VORN_API Connection : public Vorn::Net::TcpServer::Connection {
public:
    enum State : int32_t { WaitHello = 0, WaitMail = 1, WaitRecipient = 2, Data = 3, Closing = 4 };

    /// RFC 5321: a command line, CR LF included, has at most 512 bytes.
    static constexpr size_t maxCommandLine = 512;

    Connection(std::unique_ptr<Vorn::Net::Socket::ActiveSocket> socket,
               std::shared_ptr<Vorn::Net::Socket::TlsContext> tlsContext, const Vorn::Net::TcpServer::Options& options,
               const Options& smtpOptions, std::shared_ptr<IEmailParser> parser, std::shared_ptr<IEventHandler> handler,
               std::string spoolFolder, std::shared_ptr<Vorn::TimeSource> time);
    ~Connection() override;

private:
    void onExecuteProtocol() override;
    bool clientSpeaksFirst() const override { return false; }
    void runDialogue();
    void onCommand(int command, const std::string& line, const std::string& argument);
    void onMail(const std::string& argument);
    void onRecipient(const std::string& argument);
    void onData();
    void onStartTls();
    void deliver(std::string& message);
    void sendReply(const std::string& text);
    /// Tells a client that ran out of time why it is closed; it may not read, which changes nothing.
    void sendTimeoutReply();
    bool startTlsOffered() const;

    Options m_smtpOptions;
    State m_state = WaitHello;
    std::optional<Email> m_email;
    std::shared_ptr<IEmailParser> m_parser;
    std::shared_ptr<IEventHandler> m_handler;
    std::string m_spoolFolder;
    std::shared_ptr<Vorn::TimeSource> m_time; // stamps a message's arrival
    bool m_tlsActive = false;
    std::unique_ptr<Vorn::Net::detail::LineReader> m_reader;
};

} // namespace Vorn::Net::Smtp
