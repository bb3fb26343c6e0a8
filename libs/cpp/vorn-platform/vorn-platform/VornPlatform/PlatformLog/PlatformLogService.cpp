#include <Vorn/Events/IManager.h>
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Log/ThreadContext.h>
#include <Vorn/Log/VisibleText.h>
#include <Vorn/Platform/Proxy/Events/PlatformDatastoreChanged.h>
#include <VornPlatform/PlatformLog/MinimalLevelSetting.h>
#include <VornPlatform/PlatformLog/PlatformLog.h>
#include <VornPlatform/PlatformLog/PlatformLogService.h>

#include <cinttypes>
#include <limits>

namespace VornPlatform::PlatformLog {

namespace {

const std::string settingsPrefix = "services.PlatformLog";

} // namespace

PlatformLogService::PlatformLogService(std::shared_ptr<PlatformLog> log, std::shared_ptr<Vorn::Events::IManager> events,
                                       std::shared_ptr<DataStore::DataStore> store)
    : m_log(std::move(log)), m_events(std::move(events)), m_store(std::move(store))
{
    setReference("PlatformLog");
    addInterface(IStartable2::name);
    addInterface("PlatformLog");
    on("startService", [this] { startService(); });
    on("stopService", [this] { stopService(); });
    on("getServiceConfig", [this] { return getServiceConfig(); });
    on("log", [this](const Vorn::Variant& record) { logRecord(record); });
    on("addSubsystem", [this](const Vorn::Variant& params) {
        m_log->addSubsystem(static_cast<int>(params["id"]), static_cast<std::string>(params["name"]));
    });
}

PlatformLogService::~PlatformLogService() = default;

void PlatformLogService::startService()
{
    std::weak_ptr<PlatformLogService> weak = weak_from_this();
    Vorn::Events::Connection connection = m_events->on<Vorn::Platform::Proxy::Events::PlatformDatastoreChanged>(
        "DataStore.change", [weak](const Vorn::Platform::Proxy::Events::PlatformDatastoreChanged& event) {
            const auto self = weak.lock();
            if (!self)
                return;
            for (const std::string& key : event.affectedKeys) {
                if (key.starts_with(settingsPrefix)) {
                    self->applyMinimalLevel();
                    return;
                }
            }
        });
    {
        std::lock_guard<std::mutex> lock(m_connectionMutex);
        std::swap(m_connection, connection);
    }
    applyMinimalLevel();
}

void PlatformLogService::stopService()
{
    Vorn::Events::Connection dropped;
    std::lock_guard<std::mutex> lock(m_connectionMutex);
    std::swap(m_connection, dropped);
}

Vorn::Platform::StartableServiceConfig PlatformLogService::getServiceConfig()
{
    return Vorn::Platform::StartableServiceConfig{{}, {"Platform"}};
}

void PlatformLogService::applyMinimalLevel()
{
    MinimalLevelSetting::apply(*m_store, *m_log);
}

void PlatformLogService::logRecord(const Vorn::Variant& record)
{
    const auto level = static_cast<Vorn::Log::Level>(static_cast<int>(record["level"]));
    if (!m_log->levelEnabled(level))
        return;
    // The record carries the plug-in's context and subsystem, not the delivering thread's.
    const Vorn::Log::ThreadContext context(static_cast<std::string>(record["context"]),
                                           static_cast<int32_t>(static_cast<int>(record["subsystem"])));
    // A line number outside int range would be read as some other number (2^40 as 0).
    const int64_t line = static_cast<int64_t>(record["line"]);
    if (line < std::numeric_limits<int>::min() || line > std::numeric_limits<int>::max()) {
        throw Vorn::ArgumentException(Vorn::format("Log record line is outside the int range | line=%" PRId64, line));
    }
    // The file name is handed on as a C string: a NUL in it is shown, not the end of the name.
    const std::string filename = Vorn::Log::visibleText(static_cast<std::string>(record["filename"]));
    const auto dataType = static_cast<Vorn::Log::DataType>(static_cast<int>(record["dataType"]));
    const std::string data = static_cast<std::string>(record["data"]);
    const std::string message = static_cast<std::string>(record["message"]);
    m_log->log(level, message, data, dataType, filename.c_str(), static_cast<int>(line));
}

} // namespace VornPlatform::PlatformLog
