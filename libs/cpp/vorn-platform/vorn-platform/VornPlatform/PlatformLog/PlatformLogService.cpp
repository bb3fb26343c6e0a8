#include <Vorn/Events/IManager.h>
#include <Vorn/Format.h>
#include <Vorn/Log/ThreadContext.h>
#include <Vorn/Platform/InvalidOperationException.h>
#include <Vorn/Platform/Params.h>
#include <Vorn/Platform/Proxy/Events/PlatformDatastoreChanged.h>
#include <VornPlatform/PlatformLog/MinimalLevelSetting.h>
#include <VornPlatform/PlatformLog/PlatformLog.h>
#include <VornPlatform/PlatformLog/PlatformLogService.h>

#include <optional>

namespace VornPlatform::PlatformLog {

namespace {

const std::string settingsPrefix = "services.PlatformLog";

using Vorn::Platform::Param;
using Vorn::Platform::Params;

/// The levels that exist, and no number beyond: severity is defined for these seven only.
Param levelParam()
{
    return Param::integer("level", static_cast<int64_t>(Vorn::Log::Level::Info),
                          static_cast<int64_t>(Vorn::Log::Level::Critical))
        .takingText();
}

const char* const dataTypes = "0 (none), 1 (text) or 3 (JSON)";

/// A record's members in the order they are read. Its texts are shown as they came, NUL characters
/// too (the writers show them as \x00).
Vorn::Platform::ParamList recordParams()
{
    return {levelParam(), Param::text("context").takingScalars().keepingNul(),
            Param::integerOf<int32_t>("subsystem").takingText(), Param::integerOf<int32_t>("line").takingText(),
            Param::text("filename").takingScalars().keepingNul(),
            // 2 lies within the range but is no data type.
            Param::integer("dataType", 0, static_cast<int64_t>(Vorn::Log::DataType::Json))
                .takingText()
                .describedAs(dataTypes)
                .checkedBy(dataTypes,
                           [](const Vorn::Variant& type, std::string&) { return static_cast<int64_t>(type) != 2; }),
            Param::text("data").takingScalars().keepingNul(), Param::text("message").takingScalars().keepingNul()};
}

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
    // The level is read first: a record whose level is not logged is taken without reading the rest.
    const Vorn::Platform::ParamList record = recordParams();
    addOperation(
        "log", record, [this, record, level = Vorn::Platform::ParamList{levelParam()}](const std::string& text) {
            const Vorn::Platform::Operation where{reference(), "log", ""};
            std::optional<Params> params;
            try {
                params = Params::parse(record, text, where);
            } catch (const Vorn::Platform::InvalidOperationException&) {
                if (!m_log->levelEnabled(Params::parse(level, text, where).integerAs<Vorn::Log::Level>("level")))
                    return resultSuccess();
                throw;
            }
            logRecord(*params);
            return resultSuccess();
        });
    on("addSubsystem",
       {Param::text("name").takingScalars().atMostBytes(maxSubsystemNameBytes),
        Param::integerOf<int32_t>("id").takingText()},
       [this](const Params& params) {
           const Vorn::Platform::Operation where{reference(), "addSubsystem", ""};
           m_log->addSubsystem(params.integerAs<int32_t>("id"), params.text("name"), where);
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
        Vorn::MutexLock lock(m_connectionMutex);
        std::swap(m_connection, connection);
    }
    applyMinimalLevel();
}

void PlatformLogService::stopService()
{
    Vorn::Events::Connection dropped;
    Vorn::MutexLock lock(m_connectionMutex);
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

void PlatformLogService::logRecord(const Params& record)
{
    const auto level = record.integerAs<Vorn::Log::Level>("level");
    if (!m_log->levelEnabled(level))
        return;
    // The record carries the plug-in's context and subsystem, not the delivering thread's.
    const Vorn::Log::ThreadContext context(record.text("context"), record.integerAs<int32_t>("subsystem"));
    // The file name is the caller's text, NULs and all: each sink escapes it once, as it does the
    // message.
    m_log->logWithFileName(level, record.text("message"), record.text("data"),
                           record.integerAs<Vorn::Log::DataType>("dataType"), record.text("filename"),
                           record.integerAs<int>("line"));
}

} // namespace VornPlatform::PlatformLog
