#include <VornPlatform/Plugins/PhpDaemon/ProcessManager.h>

#include <Vorn/Async/CallAbandonment.h>
#include <Vorn/Async/ProcessPool/ProcessPoolException.h>
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Json/Reader.h>
#include <Vorn/Log/ILog.h>
#include <Vorn/Log/VisibleText.h>
#include <Vorn/TimeSource.h>
#include <VornPlatform/Platform/BootWaits.h>

#include <optional>
#include <utility>

namespace VornPlatform::Plugins::PhpDaemon {

namespace {

using Vorn::Log::visibleText;

/// "Reference::operation" of a "cmd" request, "boot" for the boot line, empty otherwise.
std::string serviceOf(const std::string& request)
{
    if (request.rfind("cmd ", 0) != 0) {
        return request.rfind("boot", 0) == 0 ? "boot" : "";
    }
    try {
        const Vorn::Variant command = Vorn::Json::parse(std::string_view(request).substr(4));
        const Vorn::Variant* reference = command.isMap() ? command.find("serviceRef") : nullptr;
        const Vorn::Variant* operation = command.isMap() ? command.find("operation") : nullptr;
        if (reference != nullptr && operation != nullptr && reference->isString() && operation->isString()) {
            return std::string(reference->string()) + "::" + std::string(operation->string());
        }
    } catch (const std::exception&) {
    }
    return "";
}

} // namespace

ProcessManager::ProcessManager(std::shared_ptr<Vorn::Log::ILog> log) : m_log(std::move(log)) {}

std::string ProcessManager::outputRecord(const Vorn::Async::ProcessPool::WorkerOutput& output)
{
    // The lines of one request share its text: it is read once for all of them, however large.
    // Held weakly: a request whose lines are all logged is not kept for the next.
    thread_local std::weak_ptr<const std::string> lastRequest;
    thread_local std::string lastService;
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
    Vorn::Async::ProcessPool::Options framed = options;
    framed.framedReplies = true;
    m_commandLine = options.params.empty() ? options.executable : options.executable + " " + options.params;
    m_responseTimeout = options.responseTimeout;
    m_greetingLimit = options.responseTimeout.count() > 0 ? options.responseTimeout
                                                          : std::chrono::milliseconds(greetingLimitWithoutTimeout);
    framed.outputHandler = [greeting = m_greeting, log = m_log](const Vorn::Async::ProcessPool::WorkerOutput& output) {
        greeting->note(output.text);
        if (log && log->levelEnabled(Vorn::Log::Level::Warning)) {
            log->warning(outputRecord(output));
        }
    };
    if (m_log) {
        // A worker waits for requests as long as it takes: one that ends by itself has failed (a
        // fatal error at start, a crash, killed from outside), and the next call pays for its start.
        framed.unaskedExitHandler = [log = m_log](pid_t pid, const std::string& how) {
            log->warning(
                Vorn::format("PHP worker ended without being asked | pid=%d | %s", static_cast<int>(pid), how.c_str()));
        };
    }
    ProcessPool::start(framed);
}

std::string ProcessManager::request(const std::string& text,
                                    const std::shared_ptr<Vorn::Async::CallAbandonment>& abandonment, RequestTag tag)
{
    const std::shared_ptr<Vorn::Async::CallAbandonment> bootStop = m_bootWaits ? m_bootWaits->callStop() : nullptr;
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
    std::shared_ptr<Vorn::Async::CallAbandonment> ends = bootStop;
    Vorn::Async::CallAbandonment::Wake ownWake;
    Vorn::Async::CallAbandonment::Wake bootWake;
    if (abandonment) {
        // Either ends it: the caller's giving up with its grace, the boot's stop at once.
        ends = std::make_shared<Vorn::Async::CallAbandonment>();
        ownWake = abandonment->onAbandoned([ends, own = abandonment.get()] { ends->abandon(own->grace()); });
        bootWake = bootStop->onAbandoned([ends] { ends->abandon(std::chrono::milliseconds(0)); });
    }
    try {
        return ProcessPool::request(text, ends, std::move(tag));
    } catch (const std::exception& e) {
        if (!bootStop->abandoned()) {
            throw;
        }
        throw Vorn::GenericException(
            Vorn::format("The boot was stopped while it waited for the %s | error=%s", what.c_str(), e.what()));
    }
}

void ProcessManager::Greeting::note(const std::string& text)
{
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
        stop = m_bootWaits->stopRequest();
    }
    std::string failure;
    std::string reply;
    try {
        reply = request(text, limit, stop);
    } catch (const Vorn::Async::ProcessPool::TimeoutException&) {
        // The worker lived all along: it may serve, only slower than the setting allows.
        failure = Vorn::format("no answer within %s while the worker ran ([plugins.php] responseTimeout)",
                               Vorn::formatDuration(limit).c_str());
    } catch (const std::exception& e) {
        failure = e.what();
    }
    wait.reset();
    std::string printed;
    {
        Vorn::MutexLock lock(m_greeting->mutex);
        m_greeting->waiting = false;
        printed = std::exchange(m_greeting->output, {});
    }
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
    return reply;
}

} // namespace VornPlatform::Plugins::PhpDaemon
