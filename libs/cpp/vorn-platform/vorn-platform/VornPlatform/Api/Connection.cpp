#include <Vorn/Async/ProcessPool/ProcessPool.h>
#include <Vorn/IO/LineBuffer.h>
#include <Vorn/Json/Object.h>
#include <Vorn/Json/Reader.h>
#include <Vorn/Net/IpAddress.h>
#include <Vorn/Net/Socket/ActiveSocket.h>
#include <Vorn/Net/Socket/SocketException.h>
#include <Vorn/Net/TcpServer/WaitingRules.h>
#include <Vorn/Platform/Caller.h>
#include <Vorn/Platform/InternalServerErrorException.h>
#include <Vorn/Platform/InvalidOperationException.h>
#include <Vorn/TimeSource.h>
#include <Vorn/Utf8.h>
#include <VornPlatform/Api/Connection.h>
#include <VornPlatform/Api/GoneClientWatch.h>
#include <VornPlatform/Api/PeerProcess.h>
#include <VornPlatform/Api/WorkerWaits.h>
#include <VornPlatform/Plugins/Manager.h>
#include <VornPlatform/Plugins/PluginPhp.h>
#include <VornPlatform/Plugins/ServiceProxy.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <functional>
#include <malloc.h>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace VornPlatform::Api {

namespace {

constexpr std::chrono::milliseconds kDrainTime{2000};
constexpr std::size_t kMaxDrainBytes = 64 * 1024 * 1024;
/// A line at least this long leaves freed memory behind that malloc keeps unless asked to return it.
constexpr std::size_t kTrimAfterBytes = 1024 * 1024;
/// The "not run" lines a stopping connection sends at a time.
constexpr std::size_t kStopBatchBytes = 64 * 1024;
/// A request the server did not run because it stops.
constexpr const char* kNotRunMessage = "The server is stopping: the request was not run";
/// What some editors and writers put before UTF-8 text; JSON has no place for it.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
/// Replies above this size go out with their LF in a second send instead of growing a copy.
constexpr std::size_t kSeparateLineEndBytes = 64 * 1024;

/// An error line that names no call: {"result":1359,...,"service":"","operation":""}.
std::string errorLine(const std::string& message)
{
    return Vorn::Platform::InternalServerErrorException(message, Vorn::Variant(), {"", "", ""}).toJson();
}

/// The "not run" line of a request the stop leaves unmade, naming its service and operation where
/// the line has them as a call would read them (none when it would be refused as no call).
std::string notRunLine(std::string_view request)
{
    std::string service;
    std::string operation;
    const std::size_t firstSpace = request.find(' ');
    const std::size_t secondSpace = firstSpace == std::string::npos ? firstSpace : request.find(' ', firstSpace + 1);
    if (request.compare(0, kByteOrderMark.size(), kByteOrderMark) != 0 && secondSpace != std::string::npos &&
        request.substr(0, secondSpace).find('\0') == std::string::npos) {
        service = Vorn::validUtf8(std::string(request.substr(0, firstSpace)));
        operation = Vorn::validUtf8(std::string(request.substr(firstSpace + 1, secondSpace - firstSpace - 1)));
    }
    return Vorn::Platform::InternalServerErrorException(kNotRunMessage, Vorn::Variant(), {service, operation, ""})
               .toJson() +
           "\n";
}

/// A request line the caller must mend (one that does not parse, a service that is not there):
/// errRef "invalidOperation", naming the call where the line names one.
std::string mistakeLine(const std::string& message, const std::string& service = {}, const std::string& operation = {})
{
    return Vorn::Platform::InvalidOperationException(message, Vorn::Variant(),
                                                     {Vorn::validUtf8(service), Vorn::validUtf8(operation), ""})
        .toJson();
}

} // namespace

Connection::Connection(std::shared_ptr<Plugins::Manager> manager,
                       std::unique_ptr<Vorn::Net::Socket::ActiveSocket> socket,
                       std::shared_ptr<Vorn::Net::Socket::TlsContext> tlsContext, const Options& options,
                       std::shared_ptr<LineBudget> budget, std::shared_ptr<ReplyBudget> replies,
                       std::shared_ptr<Vorn::TimeSource> time, std::shared_ptr<Vorn::Log::ILog> log)
    : Vorn::Net::TcpServer::Connection(std::move(socket), std::move(tlsContext), options), m_options(options),
      m_manager(std::move(manager)), m_log(std::move(log)), m_budget(std::move(budget)), m_replies(std::move(replies)),
      m_time(std::move(time))
{
}

