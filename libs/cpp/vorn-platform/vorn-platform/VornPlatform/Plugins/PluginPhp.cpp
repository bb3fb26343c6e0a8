#include <Vorn/Async/CallAbandonment.h>
#include <Vorn/Async/ProcessPool/ProcessPoolException.h>
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Json/Object.h>
#include <Vorn/Json/Reader.h>
#include <Vorn/Log/ThreadContext.h>
#include <Vorn/Platform/Caller.h>
#include <Vorn/Platform/EchoedText.h>
#include <Vorn/Platform/Envelope.h>
#include <Vorn/Platform/InvalidOperationException.h>
#include <Vorn/Platform/Params.h>
#include <Vorn/Platform/ServiceException.h>
#include <Vorn/Utf8.h>
#include <VornPlatform/Plugins/EnvelopeScanner.h>
#include <VornPlatform/Plugins/PhpDaemon/ProcessManager.h>
#include <VornPlatform/Plugins/PluginPhp.h>

#include <cstdint>
#include <string>

namespace VornPlatform::Plugins {

PluginPhp::PluginPhp(std::shared_ptr<Vorn::Log::ILog> log, std::shared_ptr<PhpDaemon::ProcessManager> pool,
                     std::string serviceManagerReference, std::shared_ptr<LogFilter> logFilter)
    : PluginAbstract(std::move(log), std::move(logFilter)), m_quitEvent(true, true), m_pool(std::move(pool)),
      m_serviceManagerReference(std::move(serviceManagerReference))
{
    setName(pluginName);
}

PluginPhp::~PluginPhp() = default;

namespace {

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

/// Whether PHP's JSON decoder would refuse params the host's reader takes: nothing but blanks, a
/// comma before a closing bracket, a number with a leading zero or with a point and no digit after
/// it, a control character inside a string (a line break among them).
bool onlyTheHostReads(std::string_view text)
{
    char last = 0; // the last byte outside strings and blanks
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                if (text[i] == '\\') {
                    ++i;
                } else if (static_cast<unsigned char>(text[i]) < 0x20) {
                    return true;
                }
            }
            last = c;
        } else if (c == '-' || isDigit(c)) {
            std::size_t at = i + (c == '-' ? 1 : 0);
            if (at + 1 < text.size() && text[at] == '0' && isDigit(text[at + 1])) {
                return true;
            }
            while (at < text.size() && isDigit(text[at])) {
                ++at;
            }
            if (at < text.size() && text[at] == '.') {
                if (at + 1 >= text.size() || !isDigit(text[at + 1])) {
                    return true;
                }
                for (++at; at < text.size() && isDigit(text[at]);) {
                    ++at;
                }
            }
            if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
                ++at;
                if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
                    ++at;
                }
                while (at < text.size() && isDigit(text[at])) {
                    ++at;
                }
            }
            i = at - 1;
            last = '0';
        } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
            if ((c == ']' || c == '}') && last == ',') {
                return true;
            }
            last = c;
        }
    }
    return last == 0;
}

} // namespace

std::string PluginPhp::commandLine(const std::string& reference, const std::string& operation,
                                   const std::string& params)
{
    std::string paramsJson = params.empty() ? std::string("{}") : params;
    // A line break would make the worker read two requests and shift every later reply; what PHP
    // cannot read would fail there as its own "Syntax error". Either goes as the host's reader reads
    // it, as a C++ service gets it.
    if (paramsJson.find_first_of("\r\n") != std::string::npos || onlyTheHostReads(paramsJson)) {
        paramsJson = Vorn::Json::parse(paramsJson).toJson();
    }
    const Vorn::Log::ThreadContext* context = Vorn::Log::ThreadContext::instance();
    return "cmd " + Vorn::Json::Object()
                        .add("serviceRef", reference)
                        .add("operation", operation)
                        .add("logContext", context != nullptr ? Vorn::Log::ThreadContext::context() : std::string())
                        .add("logSubsystem", context != nullptr ? Vorn::Log::ThreadContext::subsystem() : 0)
                        .addJson("params", paramsJson)
                        .toJson();
}

