#include <VornPlatform/Plugins/PhpDaemon/ProcessManager.h>

#include <Vorn/Format.h>
#include <Vorn/Json/Reader.h>
#include <Vorn/Log/ILog.h>
#include <Vorn/Log/VisibleText.h>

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
    if (m_log) {
        framed.outputHandler = [log = m_log](const Vorn::Async::ProcessPool::WorkerOutput& output) {
            if (log->levelEnabled(Vorn::Log::Level::Warning)) {
                log->warning(outputRecord(output));
            }
        };
        // A worker waits for requests as long as it takes: one that ends by itself has failed (a
        // fatal error at start, a crash, killed from outside), and the next call pays for its start.
        framed.unaskedExitHandler = [log = m_log](pid_t pid, const std::string& how) {
            log->warning(
                Vorn::format("PHP worker ended without being asked | pid=%d | %s", static_cast<int>(pid), how.c_str()));
        };
    }
    ProcessPool::start(framed);
}

} // namespace VornPlatform::Plugins::PhpDaemon
