#include <Vorn/Config/Config.h>
#include <Vorn/Events/IManager.h>
#include <Vorn/ServiceLocator.h>
#include <Vorn/Tasks/ActiveObjectHelper.h>
#include <Vorn/Tasks/Manager.h>
#include <VornPlatform/Messaging/Broker/Manager.h>
#include <VornPlatform/Platform/BootStepMessages.h>
#include <VornPlatform/Platform/BootStepTasksEngine.h>
#include <VornPlatform/PlatformLog/PlatformLog.h>

namespace VornPlatform {

void BootStepMessages::start()
{
    Vorn::ServiceLocator& locator = m_locator;
    const std::shared_ptr<Vorn::Log::ILog> log = locator.get<PlatformLog::PlatformLog>();
    const auto tasks = locator.get<Vorn::Tasks::Manager>();
    const auto events = locator.get<Vorn::Events::IManager>();
    // The loops hold the engine weakly: the core may outlive the engine's boot step.
    std::weak_ptr<Vorn::Tasks::Manager> engine = tasks;
    auto factory = [log, engine]() -> std::unique_ptr<Vorn::Async::AbstractActiveObjectHelper> {
        const auto tasksEngine = engine.lock();
        if (!tasksEngine) {
            throw Vorn::GenericException("Tasks engine is gone");
        }
        return std::make_unique<Vorn::Tasks::ActiveObjectHelper>(log, *tasksEngine, BootStepTasksEngine::servicesQueue,
                                                                 eventLoopTaskName);
    };
    Messaging::Broker::Manager::Options options;
    options.retention = 10000;
    options.upkeepPeriod = 5000;
    options.spareDuration = 30000;
    options.maxClientInfoRetries = 5;
    // The history is bounded by count and size besides its retention time.
    const auto config = locator.get<Vorn::Config::Config>();
    if (const auto messages = config->find("messages")) {
        options.historyMaxMessages =
            messages->value<int>("historyMaxMessages", static_cast<int>(options.historyMaxMessages));
        options.historyMaxBytes = messages->value<int>("historyMaxBytes", static_cast<int>(options.historyMaxBytes));
        options.maxSubscriptionsPerConnection = messages->value<int>(
            "maxSubscriptionsPerConnection", static_cast<int>(options.maxSubscriptionsPerConnection));
        options.maxSubscriptions = messages->value<int>("maxSubscriptions", static_cast<int>(options.maxSubscriptions));
    }
    locator.add<Messaging::Broker::Manager>(
        std::make_shared<Messaging::Broker::Manager>(log, events, std::move(factory), options));
}

const std::vector<ConfigKey>& BootStepMessages::configKeys()
{
    static const std::vector<ConfigKey> keys = {
        {"messages", "historyMaxMessages", ConfigValueType::Integer},
        {"messages", "historyMaxBytes", ConfigValueType::Integer},
        {"messages", "maxSubscriptionsPerConnection", ConfigValueType::Integer},
        {"messages", "maxSubscriptions", ConfigValueType::Integer},
    };
    return keys;
}

} // namespace VornPlatform
