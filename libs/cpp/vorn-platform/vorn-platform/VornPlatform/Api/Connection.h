#pragma once

#include <Vorn/Net/TcpServer/Connection.h>
#include <Vorn/Platform/Caller.h>
#include <Vorn/Platform/Operation.h>
#include <VornPlatform/Api/LineBudget.h>
#include <VornPlatform/Api/Options.h>
#include <VornPlatform/Api/ReplyBudget.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Vorn {
class TimeSource;
}
namespace Vorn::IO {
class LineBuffer;
}
namespace VornPlatform::Plugins {
class Manager;
}

namespace Vorn::Log {
class ILog;
}

namespace VornPlatform::Api {

/// One RPC client: sends the greeting, then answers each request line ("reference operation
/// params", LF or CR LF) with one JSON line, strictly in order. Requests that arrive together are
/// still answered one by one. A malformed request or an unknown service gets an error line and
/// the connection goes on; only a line longer than maxLineBytes, or one that does not fit the
/// server's line budget, ends it (after an error line). Waiting on its client (between requests,
/// inside one, or for the client to take a reply) it holds its worker without progress and may be
/// closed to make room; waiting inside a request without progress it may be closed for another
/// caller's room in the budget (LineBudget); a request it read is always answered. Its reply counts against
/// its client from the moment it is made until its last byte is written (ReplyBudget): one that does not
/// fit is dropped and the client gets an error line instead, and a client that takes nothing of its reply
/// may be closed for another caller's. At the stop a call under way, or one
/// whose reply has not gone out yet, still gets its reply, and each request received whole behind it a
/// "not run" line.
class Connection : public Vorn::Net::TcpServer::Connection {
public:
    static constexpr std::size_t maxLineBytes = 16 * 1024 * 1024;
    static constexpr const char* versionGreeting = "{\"version\":\"1.0.0\"}\n";
    /// What a call costs besides its request's own bytes, as a multiple of them: the service's
    /// parse of the parameters and the reply it builds from them. Charged to the budget for the call.
    static constexpr std::size_t callCostFactor = 2;

    Connection(std::shared_ptr<Plugins::Manager> manager, std::unique_ptr<Vorn::Net::Socket::ActiveSocket> socket,
               std::shared_ptr<Vorn::Net::Socket::TlsContext> tlsContext, const Options& options,
               std::shared_ptr<LineBudget> budget, std::shared_ptr<ReplyBudget> replies,
               std::shared_ptr<Vorn::TimeSource> time, std::shared_ptr<Vorn::Log::ILog> log = nullptr);
    ~Connection() override;

    /// None: the RPC server writes no log per connection.
    std::shared_ptr<Vorn::Log::LogString> connectionLog() override;

    /// The reply line (without its LF) to one request line (its line end may still be on it).
    /// Takes the line: its buffer becomes the parameters, so a large line is not copied.
    /// `called`, when given, is told the service and operation the line names. `clientGone`, when
    /// given, tells whether the client has gone (GoneClientWatch): a call still waiting for its turn
    /// then is given up. `stopping`, when given, tells whether the server's stop has begun: a call
    /// under way on a PHP worker then is given up after GoneClientWatch::stopCallGrace.
    static std::string dispatch(Plugins::Manager& manager, std::string&& request,
                                Vorn::Platform::Operation* called = nullptr,
                                const std::function<bool()>& clientGone = nullptr,
                                const std::shared_ptr<Vorn::Log::ILog>& log = nullptr,
                                const std::function<bool()>& stopping = nullptr);

private:
    void onExecuteProtocol() override;
    /// The greeting and an error line: the request the client may have sent was not run.
    void onStoppedBeforeStart() override;
    std::string stopAnswer() const override;
    /// The "not run" line naming the service and operation of the first request line `sent` holds.
    std::string stopAnswerFor(std::string_view sent) const override;
    /// Clients read the greeting (the API's version) before they send a line.
    std::string greeting() const override { return versionGreeting; }
    /// Request lines: a client with more than one or two sent before its turn has a backlog.
    int requestsIn(std::string_view sent) const override;
    void send(const std::string& text);
    /// Answers a line that cannot be taken with an error line; the connection then ends.
    void refuseLine(const std::string& message);
    /// Reads and drops what the client still sends, for a moment, so that closing does not reset the
    /// connection before the client has read the last lines.
    void drainBeforeClose();
    /// At the stop: the reply of the call that ran (unless empty), then the "not run" line for the
    /// request taken and not run (`notRun`, unless null) and for each further one already received
    /// whole, each naming the service and operation its line names, sent within a short bound; the
    /// connection then ends.
    void answerAtStop(std::string reply, const std::string* notRun, Vorn::IO::LineBuffer& lines);
    /// Sends the whole text before `deadline`; false when the client did not take it in time or is gone.
    bool sendWithin(const std::string& text, std::chrono::steady_clock::time_point deadline);
    /// Charges the budget for a line buffer's storage of `heldBytes`; false when it does not fit.
    bool chargeFor(std::size_t heldBytes);
    /// Gives back what was charged.
    void releaseCharge();
    /// What the connection holds of the budget, made as its protocol starts.
    LineBudget::Holder& holder();
    /// Whether the client has gone for good (reset the connection): nothing sent reaches it. A
    /// client that only ended its sending (a half-close) still reads its replies and is not gone.
    bool clientGone();
    /// What the connection holds of the reply budget, made at its first call.
    ReplyBudget::Holder& replyHolder();
    /// Holds `reply` against `requester` until it is out; a reply that does not fit becomes the
    /// error line that says so.
    void holdReply(std::string& reply, const Vorn::Platform::Caller& requester, Vorn::Platform::Operation&& called);

    /// Who the client is, as the budgets of the bus tell callers apart: an API client of its own,
    /// numbered at its first request; or, for one of the host's workers, whom it serves at each
    /// request. Whether a worker holds the client's socket is looked up once, at the first request
    /// made while one of the workers serves: until then none calls for anyone.
    Vorn::Platform::Caller caller();

    const Options& m_options;
    std::optional<Vorn::Platform::Caller> m_caller;
    /// The host's worker at the other end, when it is one.
    std::optional<pid_t> m_worker;
    /// Whether the socket's holder was looked up.
    bool m_peerKnown = false;
    std::shared_ptr<Plugins::Manager> m_manager;
    std::shared_ptr<Vorn::Log::ILog> m_log; ///< where calls given up for a client gone are noted, or none
    std::shared_ptr<LineBudget> m_budget;
    std::shared_ptr<ReplyBudget> m_replies;
    std::shared_ptr<Vorn::TimeSource> m_time;
    /// The most it held at once: a large line or reply leaves freed memory behind.
    std::size_t m_largest = 0;
    /// Declared last: they go before the socket their cut cancels.
    std::unique_ptr<LineBudget::Holder> m_holder;
    std::unique_ptr<ReplyBudget::Holder> m_replyHolder;
};

} // namespace VornPlatform::Api
