#include <Vorn/Json/Object.h>
#include <Vorn/Log/ThreadContext.h>
#include <Vorn/Platform/Proxy/DataStore/Proxy.h>
#include <Vorn/Platform/Proxy/DataStore/Transaction.h>
#include <Vorn/Platform/Proxy/Events/PlatformDatastoreChanged.h>
#include <Vorn/Platform/Proxy/Events/Proxy.h>
#include <Vorn/Platform/Proxy/PlatformLog.h>
#include <Vorn/Platform/ServiceProxy.h>

#include <cctype>
#include <optional>

namespace Vorn::Platform::Proxy {

namespace {

const std::string levelKey = "services.PlatformLog.minimalLevel";

/// The stored level: leading blanks, an optional sign and decimal digits; none when the text has
/// no number or the number names no level.
std::optional<Vorn::Log::Level> levelOf(const std::string& text)
{
    size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])))
        ++at;
    if (at < text.size() && text[at] == '+')
        ++at;
    if (at >= text.size() || !std::isdigit(static_cast<unsigned char>(text[at])))
        return std::nullopt;
    int value = 0;
    for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
        value = value * 10 + (text[at] - '0');
        if (value > static_cast<int>(Vorn::Log::Level::Critical))
            return std::nullopt;
    }
    return static_cast<Vorn::Log::Level>(value);
}

} // namespace

PlatformLog::PlatformLog(std::shared_ptr<ServiceProxy> logService, std::shared_ptr<DataStore::Proxy> dataStore,
                         std::shared_ptr<Events::Proxy> events)
    : m_logService(std::move(logService)), m_dataStore(std::move(dataStore)), m_events(std::move(events))
{
}

PlatformLog::~PlatformLog()
{
    try {
        m_watch.reset();
    } catch (...) {
    }
}

void PlatformLog::log(Vorn::Log::Level level, const std::string& message, const std::string& data,
                      Vorn::Log::DataType dataType, const char* filename, int line)
{
    try {
        initialize();
    } catch (...) {
        // Without the setting the level stays as it is; the record still goes out.
    }
    try {
        const std::string record = Json::Object()
                                       .add("level", static_cast<int>(level))
                                       .add("message", message)
                                       .add("data", data)
                                       .add("dataType", static_cast<int>(dataType))
                                       .add("filename", filename != nullptr ? filename : "")
                                       .add("line", line)
                                       .add("context", Vorn::Log::ThreadContext::context())
                                       .add("subsystem", static_cast<int>(Vorn::Log::ThreadContext::subsystem()))
                                       .toJson();
        m_logService->call("log", record);
    } catch (...) {
        // A log must not fail its caller; the record is lost.
    }
}

void PlatformLog::initialize()
{
    if (m_state.load(std::memory_order_acquire) != 0)
        return;
    std::lock_guard<std::recursive_mutex> lock(m_initMutex);
    if (m_state.load(std::memory_order_acquire) != 0)
        return;
    m_state.store(1, std::memory_order_release);
    m_watch = m_events->on<Events::PlatformDatastoreChanged>("DataStore.change",
                                                             [this](const Events::PlatformDatastoreChanged& event) {
                                                                 if (event.affectedKeys.count(levelKey) != 0)
                                                                     readMinimalLevel();
                                                             });
    readMinimalLevel();
    m_state.store(2, std::memory_order_release);
}

void PlatformLog::readMinimalLevel()
{
    // Read in a transaction of its own, so the value is the committed one; a failed read leaves
    // the transaction to its destructor, which rolls it back.
    DataStore::Transaction transaction = m_dataStore->begin();
    const Variant stored = transaction.getKey<Variant>(levelKey);
    if (stored.isNull()) {
        setMinimalLevel(Vorn::Log::Level::Notice);
    } else if (const auto level = levelOf(static_cast<std::string>(stored))) {
        // Severity comparisons are defined for the seven levels only: anything else is ignored.
        setMinimalLevel(*level);
    }
    transaction.commit();
}

} // namespace Vorn::Platform::Proxy