Connection::~Connection()
{
    const bool large = m_largest >= kTrimAfterBytes;
    m_replyHolder.reset();
    m_holder.reset();
    if (large) {
        ::malloc_trim(0);
    }
}

std::shared_ptr<Vorn::Log::LogString> Connection::connectionLog()
{
    return {};
}

std::string Connection::dispatch(Plugins::Manager& manager, std::string&& request, Vorn::Platform::Operation* called,
                                 const std::function<bool()>& clientGone, const std::shared_ptr<Vorn::Log::ILog>& log,
                                 const std::function<bool()>& stopping)
{
    // A byte order mark, as an editor may put before a file's text, is no part of a reference, and
    // the line is no file: said in those words, not as the service it would not find.
    if (request.compare(0, kByteOrderMark.size(), kByteOrderMark) == 0) {
        return mistakeLine("Invalid command syntax | error=the request starts with a UTF-8 byte order mark");
    }
    // "reference operation params": the params are the rest of the line, line end included.
    const std::size_t firstSpace = request.find(' ');
    const std::size_t secondSpace = firstSpace == std::string::npos ? firstSpace : request.find(' ', firstSpace + 1);
    // A NUL byte is in no reference or operation name; in the params it is the service's to take or
    // refuse, naming the parameter it is in, as the body of the debug API is. Never cut there.
    if (const std::size_t nul = request.find('\0'); nul < secondSpace) {
        return mistakeLine("Invalid command syntax | error=the request contains a NUL byte",
                           nul > firstSpace ? request.substr(0, firstSpace) : std::string());
    }
    if (secondSpace == std::string::npos) {
        return mistakeLine("Invalid command syntax");
    }
    const std::string reference = request.substr(0, firstSpace);
    const std::string operation = request.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    if (called != nullptr) {
        *called = {Vorn::validUtf8(reference), Vorn::validUtf8(operation), "null"};
    }
    // The request's own buffer becomes the params: trailing blanks, tabs and line ends go.
    std::string& params = request;
    const std::size_t end = params.find_last_not_of(" \r\n\t");
    params.resize(end == std::string::npos || end <= secondSpace ? secondSpace + 1 : end + 1);
    params.erase(0, secondSpace + 1);
    if (params.compare(0, kByteOrderMark.size(), kByteOrderMark) == 0) {
        return mistakeLine("Invalid parameters | error=the params start with a UTF-8 byte order mark", reference,
                           operation);
    }
    // A line is one request with one value, as a body of the debug API is: what would follow it
    // is not silently dropped by the service's parser.
    if (Vorn::Json::hasTextAfterValue(params)) {
        return mistakeLine("Invalid command syntax | error=text after the JSON value", reference, operation);
    }
    const std::shared_ptr<Plugins::ServiceProxy> proxy = manager.serviceProxy(reference, false);
    if (!proxy) {
        // The reply's words as clients match them; the line they sent names the reference.
        return mistakeLine("Service not found", reference, operation);
    }
    // A client that resets its connection while its call waits for its turn (a PHP worker's place)
    // withdraws the call: nothing would reach it, and the wait holds others back. Only a PHP
    // service's call waits so: the others are not watched. The same watch gives up one under way
    // once the server stops, which would otherwise hold the stop until the PHP pool's own.
    std::optional<GoneClientWatch> watch;
    if (clientGone && dynamic_cast<const Plugins::PluginPhp*>(proxy->plugin().get()) != nullptr) {
        watch.emplace(proxy->reference(), clientGone, log, stopping);
    }
    try {
        // A plug-in's reply text goes on as it wrote it, but as UTF-8: the line is one every reader takes.
        // Its mending is the reply's making (the call itself counts its own).
        std::string text = proxy->callText(operation, params);
        const Vorn::ReplyMeter::Armed making;
        return Vorn::validUtf8(std::move(text));
    } catch (const Vorn::Platform::ServiceException& error) {
        if (watch && watch->givenUpAtStop()) {
            return GoneClientWatch::stoppedReply(reference, operation);
        }
        return error.toJson();
    } catch (const std::exception& error) {
        if (watch && watch->givenUpAtStop()) {
            return GoneClientWatch::stoppedReply(reference, operation);
        }
        return Vorn::Platform::InternalServerErrorException(error.what(), Vorn::Variant(),
                                                            {reference, operation, "null"})
            .toJson();
    }
}

