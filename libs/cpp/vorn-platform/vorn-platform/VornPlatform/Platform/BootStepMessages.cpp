/*
 * Registers the message broker manager. It is given the platform log, the event manager, fixed
 * timing options and history and subscription limits read from [messages]. Its event loops come
 * from a factory that builds ActiveObjectHelpers on the tasks engine's services queue.
 */
#include <Vorn/Config/Config.h>
#include <Vorn/Config/SettingCheck.h>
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
    // The broker calls this factory later, once for each loop. Each call locks the engine again
    // and throws if the engine has already been destroyed.
    auto factory = [log, engine]() -> std::unique_ptr<Vorn::Async::AbstractActiveObjectHelper> {
        const auto tasksEngine = engine.lock();
        if (!tasksEngine) {
            throw Vorn::GenericException("Tasks engine is gone");
        }
        return std::make_unique<Vorn::Tasks::ActiveObjectHelper>(log, *tasksEngine, BootStepTasksEngine::servicesQueue,
                                                                 eventLoopTaskName);
    };
    // These four options are fixed here and are not read from the configuration.
    Messaging::Broker::Manager::Options options;
    options.retention = 10000;
    options.upkeepPeriod = 5000;
    options.spareDuration = 30000;
    options.maxClientInfoRetries = 5;
    // The history is bounded by count and size besides its retention time.
    const auto config = locator.get<Vorn::Config::Config>();
    // 0 keeps no history, or takes no subscription; below it is a mistake, which the broker
    // would read as 0.
    if (const auto messages = config->find("messages")) {
        // integerAtLeast stops the boot on a value below 0 and names the setting and the allowed
        // text. For example, historyMaxMessages=-1 fails, while 0 is accepted. The default is
        // narrowed to int to match the helper.
        const auto atLeastZero = [&](const char* key, int64_t fallback, const char* allowed) {
            return Vorn::Config::integerAtLeast(*messages, key, static_cast<int>(fallback), 0, allowed);
        };
        // Each limit falls back to the value already in options, so a key left out keeps the
        // broker's own default.
        options.historyMaxMessages =
            atLeastZero("historyMaxMessages", options.historyMaxMessages, "0 (no replay history) or more");
        // This limit is read as a byte size, in line with its ByteSize entry in configKeys. The
        // lower bound of 0 applies here too.
        options.historyMaxBytes = Vorn::Config::byteSizeAtLeast(*messages, "historyMaxBytes", options.historyMaxBytes,
                                                                0, "0 (no replay history) or more");
        options.maxSubscriptionsPerConnection = atLeastZero(
            "maxSubscriptionsPerConnection", options.maxSubscriptionsPerConnection, "0 (no subscription) or more");
        options.maxSubscriptions =
            atLeastZero("maxSubscriptions", options.maxSubscriptions, "0 (no subscription) or more");
    }
    // The manager is registered as an instance rather than a factory, so it exists as soon as this
    // step has run.
    locator.add<Messaging::Broker::Manager>(
        std::make_shared<Messaging::Broker::Manager>(log, events, std::move(factory), options));
}

const std::vector<ConfigKey>& BootStepMessages::configKeys()
{
    // The entries list the same four keys that start reads, each with the value type matching how
    // it is parsed there.
    static const std::vector<ConfigKey> keys = {
        {"messages", "historyMaxMessages", ConfigValueType::Limit},
        {"messages", "historyMaxBytes", ConfigValueType::ByteSize},
        {"messages", "maxSubscriptionsPerConnection", ConfigValueType::Limit},
        {"messages", "maxSubscriptions", ConfigValueType::Limit},
    };
    return keys;
}

} // namespace VornPlatform
