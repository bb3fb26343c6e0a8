/*
 * Runs PHP workers through the process pool and limits how many of them API-client callers may
 * hold at once. start() sizes a shared Parts record from maxWorkers and installs the output and
 * exit handlers. takePart() admits a caller into that record or makes it wait, and returns a
 * WorkerPart whose destructor gives the place back and wakes the waiters. beginStop() and stop()
 * mark the Parts as stopping before the pool stops, so waiting callers are refused. request() and
 * askDuringBoot() tie calls made during the boot to the boot's waits and its stop, and report a
 * failed boot request together with the output the worker printed.
 */
#include <VornPlatform/Plugins/PhpDaemon/ProcessManager.h>

#include <Vorn/Async/CallAbandonment.h>
#include <Vorn/Async/ProcessPool/ProcessPoolException.h>
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Json/Reader.h>
#include <Vorn/Log/ILog.h>
#include <Vorn/Log/VisibleText.h>
#include <Vorn/Platform/InvalidOperationException.h>
#include <Vorn/TimeSource.h>
#include <VornPlatform/Api/WorkerWaits.h>
#include <VornPlatform/Platform/BootWaits.h>

#include <optional>
#include <utility>

namespace VornPlatform::Plugins::PhpDaemon {

namespace {

using Vorn::Log::visibleText;

/// "Reference::operation" of a "cmd" request, "boot" for the boot line, empty otherwise.
std::string serviceOf(const std::string& request)
{
    // A line not starting with "cmd " names no service: a line starting with "boot" gives "boot",
    // and any other line gives the empty string.
    if (request.rfind("cmd ", 0) != 0) {
        return request.rfind("boot", 0) == 0 ? "boot" : "";
    }
    // A parse error is caught and falls through to the empty result, so a malformed request only
    // loses its label.
    try {
        // substr(4) drops the "cmd " prefix before the JSON is parsed.
        const Vorn::Variant command = Vorn::Json::parse(std::string_view(request).substr(4));
        const Vorn::Variant* reference = command.isMap() ? command.find("serviceRef") : nullptr;
        const Vorn::Variant* operation = command.isMap() ? command.find("operation") : nullptr;
        // Both members must exist and be strings. For example, cmd
        // {"serviceRef":"A","operation":"b"} gives "A::b", while a non-map body or a numeric
        // operation gives "".
        if (reference != nullptr && operation != nullptr && reference->isString() && operation->isString()) {
            return std::string(reference->string()) + "::" + std::string(operation->string());
        }
    } catch (const std::exception&) {
    }
    return "";
}

} // namespace

/// The API clients' parts of the workers: what each holds, and what they hold together.
struct ProcessManager::WorkerPart::Parts {
    Vorn::Mutex mutex;
    std::condition_variable changed;
    // Used only in the refusal message, to name the configured bound.
    std::size_t maxWorkers = 0;
    // The most places all API clients may hold together: half of maxWorkers, rounded up.
    std::size_t clientsPart = 0;
    // The most places one caller id may hold: a quarter of maxWorkers, rounded up.
    std::size_t oneClientPart = 0;
    // How long takePart waits for a place before it throws the pool's timeout.
    std::chrono::milliseconds backlogTimeout{0};
    // Set once and never cleared. Waiters wake on it, and a call that has already waited is
    // refused.
    bool stopping VORN_GUARDED_BY(mutex) = false;
    std::size_t clients VORN_GUARDED_BY(mutex) = 0;
    // Places held per caller id. An entry is erased when its count reaches zero, so only current
    // holders appear.
    std::map<uint64_t, std::size_t> byClient VORN_GUARDED_BY(mutex);