void Connection::send(const std::string& text)
{
    const char* data = text.data();
    int left = static_cast<int>(text.size());
    while (left > 0) {
        const int written = sendPatiently([&] { return m_socket->sendSome(data, left); });
        data += written;
        left -= written;
    }
}

int Connection::requestsIn(std::string_view sent) const
{
    return static_cast<int>(std::count(sent.begin(), sent.end(), '\n'));
}

Vorn::Platform::Caller Connection::caller()
{
    if (!m_caller) {
        m_caller = Vorn::Platform::Caller::newApiClient();
    }
    if (!m_peerKnown && m_options.callerOfHostWorker && m_options.hostWorkerProcesses) {
        // None listed while no worker serves: whoever is at the other end counts as the client it
        // would be anyway, and the kernel is not asked. A worker's own calls come while it serves.
        if (const std::vector<pid_t> workers = m_options.hostWorkerProcesses(); !workers.empty()) {
            m_worker = loopbackWorkerPeer(*m_socket, workers);
            m_peerKnown = true;
        }
    }
    if (m_worker) {
        // A worker that has ended since (its number maybe another process's now) is a client as any other.
        if (const auto served = m_options.callerOfHostWorker(*m_worker)) {
            return *served;
        }
        m_worker.reset();
    }
    return *m_caller;
}

bool Connection::clientGone()
{
    try {
        return m_socket->peerGone();
    } catch (const std::exception&) {
        return true;
    }
}

LineBudget::Holder& Connection::holder()
{
    if (!m_holder) {
        // Whom the client calls for decides its part. A worker's lines count in the part of whom it
        // serves: a client's call it passes on is that client's, and a worker serving nobody in
        // particular (a program it left, a process that took its connection) is a client too. Only
        // the host's own work is held to the whole alone.
        const bool outside = caller().isApiClient();
        // Cut only while it waits on its client inside a request: the receive fails as cancelled.
        m_holder = std::make_unique<LineBudget::Holder>(m_budget, outside, [this] { m_socket->cancel(); });
    }
    return *m_holder;
}

ReplyBudget::Holder& Connection::replyHolder()
{
    if (!m_replyHolder) {
        // Judged by the wait the server sees: a client that takes its reply, however slowly, is
        // never without progress for long (a slow reader's credit included).
        m_replyHolder = std::make_unique<ReplyBudget::Holder>(
            m_replies, [this] { return waitingToSendSince(); }, [this] { m_socket->cancel(); },
            [this] { return clientGone(); });
        // A place it takes in the replies' turn goes when the connection does, but for one kept for a
        // client asking again on a new connection: the next one from its address takes it back.
        m_replyHolder->livesAsItsConnection();
        try {
            m_replyHolder->comesFrom(ReplyBudget::Holder::addressOf(m_socket->remoteIp(), m_socket->localPort()));
        } catch (const std::exception&) {
            // A connection whose address cannot be read keeps no place past its end.
        }
    }
    return *m_replyHolder;
}

void Connection::holdReply(std::string& reply, const Vorn::Platform::Caller& requester,
                           Vorn::Platform::Operation&& called)
{
    m_largest = std::max(m_largest, reply.size());
    // Its line end goes with it; what was counted as it was made is given back first. A small reply
    // (every write's) is always held.
    const std::size_t bytes = reply.size() + 1;
    if (bytes <= ReplyBudget::alwaysHeld ? replyHolder().holdSmall(bytes, requester)
                                         : replyHolder().hold(bytes, requester)) {
        return;
    }
    reply = Vorn::Platform::ServiceException(ReplyBudget::replyDropped, m_replyHolder->refusal(), Vorn::Variant(),
                                             std::move(called))
                .toJson();
    replyHolder().holdSmall(reply.size() + 1, requester);
}