std::optional<std::size_t> PluginPhp::replyStart(std::string_view answer)
{
    std::size_t at = 0;
    while (at < answer.size()) {
        if (answer[at] == '{') {
            return at;
        }
        const std::size_t lineEnd = answer.find_first_of("\r\n", at);
        if (lineEnd == std::string_view::npos) {
            return std::nullopt;
        }
        at = answer.find_first_not_of("\r\n", lineEnd);
        if (at == std::string_view::npos) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::string PluginPhp::exchange(const std::string& reference, const std::string& operation, const std::string& params,
                                std::size_t& replyAt, bool duringBoot)
{
    // The worker reads its command as JSON, which carries no name that is no UTF-8: no operation of a
    // PHP service has such a name.
    if (!Vorn::isUtf8(operation)) {
        throw Vorn::Platform::ServiceException(
            reference,
            Vorn::format("Unknown operation | %s.%s", reference.c_str(), Vorn::Platform::echoedText(operation).c_str()),
            Vorn::Variant(), {reference, operation, ""});
    }
    // Params that are no JSON would reach the worker inside its command line and fail there as PHP's
    // "Syntax error", the host's failure: they are the caller's mistake, refused as a C++ service
    // refuses them, with the reader's text.
    if (!params.empty()) {
        try {
            Vorn::Json::NumbersAsSent numbers;
            Vorn::Json::parseWhole(params, numbers);
        } catch (const std::exception& error) {
            throw Vorn::Platform::InvalidOperationException(Vorn::format("Invalid parameters | error=%s", error.what()),
                                                            Vorn::Variant(), {reference, operation, ""});
        }
    }
    // PHP reads a number beyond a double as INF or 0 and one beyond 64 bits as a rounded float: the
    // caller is told, before the service runs, rather than the service handed another value.
    Vorn::Platform::Params::checkNumbers(params, {reference, operation, ""});
    // A caller that gives up on the call (an HTTP hand-off answered without it) withdraws it from
    // the pool's backlog, or bounds how long it may run on. The worker calls back as the caller.
    // The boot's own requests are among its waits: named with the command line when they fail,
    // ended by a stop of the boot.
    std::string answer;
    if (duringBoot) {
        answer = m_pool->bootRequest(commandLine(reference, operation, params), "its list of services");
    } else {
        const Vorn::Platform::Caller caller = Vorn::Platform::Caller::current();
        const std::shared_ptr<Vorn::Async::CallAbandonment> abandonment =
            Vorn::Async::CallAbandonment::current(reference);
        // The caller's part of the workers is held while its call runs.
        const PhpDaemon::ProcessManager::WorkerPart part =
            m_pool->takePart(caller, abandonment, {reference, operation, ""});
        try {
            answer = m_pool->request(commandLine(reference, operation, params), abandonment, caller);
        } catch (const Vorn::Async::ProcessPool::BusyException&) {
            throw Vorn::Platform::InvalidOperationException(
                Vorn::format("Every PHP worker is busy, and a PHP service's call through the bus does not wait for "
                             "one: the workers may all be waiting on such calls | workers=%zu | maximum=%zu | "
                             "bound=[plugins.php] maxWorkers",
                             m_pool->maxWorkers(), m_pool->maxWorkers()),
                Vorn::Variant(), {reference, operation, ""});
        }
    }
    const std::optional<std::size_t> start = replyStart(answer);
    if (!start) {
        throw Vorn::GenericException(Vorn::format("OUT service %s.%s::%s(): Output JSON not found: %s", name().c_str(),
                                                  reference.c_str(), operation.c_str(), answer.c_str()));
    }
    replyAt = *start;
    return answer;
}

Vorn::Variant PluginPhp::parseReply(const std::string& reference, const std::string& operation,
                                    const std::string& answer, std::size_t replyAt)
{
    Vorn::Variant envelope;
    try {
        envelope = Vorn::Json::parse(std::string_view(answer).substr(replyAt));
    } catch (const std::exception&) {
        throw Vorn::GenericException(Vorn::format("OUT service %s.%s::%s(): Output JSON parsing failed: %s",
                                                  name().c_str(), reference.c_str(), operation.c_str(),
                                                  answer.c_str()));
    }
    const Vorn::Variant* result = envelope.isMap() ? envelope.find("result") : nullptr;
    if (result != nullptr && static_cast<int>(*result) == Vorn::Platform::Envelope::resultServiceError) {
        throw Vorn::Platform::ServiceException(envelope);
    }
    return envelope;
}

Vorn::Variant PluginPhp::call(const std::string& reference, const std::string& operation, const std::string& params)
{
    std::size_t replyAt = 0;
    const std::string answer = exchange(reference, operation, params, replyAt);
    return parseReply(reference, operation, answer, replyAt);
}

std::string PluginPhp::callText(const std::string& reference, const std::string& operation, const std::string& params)
{
    std::size_t replyAt = 0;
    std::string answer = exchange(reference, operation, params, replyAt);
    // A well-formed success reply goes on as the worker wrote it, without a parse and a rewrite, and
    // without a copy: the text the worker's reply was read into is handed on (a reply of 16 MiB
    // from each of 20 workers at once would cost the host 320 MiB more).
    const std::optional<int> result = EnvelopeScanner::result(std::string_view(answer).substr(replyAt));
    if (result && *result != Vorn::Platform::Envelope::resultServiceError) {
        answer.erase(0, replyAt);
        return answer;
    }
    return parseReply(reference, operation, answer, replyAt).toJson();
}

void PluginPhp::deinit() {}

void PluginPhp::checkServiceRecords(const Vorn::Variant* data)
{
    // The registration reads these records as they are: a reply of another shape is the worker's
    // mistake, told as such, not the reader's complaint about a value it cannot take apart.
    if (data == nullptr) {
        throw Vorn::GenericException("PHP worker answered getServices without \"data\", the list of its services");
    }
    if (!data->isVector()) {
        throw Vorn::GenericException(
            "PHP worker answered getServices with a \"data\" that is no array of service records");
    }
    for (uint64_t i = 0; i < data->size(); ++i) {
        const Vorn::Variant& record = (*data)[static_cast<int>(i)];
        const Vorn::Variant* reference = record.isMap() ? record.find("reference") : nullptr;
        if (reference == nullptr || !reference->isString()) {
            throw Vorn::GenericException(Vorn::format(
                "PHP worker answered getServices with a service record without a text \"reference\" | record=%llu",
                static_cast<unsigned long long>(i)));
        }
        const Vorn::Variant* className = record.find("class");
        const Vorn::Variant* interfaces = record.find("interfaces");
        const auto textArray = [](const Vorn::Variant* names) {
            if (names == nullptr || !names->isVector()) {
                return false;
            }
            for (uint64_t n = 0; n < names->size(); ++n) {
                if (!(*names)[static_cast<int>(n)].isString()) {
                    return false;
                }
            }
            return true;
        };
        if (className != nullptr ? !className->isString() : !textArray(interfaces)) {
            throw Vorn::GenericException(
                Vorn::format("PHP worker answered getServices with a service record without "
                             "a text \"class\" or an array of texts \"interfaces\" | record=%llu | "
                             "reference=%s",
                             static_cast<unsigned long long>(i), static_cast<std::string>(*reference).c_str()));
        }
    }
}

Vorn::Variant PluginPhp::init(const std::string& json)
{
    // A worker that cannot serve (one that ends, or closes its channel) fails the boot as soon as
    // it does, naming its command line and what it printed; one that lives without answering is
    // waited for up to the response timeout. A stop of the boot ends either wait.
    m_pool->greet();
    m_pool->recycle();
    std::size_t replyAt = 0;
    const std::string answer = exchange(m_serviceManagerReference, "getServices", json, replyAt, true);
    const Vorn::Variant services = parseReply(m_serviceManagerReference, "getServices", answer, replyAt);
    const Vorn::Variant* data = services.isMap() ? services.find("data") : nullptr;
    checkServiceRecords(data);
    return Vorn::Json::parse(Vorn::Json::Object()
                                 .add("result", 0)
                                 .addJson("data", Vorn::Json::Object()
                                                      .add("name", name())
                                                      .add("description", "Plug-in for services written in PHP")
                                                      .add("version", "")
                                                      .add("quitEvent", static_cast<long long>(m_quitEvent.fd()))
                                                      .addJson("services", data->toJson())
                                                      .toJson())
                                 .toJson());
}

} // namespace VornPlatform::Plugins