    // Notifies after the lock is released, so the woken waiters can take the mutex at once.
    void stop()
    {
        {
            Vorn::MutexLock lock(mutex);
            stopping = true;
        }
        changed.notify_all();
    }
};

// The place is already counted by takePart; this only records whose place it is, so the destructor
// can give it back.
ProcessManager::WorkerPart::WorkerPart(std::shared_ptr<Parts> parts, uint64_t client)
    : m_parts(std::move(parts)), m_client(client)
{
}

// The moved-from part keeps its client but loses m_parts, so its destructor gives nothing back and
// the place is not released twice.
ProcessManager::WorkerPart::WorkerPart(WorkerPart&& other) noexcept
    : m_parts(std::move(other.m_parts)), m_client(other.m_client)
{
}

ProcessManager::WorkerPart& ProcessManager::WorkerPart::operator=(WorkerPart&& other) noexcept
{
    if (this != &other) {
        // The temporary takes this part's old place and gives it back when it leaves the if block,
        // after this part has taken over the other's place.
        WorkerPart released(std::move(*this));
        m_parts = std::move(other.m_parts);
        m_client = other.m_client;
    }
    return *this;
}

ProcessManager::WorkerPart::~WorkerPart()
{
    // An empty part (moved from, or returned by takePart for a caller with no limit) holds no
    // place.
    if (!m_parts) {
        return;
    }
    {
        Vorn::MutexLock lock(m_parts->mutex);
        --m_parts->clients;
        const auto held = m_parts->byClient.find(m_client);
        // The total and the caller's own count drop together, mirroring the two increments in
        // takePart.
        if (held != m_parts->byClient.end() && --held->second == 0) {
            m_parts->byClient.erase(held);
        }
    }
    // Wakes takePart waiters whose predicate may now hold.
    m_parts->changed.notify_all();
}

// m_parts stays empty until start(), so takePart returns empty, unlimited parts before then.
ProcessManager::ProcessManager(std::shared_ptr<Vorn::Log::ILog> log) : m_log(std::move(log)) {}

ProcessManager::WorkerPart ProcessManager::takePart(Vorn::Platform::Caller caller,
                                                    const std::shared_ptr<Vorn::Async::CallAbandonment>& abandonment,
                                                    const Vorn::Platform::OperationRef& where)
{
    // A local copy keeps these Parts alive for the wait and for the returned part, even if start()
    // later replaces m_parts.
    const std::shared_ptr<WorkerPart::Parts> parts = m_parts;
    // Callers that are not API clients, and calls made before start(), are not counted.
    if (!parts || !caller.isApiClient()) {
        return {};
    }
    // True when this call is made on behalf of a pool worker call; such a call must not wait for
    // places, as handled below.
    const bool forWorker = Vorn::Async::ProcessPool::ProcessPool::WorkerCallScope::active();
    Vorn::Async::CallAbandonment::Wake wake;
    if (abandonment) {
        // The notify runs under the mutex, so an abandonment cannot land between the waiter's
        // predicate check and its sleep and be missed.
        wake = abandonment->onAbandoned([parts] {
            Vorn::MutexLock lock(parts->mutex);
            parts->changed.notify_all();
        });
    }
    const auto givenUp = [&abandonment] { return abandonment && abandonment->abandoned(); };
    const std::shared_ptr<Vorn::TimeSource>& time = Vorn::TimeSource::real();
    // The deadline is fixed once for the whole loop. With a backlogTimeout of 0, a call that finds
    // no free place throws the timeout on its first pass.
    const auto deadline = time->steadyTime() + parts->backlogTimeout;
    // Reads byClient, so it must only be called with the mutex held.
    const auto mineOf = [&parts, &caller] {
        const auto found = parts->byClient.find(caller.id);
        return found != parts->byClient.end() ? found->second : std::size_t{0};
    };
    const std::shared_ptr<VornPlatform::Api::WorkerWaits> apiWaits = VornPlatform::Api::WorkerWaits::current();
    std::optional<VornPlatform::Api::WorkerWaits::Place> waitPlace; // given back once the wait ends
    Vorn::MutexLock lock(parts->mutex);
    // As in the pool's backlog: a call that waited for a place does not start once the stop has
    // begun, while one that finds its place free still runs (a service's own stop, say).
    bool waited = false;
    for (;;) {
        if (givenUp()) {
            throw Vorn::Async::ProcessPool::WithdrawnException();
        }
        // Checked before the admit test: once a call has waited, a stop refuses it even if a place
        // has since become free.
        if (waited && parts->stopping) {
            throw Vorn::Async::ProcessPool::NotRunException();
        }
        const std::size_t mine = mineOf();
        const bool clientsFull = parts->clients >= parts->clientsPart;
        // For example, with maxWorkers 8 (clientsPart 4, oneClientPart 2), a client already
        // holding 2 places waits even while only 3 places are held in total.
        const bool mineFull = mine >= parts->oneClientPart;
        if (!clientsFull && !mineFull) {
            ++parts->clients;
            ++parts->byClient[caller.id];
            return WorkerPart(parts, caller.id);
        }
        // No free place and stopping: the call is refused without waiting.
        if (parts->stopping) {
            throw Vorn::Async::ProcessPool::NotRunException();
        }
        if (forWorker) {
            // The worker this call is made for is among those its caller holds: waiting for them
            // could hold them all.
            const char* holder = mineFull ? (caller == Vorn::Platform::Caller::unknown()
                                                 ? "a caller that never said whom it serves (one outside client)"
                                                 : "this API client")
                                          : "API clients";
            // When the caller's own part is full, the message reports its count against
            // oneClientPart; otherwise it reports the total against clientsPart.
            throw Vorn::Platform::InvalidOperationException(
                Vorn::format("Too many PHP workers taken: a PHP service's call through the bus does not wait for "
                             "one beyond its caller's part, each ending call gives one back | workers=%zu | "
                             "maximum=%zu | holder=%s | bound=[plugins.php] maxWorkers=%zu",
                             mineFull ? mine : parts->clients, mineFull ? parts->oneClientPart : parts->clientsPart,
                             holder, parts->maxWorkers),
                Vorn::Variant(), where.toOperation());
        }
        // An API server's worker waits in this call: a part of them may, the others serve other calls.
        if (!waitPlace && apiWaits) {
            // Taken at most once per call, on its first wait, and refused at once when no place is
            // free.
            std::optional<VornPlatform::Api::WorkerWaits::Place> taken = apiWaits->take();
            if (!taken) {
                throw Vorn::Platform::InvalidOperationException(apiWaits->refusal(), Vorn::Variant(),
                                                                where.toOperation());
            }
            waitPlace.emplace(std::move(*taken));
        }
        // Waits as a call waits for a worker in the pool's backlog.
        if (time->steadyTime() >= deadline) {
            // Checked before each wait, so a wakeup that finds the deadline passed ends the loop
            // here.
            throw Vorn::Async::ProcessPool::ProcessPoolException("Timeout while waiting for a idle worker");
        }
        // The predicate mirrors the admit test and the stop checks. A wakeup for which it still
        // fails, or a return at the deadline, goes round the loop again.
        time->waitUntil(lock.native(), parts->changed, deadline, [&] {
            return givenUp() || parts->stopping ||
                   (parts->clients < parts->clientsPart && mineOf() < parts->oneClientPart);
        });
        // From the first wait on, a stop refuses this call.
        waited = true;
    }
}

std::size_t ProcessManager::maxWorkers() const
{
    // 0 before start().
    return m_parts ? m_parts->maxWorkers : 0;
}

void ProcessManager::beginStop()
{
    // The Parts stop before the pool does, so takePart waiters wake and are refused instead of
    // waiting on a stopping pool.
    if (m_parts) {
        m_parts->stop();
    }
    ProcessPool::beginStop();
}

void ProcessManager::stop(std::chrono::seconds timeout)
{
    // Same order as beginStop: the waiters are refused before the pool stops.
    if (m_parts) {
        m_parts->stop();
    }
    ProcessPool::stop(timeout);
}

std::string ProcessManager::outputRecord(const Vorn::Async::ProcessPool::WorkerOutput& output)
{
    // The lines of one request share its text: it is read once for all of them, however large.
    // Held weakly: a request whose lines are all logged is not kept for the next.
    thread_local std::weak_ptr<const std::string> lastRequest;
    // Cached per thread together with lastRequest; it is recomputed only when the request pointer
    // changes.
    thread_local std::string lastService;
    // Output that has no request clears the cache and is logged with service "-".
    if (!output.request) {
        lastRequest.reset();
        lastService.clear();
    } else if (lastRequest.lock() != output.request) {
        lastService = serviceOf(*output.request);
        lastRequest = output.request;
    }
    const std::string& service = lastService;
    return Vorn::format("PHP worker output | pid=%d | service=%s | output=%s", static_cast<int>(output.pid),
                        service.empty() ? "-" : visibleText(service).c_str(), visibleText(output.text).c_str());
}

void ProcessManager::start(const Vorn::Async::ProcessPool::Options& options)
{
    // The caller's options are copied, and framed replies are always turned on.
    Vorn::Async::ProcessPool::Options framed = options;
    framed.framedReplies = true;
    // Kept only for messages: the executable, followed by the params when there are any.
    m_commandLine = options.params.empty() ? options.executable : options.executable + " " + options.params;
    m_responseTimeout = options.responseTimeout;
    // A zero or negative responseTimeout falls back to greetingLimitWithoutTimeout, so boot
    // requests always have a time limit.
    m_greetingLimit = options.responseTimeout.count() > 0 ? options.responseTimeout
                                                          : std::chrono::milliseconds(greetingLimitWithoutTimeout);
    // Each output line is offered to the greeting, which keeps it only while a boot request waits,
    // and is logged at Warning when that level is enabled.
    framed.outputHandler = [greeting = m_greeting, log = m_log](const Vorn::Async::ProcessPool::WorkerOutput& output) {
        greeting->note(output.text);
        if (log && log->levelEnabled(Vorn::Log::Level::Warning)) {
            log->warning(outputRecord(output));
        }
    };
    // Without a log, no handler for unasked exits is installed.
    if (m_log) {
        // A worker waits for requests as long as it takes: one that ends by itself has failed (a
        // fatal error at start, a crash, killed from outside), and the next call pays for its start.
        framed.unaskedExitHandler = [log = m_log](pid_t pid, const std::string& how) {
            log->warning(
                Vorn::format("PHP worker ended without being asked | pid=%d | %s", static_cast<int>(pid), how.c_str()));
        };
    }
    auto parts = std::make_shared<WorkerPart::Parts>();
    parts->maxWorkers = options.maxWorkers;
    // For example, maxWorkers 5 gives clientsPart 3 and oneClientPart 2, and maxWorkers 1 gives 1
    // and 1. With 0, both are 0, so every API-client call finds no place.
    parts->clientsPart = (options.maxWorkers + 1) / 2;
    parts->oneClientPart = (options.maxWorkers + 3) / 4;
    parts->backlogTimeout = options.backlogTimeout;
    // Set before the pool starts, so the limits are in place once workers exist.
    m_parts = std::move(parts);
    ProcessPool::start(framed);
}

std::string ProcessManager::request(const std::string& text,
                                    const std::shared_ptr<Vorn::Async::CallAbandonment>& abandonment, RequestTag tag)
{
    const std::shared_ptr<Vorn::Async::CallAbandonment> bootStop = m_bootWaits ? m_bootWaits->callStop() : nullptr;
    // Not made by the boot: passed straight to the pool.
    if (!bootStop) {
        return ProcessPool::request(text, abandonment, std::move(tag));
    }
    // The boot makes this call (a step, a plug-in's init or its thread, a service's start): the boot
    // waits for it, says so, and its stop ends it, whoever made it and whatever it asks.
    const std::string service = serviceOf(text);
    const std::string what =
        Vorn::format("PHP worker to answer %s | command=%s",
                     service.empty() ? "a request" : visibleText(service).c_str(), visibleText(m_commandLine).c_str());
    const BootWaits::Wait wait = m_bootWaits->begin(what, Vorn::TimeSource::real()->steadyTime(), m_responseTimeout);
    // Without a caller abandonment, only the boot's stop ends the call.
    std::shared_ptr<Vorn::Async::CallAbandonment> ends = bootStop;
    Vorn::Async::CallAbandonment::Wake ownWake;
    Vorn::Async::CallAbandonment::Wake bootWake;
    if (abandonment) {
        // Either ends it: the caller's giving up with its grace, the boot's stop at once.
        ends = std::make_shared<Vorn::Async::CallAbandonment>();
        // The caller's giving up is forwarded with its own grace, and the boot's stop with zero
        // grace.
        ownWake = abandonment->onAbandoned([ends, own = abandonment.get()] { ends->abandon(own->grace()); });
        bootWake = bootStop->onAbandoned([ends] { ends->abandon(std::chrono::milliseconds(0)); });
    }
    try {
        return ProcessPool::request(text, ends, std::move(tag));
    } catch (const std::exception& e) {
        // An error not caused by the boot's stop propagates unchanged; otherwise it is rewritten
        // to name what the boot waited for.
        if (!bootStop->abandoned()) {
            throw;
        }
        throw Vorn::GenericException(
            Vorn::format("The boot was stopped while it waited for the %s | error=%s", what.c_str(), e.what()));
    }
}

void ProcessManager::Greeting::note(const std::string& text)
{
    // For example, with 4090 bytes held, a 20-byte line adds a newline (4091) and then 5 bytes,
    // reaching 4096; later lines are dropped.
    constexpr std::size_t kMostBytes = 4096;
    Vorn::MutexLock lock(mutex);
    if (!waiting || output.size() >= kMostBytes) {
        return;
    }
    if (!output.empty()) {
        output += '\n';
    }
    output += text.substr(0, kMostBytes - output.size());
}

void ProcessManager::setBootWaits(std::shared_ptr<BootWaits> waits)
{
    m_bootWaits = std::move(waits);
}

void ProcessManager::greet()
{
    // The first request, sent with an empty JSON body.
    askDuringBoot("boot {}", "its first request");
}

std::string ProcessManager::bootRequest(const std::string& text, const std::string& purpose)
{
    return askDuringBoot(text, purpose);
}

std::string ProcessManager::askDuringBoot(const std::string& text, const std::string& purpose)
{
    const std::chrono::milliseconds limit = m_greetingLimit;
    {
        // Collection starts before the request, so lines the worker prints while answering are
        // kept for the failure message.
        Vorn::MutexLock lock(m_greeting->mutex);
        m_greeting->waiting = true;
        m_greeting->output.clear();
    }
    const std::string command = visibleText(m_commandLine);
    std::optional<BootWaits::Wait> wait;
    std::shared_ptr<Vorn::Async::CallAbandonment> stop;
    if (m_bootWaits) {
        wait.emplace(
            m_bootWaits->begin(Vorn::format("PHP worker to answer %s | command=%s", purpose.c_str(), command.c_str()),
                               Vorn::TimeSource::real()->steadyTime(), limit));
        // The boot's stop request serves as this call's abandonment, so a stopped boot ends the
        // wait.
        stop = m_bootWaits->stopRequest();
    }
    std::string failure;
    std::string reply;
    try {
        // Sent with the greeting limit as its time.
        reply = request(text, limit, stop);
    } catch (const Vorn::Async::ProcessPool::TimeoutException&) {
        // The worker lived all along: it may serve, only slower than the setting allows.
        failure = Vorn::format("no answer within %s while the worker ran ([plugins.php] responseTimeout)",
                               Vorn::formatDuration(limit).c_str());
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // The boot wait ends before the messages are built or thrown.
    wait.reset();
    std::string printed;
    {
        Vorn::MutexLock lock(m_greeting->mutex);
        // Collection stops, and the text gathered so far is taken out.
        m_greeting->waiting = false;
        printed = std::exchange(m_greeting->output, {});
    }
    // A stopped boot is reported in preference to the error the request gave.
    if (stop && stop->abandoned()) {
        throw Vorn::GenericException(Vorn::format("The boot was stopped while the PHP worker was to answer %s | "
                                                  "command=%s",
                                                  purpose.c_str(), command.c_str()));
    }
    if (!failure.empty()) {
        throw Vorn::GenericException(Vorn::format(
            "PHP worker did not answer %s: its command line must run the worker script "
            "([plugins.php] phpDaemonWorkerScript and phpDaemonWorkerParams) | command=%s | error=%s | output=%s",
            purpose.c_str(), command.c_str(), failure.c_str(), visibleText(printed).c_str()));
    }
    // Reached only when the request answered and the boot was not stopped.
    return reply;
}

} // namespace VornPlatform::Plugins::PhpDaemon