bool Connection::chargeFor(std::size_t heldBytes)
{
    // What the buffer holds, not what it contains: that is the memory it takes.
    if (!holder().holdAtLeast(heldBytes)) {
        return false;
    }
    m_largest = std::max(m_largest, heldBytes);
    return true;
}

void Connection::releaseCharge()
{
    if (m_holder) {
        m_holder->release();
    }
}

void Connection::refuseLine(const std::string& message)
{
    send(errorLine(message) + "\n");
    drainBeforeClose();
}

void Connection::drainBeforeClose()
{
    // What the client still sends is read and dropped for a moment: closing a socket with unread
    // bytes resets the connection, and the client could lose the error line before reading it.
    const auto deadline = m_time->steadyTime() + kDrainTime;
    std::size_t drained = 0;
    std::vector<unsigned char> buffer;
    try {
        m_socket->setTimeout(kDrainTime);
        while (m_time->steadyTime() < deadline && drained < kMaxDrainBytes) {
            buffer.clear();
            const int count = m_socket->receiveBlocking(buffer);
            if (count == 0) {
                return;
            }
            drained += static_cast<std::size_t>(count);
        }
    } catch (const std::exception&) {
        // cancelled, timed out or reset: the connection ends either way
    }
}

std::string Connection::stopAnswer() const
{
    return errorLine(kNotRunMessage) + "\n";
}

std::string Connection::stopAnswerFor(std::string_view sent) const
{
    const std::size_t end = sent.find('\n');
    if (end == std::string_view::npos) {
        return stopAnswer();
    }
    std::string_view line = sent.substr(0, end);
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    return notRunLine(line);
}

void Connection::onStoppedBeforeStart()
{
    if (!greetedOnAccept()) {
        send(versionGreeting);
    }
    // The line names the call the client asked for where its first line has arrived whole; a look
    // that never waits.
    std::string sent = sentBeforeStop();
    try {
        const std::size_t taken = sent.size();
        sent.resize(stopAnswerSentBytes);
        sent.resize(taken + static_cast<std::size_t>(
                                m_socket->peekUnread(sent.data() + taken, static_cast<int>(sent.size() - taken))));
    } catch (const std::exception&) {
        sent = sentBeforeStop(); // gone, or cannot tell (TLS): what was taken in names the call, if anything
    }
    send(stopAnswerFor(sent));
    drainBeforeClose();
}

void Connection::onExecuteProtocol()
{
    if (!greetedOnAccept()) {
        send(versionGreeting);
        noteProgress();
    }
    // Each line leaves the buffer with its storage (never copied, its memory going with its call);
    // the buffer's storage is charged to the server's budget as it grows.
    Vorn::IO::LineBuffer lines(Vorn::IO::LineBuffer::Options{
        .maxLength = maxLineBytes,
        .overlong = Vorn::IO::LineBuffer::Overlong::Refuse,
        .stripCarriageReturn = false, // the request's trailing blanks go in dispatch
        .handOverFrom = 0,
        .mayHold = [this](std::size_t heldBytes) { return chargeFor(heldBytes); },
    });
    std::vector<unsigned char> received;
    bool peerClosed = false;
    // Whether the next line may have waited without the client's sign of life: the first (its
    // connection may have waited for a worker), and one that was here before the call ahead of it
    // (received whole behind it). A line the client has just sent after its last reply is not
    // looked at: the look is a system call, and a client that asks and leaves at once is cut as its
    // reply is made.
    bool lookBeforeCall = true;
    bool calledOnce = false;
    bool serving = false; // as last marked (setServing)
    // The line is dropped and its budget given back before the error goes out and the rest drains.
    const auto refuse = [&](const std::string& message) {
        lines.clear();
        releaseCharge();
        refuseLine(message);
    };
    for (;;) {
        // Each line is its own request, however the bytes arrived; a last line without LF is
        // answered when the peer closes its side.
        Vorn::IO::LineBuffer::Line line = peerClosed ? lines.rest() : lines.next();
        if (line.kind == Vorn::IO::LineBuffer::Line::TooLong) {
            refuse("Request line is too long");
            return;
        }
        if (line.kind == Vorn::IO::LineBuffer::Line::Text) {
            const std::size_t length = line.text.size();
            const Vorn::Platform::Caller requester = caller();
            holder().setOutside(requester.isApiClient());
            // The call costs more than the line: the service parses it and builds a reply.
            if (!holder().add(length * callCostFactor)) {
                refuse("Request lines in flight exceed the memory budget of the server");
                return;
            }
            m_largest = std::max(m_largest, holder().heldByOwner());
            // A call under way when the server stops still gets its reply: its caller learns
            // whether it took effect. Marked before the stop is looked at: a stop either finds the
            // mark and leaves the socket to this connection, or is seen here.
            setServing(true);
            serving = true;
            if (stopRequested()) {
                releaseCharge();
                answerAtStop({}, &line.text, lines);
                return;
            }
            const bool look = lookBeforeCall || !calledOnce;
            lookBeforeCall = true;
            calledOnce = true;
            if (look && clientGone()) {
                // Nothing sent reaches a client that has reset its connection (one that closed with
                // the greeting or a reply unread, or left while it waited for a worker): its call is
                // not made, and the requests behind it neither.
                releaseCharge();
                return;
            }
            std::string reply;
            Vorn::Platform::Operation called;
            std::size_t made = 0; // the most the reply's making held, a dropped one's included
            {
                const Vorn::Platform::CallerScope scope(requester);
                // A PHP worker's call back: a PHP call it makes in turn never waits for a worker, as
                // the workers may all be waiting on such calls.
                std::optional<Vorn::Async::ProcessPool::ProcessPool::WorkerCallScope> forWorker;
                if (m_worker) {
                    forWorker.emplace();
                }
                // A client's call that waits for a PHP worker holds this server's worker meanwhile:
                // only a part of them may.
                const WorkerWaits::Scope waiting(m_worker ? nullptr : m_options.workerWaits, requester);
                // The reply counts against its client as its bytes are made.
                ReplyBudget::BuildScope building(replyHolder(), requester);
                reply = dispatch(
                    *m_manager, std::move(line.text), &called, [this] { return clientGone(); }, m_log,
                    [this] { return stopRequested(); });
                made = building.largest();
            }
            std::string().swap(line.text);
            // Still serving until the reply is out: a stop that comes before then leaves the socket to
            // it (the call may have ended by the stop's first step, a worker pool refusing its backlog
            // before the server stops), and to the "not run" lines of the requests behind it. A reply
            // whose client does not take it is cut as any send at the stop (and room may be made of
            // it as of any send that waits on its client).
            const bool stopping = stopRequested();
            noteProgress(); // a reply that waits long to go out waits on its client, not on the call
            // The line is gone with the call: its budget is free before the client sees the reply, all
            // but what the buffer behind it holds (charged as it is after the reply anyway).
            const bool large =
                holder().heldByOwner() >= kTrimAfterBytes || reply.size() >= kTrimAfterBytes || made >= kTrimAfterBytes;
            holder().lowerTo(lines.heldBytes());
            // From here until its last byte is written the reply counts against its client.
            holdReply(reply, requester, std::move(called));
            if (stopping) {
                answerAtStop(std::move(reply), nullptr, lines);
                return;
            }
            if (reply.size() > kSeparateLineEndBytes) {
                send(reply);
                send("\n");
            } else {
                reply += '\n';
                send(reply);
            }
            reply = std::string();
            m_replyHolder->release();
            noteProgress();
            holder().noteProgress();
            if (stopRequested()) {
                // The stop came as the reply went out; requests already here behind it are told.
                answerAtStop({}, nullptr, lines);
                return;
            }
            if (large) {
                // The pages of a large line and its reply stay with the process otherwise, long
                // after the spike.
                ::malloc_trim(0);
            }
            if (!chargeFor(lines.heldBytes())) {
                refuse("Request lines in flight exceed the memory budget of the server");
                return;
            }
            continue;
        }
        if (peerClosed) {
            return;
        }
        // Every request read is answered: the connection stops serving only to wait for its client,
        // and a stop from then on cancels the wait. One that came before is seen here.
        if (serving) {
            if (stopRequested()) {
                answerAtStop({}, nullptr, lines);
                return;
            }
            setServing(false);
            serving = false;
            if (stopRequested()) {
                return; // came just now: its cancel may have missed the wait
            }
        }
        received.clear();
        int count = 0;
        // Waiting for a next request or the rest of one, the connection may be closed to make room
        // for waiting ones; then what arrived meanwhile is not run (the client sees the close, never
        // a write done without its reply).
        // Waiting so without progress, it may also be cut for another caller's room in the budget;
        // then too what arrived is not run.
        if (!holder().awaitClient(true)) {
            return;
        }
        try {
            count = whileAwaitingClient(false, [&] { return m_socket->receiveBlocking(received); });
        } catch (const Vorn::Net::Socket::BlockingOperationCanceledException&) {
            return; // the server is stopping, made room for a waiting client, or cut for the budget
        } catch (const Vorn::Net::Socket::BlockingOperationTimeoutException&) {
            return; // an idle client past the socket timeout: closed, nothing failed
        }
        if (!holder().awaitClient(false)) {
            return;
        }
        holder().arrived(static_cast<std::size_t>(std::max(count, 0)));
        lookBeforeCall = false;
        // A worker's bytes count as whom it serves when they come: while it serves nobody, an
        // outside client's, even for the rest of a line begun while it served.
        if (m_worker) {
            holder().setOutside(caller().isApiClient());
        }
        if (count == 0) {
            peerClosed = true;
            continue;
        }
        if (!lines.append(reinterpret_cast<const char*>(received.data()), static_cast<std::size_t>(count))) {
            refuse("Request lines in flight exceed the memory budget of the server");
            return;
        }
    }
}

void Connection::answerAtStop(std::string reply, const std::string* notRun, Vorn::IO::LineBuffer& lines)
{
    // The socket stays this connection's (it serves) until it closes; everything here is bounded.
    // What the replies and "not run" lines sent here may take altogether: a client that does not read
    // them does not hold the stop.
    const auto deadline = m_time->steadyTime() + Vorn::Net::TcpServer::kAnswerAtStopTime;
    std::string text;
    if (!reply.empty()) {
        if (!sendWithin(reply, deadline)) {
            return;
        }
        reply = std::string();
        text.push_back('\n'); // not `= "\n"`: g++ 12 warns of an overlap (-Wrestrict) it cannot have
    }
    try {
        // What the client sent that has arrived is read without waiting: each request received whole
        // is told it was not run, rather than met by the close.
        std::vector<unsigned char> received;
        // Bounded by the time and the budget: a client that keeps sending is not read for good.
        while (m_time->steadyTime() < deadline && m_socket->bytesAvailable()) {
            received.clear();
            const int count = m_socket->receiveBlocking(received);
            if (count <= 0 ||
                !lines.append(reinterpret_cast<const char*>(received.data()), static_cast<std::size_t>(count))) {
                break;
            }
        }
    } catch (const std::exception&) {
        // the client is gone, or the socket cannot tell (TLS): the lines already read are answered
    }
    // Sent in batches as they are counted: a client that pipelined a great many small requests gets
    // as many lines as the time allows, never a text as large as all of them.
    if (notRun != nullptr) {
        text += notRunLine(*notRun);
    }
    for (bool more = true; more;) {
        const Vorn::IO::LineBuffer::Line line = lines.next();
        more = line.kind == Vorn::IO::LineBuffer::Line::Text;
        if (more) {
            text += notRunLine(line.text);
        }
        if (text.size() >= kStopBatchBytes || (!more && !text.empty())) {
            if (!sendWithin(text, deadline)) {
                return;
            }
            text.clear();
        }
    }
    lines.clear();
    drainBeforeClose();
}

bool Connection::sendWithin(const std::string& text, std::chrono::steady_clock::time_point deadline)
{
    const char* data = text.data();
    int left = static_cast<int>(text.size());
    try {
        while (left > 0) {
            const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - m_time->steadyTime());
            if (remaining.count() <= 0) {
                return false;
            }
            m_socket->setTimeout(remaining);
            const int written = m_socket->sendSome(data, left);
            data += written;
            left -= written;
        }
    } catch (const std::exception&) {
        return false; // a client that does not take it, or is gone, does not hold the stop
    }
    return true;
}

} // namespace VornPlatform::Api
