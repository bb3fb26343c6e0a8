/*
 * Builds and registers the plug-ins the host runs, and unloads them at shutdown. start reads the
 * calls limit, creates the plug-in Manager once and puts it in the locator, then fills the
 * built-in plug-in with the bus, platform and messaging-client services. It next loads the signed
 * libraries from [plugins.dll] path and adds the PHP plug-in when the worker pool is running, and
 * it registers all of them in that order. Several services also go into the service locator. stop
 * unloads through the manager, removes those entries and releases the manager. A failed
 * registration, and the destructor, both call stop.
 */
#include <Vorn/Cache/StringCache.h>
#include <Vorn/Config/Config.h>
#include <Vorn/Config/SettingCheck.h>
#include <Vorn/Events/IManager.h>
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Log/ILog.h>
#include <Vorn/Security/CodeSignature.h>
#include <Vorn/ServiceLocator.h>
#include <Vorn/Strings.h>
#include <Vorn/Tasks/Manager.h>

#include <cstdlib>
#include <VornPlatform/DataStore/DataStore.h>
#include <VornPlatform/DataStore/DataStoreService.h>
#include <VornPlatform/Events/PlatformEventsService.h>
#include <VornPlatform/Http/HttpService.h>
#include <VornPlatform/Messaging/Broker/Manager.h>
#include <VornPlatform/Messaging/Broker/Service/Service.h>
#include <VornPlatform/Messaging/Client/Service.h>
#include <VornPlatform/Platform/BootStepPlugins.h>
#include <VornPlatform/Platform/BootWaits.h>
#include <VornPlatform/Platform/StopLimit.h>

#include <filesystem>
#include <VornPlatform/MemCache/MemCacheService.h>
#include <VornPlatform/Platform/PlatformService.h>
#include <VornPlatform/PlatformLog/PlatformLog.h>
#include <VornPlatform/PlatformLog/PlatformLogService.h>
#include <VornPlatform/Plugins/LogFilter.h>
#include <VornPlatform/Plugins/Manager.h>
#include <VornPlatform/Plugins/PhpDaemon/PhpDaemonService.h>
#include <VornPlatform/Plugins/PhpDaemon/ProcessManager.h>
#include <VornPlatform/Plugins/PluginBuiltIn.h>
#include <VornPlatform/Plugins/PluginDll.h>
#include <VornPlatform/Plugins/PluginPhp.h>
#include <VornPlatform/Plugins/Service.h>
#include <VornPlatform/Plugins/ServiceProxy.h>
#include <VornPlatform/ResourceMonitoring/Service.h>
#include <VornPlatform/Tasks/TasksService.h>

namespace VornPlatform {

namespace {

/// Which [resourceMonitor] "monitorIdleLimit" values are taken, as a refusal says it.
constexpr const char* leastIdleLimitTaken = "1min or more";

/// A text setting of [plugins.dll], its default expanded like a configured value.
std::string dllSetting(Vorn::Config::Config& config, const char* key, const char* defaultValue)
{
    // A missing [plugins] section, a missing [plugins.dll] node or a missing key each fall through
    // to the default.
    const auto section = config.find("plugins");
    const auto dll = section ? section->find("dll") : nullptr;
    if (dll && dll->find(key)) {
        return dll->value<std::string>(key);
    }
    // Only the default goes through the configuration variables' eval here; a configured value
    // comes back from value<std::string> as read.
    return config.variables().eval(defaultValue);
}

/// The broker's settings: [messages] "port", "allowedOrigins" (comma-separated) and "maxUntakenBytes",
/// the rest fixed.
Messaging::Broker::BrokerConfig brokerConfig(Vorn::Config::Config& config, const Vorn::Version& appVersion)
{
    Messaging::Broker::BrokerConfig broker;
    const auto messages = config.find("messages");
    // localhostOnly is always set; only the port, the origins and maxUntakenBytes come from
    // [messages].
    broker.localhostOnly = true;
    // Without a [messages] section or a port key the port is 0.
    broker.port = messages ? messages->value<int>("port", 0) : 0;
    if (messages && messages->find("allowedOrigins")) {
        // Pieces are trimmed and blanks dropped: " a, ,b " gives the origins "a" and "b", and an
        // empty value gives none.
        for (const std::string& origin : Vorn::explode(messages->value<std::string>("allowedOrigins"), ",")) {
            const std::string trimmed = Vorn::trim(origin);
            if (!trimmed.empty()) {
                broker.allowedOrigins.push_back(trimmed);
            }
        }
    }
    if (messages) {
        // A bound of 0 would close every client that has not yet taken its last message when the
        // next one comes (and "0" reads as "no limit" elsewhere): the bound is at least one byte.
        broker.maxUntakenBytes =
            Vorn::Config::byteSizeAtLeast(*messages, "maxUntakenBytes", broker.maxUntakenBytes, 1, "1 byte or more");
    }
    // Pings are sent automatically unless APP_ENV is exactly "tests"; an unset variable counts as
    // not "tests".
    const char* appEnv = std::getenv("APP_ENV");
    broker.sendPingsAutomatically = appEnv == nullptr || std::string(appEnv) != "tests";
    // The broker reports the app version as text, with '.' and '-' as the separators.
    broker.version = appVersion.toString(true, true, '.', '-');
    return broker;
}

} // namespace

// The quit event is built with (true, false); builtInPlugin hands its descriptor to the Manager,
// and stop sets it.
BootStepPlugins::BootStepPlugins(Vorn::ServiceLocator& locator, Vorn::Version appVersion, Platform* platform,
                                 std::shared_ptr<Vorn::Async::Threads::Manager> threads)
    : BootStep("Plugins"), m_locator(locator), m_appVersion(std::move(appVersion)), m_quitEvent(true, false),
      m_platform(platform), m_threads(std::move(threads))
{
}

BootStepPlugins::~BootStepPlugins()
{
    // Destroyed without stop (its own start failed half-way, or the platform went away): the
    // manager must not stay registered, nor plug-ins stay loaded.
    try {
        // A destructor must not throw, so any exception stop raises here is swallowed.
        stop();
    } catch (...) {
    }
}

void BootStepPlugins::start()
{
    // Read before any plug-in loads: a limit the reader refuses stops the boot here.
    m_callsLimit.read(m_locator);
    const auto log = m_locator.get<Vorn::Log::ILog>();
    const auto config = m_locator.get<Vorn::Config::Config>();

    // The built-in plug-in is first in the list, so it registers before any loaded library.
    std::vector<std::shared_ptr<Plugins::PluginAbstract>> toRegister{builtInPlugin()};
    const auto logFilter = m_locator.get<Plugins::LogFilter>();

    // A refused file throws from loadSignedPlugins before anything is registered; the manager is
    // already in the locator by then, and stop or the destructor takes it out.
    for (auto& plugin : loadSignedPlugins(log, *config, logFilter)) {
        toRegister.push_back(std::move(plugin));
    }
    // The PHP services come last, and only when the pool runs (a worker executable is configured).
    if (const auto phpPool = phpWorkerPool();
        phpPool && phpPool->state() == Plugins::PhpDaemon::ProcessManager::State::Running) {
        toRegister.push_back(std::make_shared<Plugins::PluginPhp>(log, phpPool, phpServiceManagerReference, logFilter));
    }
    // Registration stops at the first failure, after stop has unloaded whatever was registered
    // before it.
    registerPlugins(toRegister);
}

std::shared_ptr<Plugins::PluginBuiltIn> BootStepPlugins::builtInPlugin()
{
    const auto log = m_locator.get<Vorn::Log::ILog>();
    const auto config = m_locator.get<Vorn::Config::Config>();
    // The manager is created only once; a later call reuses it and its locator entry. BootWaits is
    // handed over only when the locator holds one.
    if (!m_manager) {
        // The manager gets the quit event's descriptor as a uint64_t; stop sets that event before
        // unloading.
        m_manager = std::make_shared<Plugins::Manager>(log, static_cast<uint64_t>(m_quitEvent.fd()));
        if (m_locator.has<BootWaits>()) {
            m_manager->setBootWaits(m_locator.get<BootWaits>());
        }
        m_locator.add<Plugins::Manager>(m_manager);
    }
    // start relies on this: it reads the same filter back from the locator after builtInPlugin
    // returns, for the loaded libraries and for PHP.
    const auto logFilter = createLogFilter(*config);

    // The built-in plug-in gets the manager as a raw pointer and the locator by address, not as
    // shared owners.
    const auto builtIn = std::make_shared<Plugins::PluginBuiltIn>(m_manager.get(), log, logFilter, &m_locator);
    addBusServices(*builtIn, log, *config);
    addPlatformServices(*builtIn, log, *config);
    addMessagingClientService(*builtIn, log, *config);
    return builtIn;
}

std::shared_ptr<Plugins::LogFilter> BootStepPlugins::createLogFilter(Vorn::Config::Config& config)
{
    auto logFilter = std::make_shared<Plugins::LogFilter>();
    const auto pluginsNode = config.find("plugins");
    const auto logNode = pluginsNode ? pluginsNode->find("log") : nullptr;
    // A missing [plugins] section or [plugins.log] node gives a null node, which load is given as
    // is.
    logFilter->load(logNode.get());
    m_locator.add<Plugins::LogFilter>(logFilter);
    return logFilter;
}

std::shared_ptr<Plugins::PhpDaemon::ProcessManager> BootStepPlugins::phpWorkerPool()
{
    // Null when the locator holds no ProcessManager; a registered pool is returned whatever its
    // state, so callers check the state themselves.
    return m_locator.has<Plugins::PhpDaemon::ProcessManager>() ? m_locator.get<Plugins::PhpDaemon::ProcessManager>()
                                                               : nullptr;
}

void BootStepPlugins::addBusServices(Plugins::PluginBuiltIn& builtIn, const std::shared_ptr<Vorn::Log::ILog>& log,
                                     Vorn::Config::Config& config)
{
    // The callback holds only a weak pointer, so the broker service does not keep the manager
    // alive; once the manager is gone the lookup returns an empty list.
    std::weak_ptr<Plugins::Manager> manager = m_manager;
    auto messages = std::make_shared<Messaging::Broker::Service::Service>(
        m_locator.get<Messaging::Broker::Manager>(), log, m_locator.get<Vorn::Tasks::Manager>(),
        brokerConfig(config, m_appVersion), [manager](const std::string& interfaceName) {
            std::vector<std::string> references;
            if (const auto plugins = manager.lock()) {
                // The callback returns the reference of each service offering the named interface,
                // as the manager knows them at the time of the call.
                for (const auto& proxy : plugins->getServicesByInterface(interfaceName)) {
                    references.push_back(proxy->reference());
                }
            }
            return references;
        });
    builtIn.addService(messages);
    // The service also goes into the locator, where the Messages Service step fetches it in order
    // to start it; stop removes it.
    m_locator.add<Messaging::Broker::Service::Service>(messages);
    auto tasks = std::make_shared<Tasks::TasksService>(m_locator.get<Vorn::Tasks::Manager>(), log,
                                                       m_locator.get<Messaging::Broker::Manager>(),
                                                       m_locator.get<Vorn::Events::IManager>());
    builtIn.addService(tasks);
    // Also put into the locator; stop removes this entry.
    m_locator.add<Tasks::TasksService>(tasks);
}

void BootStepPlugins::addPlatformServices(Plugins::PluginBuiltIn& builtIn, const std::shared_ptr<Vorn::Log::ILog>& log,
                                          Vorn::Config::Config& config)
{
    Vorn::ServiceLocator& locator = m_locator;
    builtIn.addService(std::make_shared<Events::PlatformEventsService>(locator.get<Vorn::Events::IManager>()));
    builtIn.addService(std::make_shared<PlatformLog::PlatformLogService>(locator.get<PlatformLog::PlatformLog>(),
                                                                         locator.get<Vorn::Events::IManager>(),
                                                                         locator.get<DataStore::DataStore>()));
    builtIn.addService(std::make_shared<PlatformService>(locator.get<PlatformLog::PlatformLog>(), m_manager, m_platform,
                                                         locator.get<DataStore::DataStore>(), m_threads,
                                                         locator.get<Vorn::Config::Config>(), m_appVersion));
    builtIn.addService(std::make_shared<MemCache::MemCacheService>(locator.get<Vorn::Cache::StringCache>()));
    // The PHP daemon service is added whenever a pool is registered, even one that is not running,
    // whereas start adds PluginPhp only for a running pool.
    if (const auto phpPool = phpWorkerPool()) {
        builtIn.addService(std::make_shared<Plugins::PhpDaemon::PhpDaemonService>(phpPool));
    }
    const auto dataStoreNode = config.find("dataStore");
    DataStore::TransactionLimits transactionLimits;
    // Without a [dataStore] section the TransactionLimits defaults stay, and the idle limit below
    // is DataStoreService::defaultIdleLimit.
    if (dataStoreNode) {
        // 0 is no limit; below it is a mistake, not another way of saying so.
        constexpr const char* allowed = "0 (no limit) or more";
        transactionLimits.maxOpenTransactions = static_cast<size_t>(
            Vorn::Config::integerAtLeast(*dataStoreNode, "maxOpenTransactions",
                                         static_cast<int>(transactionLimits.maxOpenTransactions), 0, allowed));
        // Below 1 MiB the plug-ins' first writes at their start might not fit, and the boot would fail
        // there without naming the setting.
        transactionLimits.maxOpenTransactionBytes = Vorn::Config::byteSizeZeroOrAtLeast(
            *dataStoreNode, "maxOpenTransactionBytes", transactionLimits.maxOpenTransactionBytes, 1 << 20,
            "0 (no limit) or 1048576 (1 MiB) or more");
    }
    builtIn.addService(std::make_shared<DataStore::DataStoreService>(
        locator.get<DataStore::DataStore>(), log,
        dataStoreNode ? Vorn::Config::timeLimit(*dataStoreNode, "transactionIdleLimit",
                                                DataStore::DataStoreService::defaultIdleLimit)
                      : DataStore::DataStoreService::defaultIdleLimit,
        nullptr, transactionLimits));
    // The HTTP service gets a null tasks manager when the locator has none.
    builtIn.addService(std::make_shared<Http::HttpService>(
        log, locator.has<Vorn::Tasks::Manager>() ? locator.get<Vorn::Tasks::Manager>() : nullptr, m_manager,
        Http::HttpService::acceptQueueName));
    builtIn.addService(std::make_shared<Plugins::Service>(m_manager));
    const auto monitorNode = config.find("resourceMonitor");
    // Shorter, a monitor would end at its first sample, before a client polling it could fetch it.
    const auto monitorIdleLimit =
        monitorNode ? Vorn::Config::durationAtLeast(*monitorNode, "monitorIdleLimit",
                                                    ResourceMonitoring::Service::defaultIdleLimit,
                                                    ResourceMonitoring::Service::leastIdleLimit, leastIdleLimitTaken)
                    : ResourceMonitoring::Service::defaultIdleLimit;
    builtIn.addService(
        std::make_shared<ResourceMonitoring::Service>(log, locator.get<Vorn::Tasks::Manager>(), monitorIdleLimit));
}

void BootStepPlugins::addMessagingClientService(Plugins::PluginBuiltIn& builtIn,
                                                const std::shared_ptr<Vorn::Log::ILog>& log,
                                                Vorn::Config::Config& config)
{
    // Without a [messagingClient] section, peers are verified and the service's default connection
    // bound is used.
    const auto clientNode = config.find("messagingClient");
    // What is verified: a value that is no switch stops the boot, never turns the checks off.
    const bool verifyPeer = clientNode ? Vorn::Config::guardSwitch(*clientNode, "verifyPeer", true) : true;
    constexpr int defaultMax = static_cast<int>(Messaging::Client::Service::defaultMaxConnections);
    // No broker at all is not a bound but a service that refuses everything: at least 1.
    const int maxConnections =
        clientNode ? Vorn::Config::integerAtLeast(*clientNode, "maxConnections", defaultMax, 1, "1 or more")
                   : defaultMax;
    auto client = std::make_shared<Messaging::Client::Service>(log, m_locator.get<Vorn::Tasks::Manager>(), verifyPeer,
                                                               static_cast<size_t>(maxConnections));
    builtIn.addService(client);
    // Put into the locator as well; stop removes it.
    m_locator.add<Messaging::Client::Service>(client);
}

std::vector<std::shared_ptr<Plugins::PluginDll>>
BootStepPlugins::loadSignedPlugins(const std::shared_ptr<Vorn::Log::ILog>& log, Vorn::Config::Config& config,
                                   const std::shared_ptr<Plugins::LogFilter>& logFilter)
{
    // Each file is opened, its signature checked on that descriptor, and only then loaded from
    // the same descriptor: no code of a plug-in runs before it passed the check, and a refused
    // file ends the boot before any plug-in is initialised.
    const std::string mask = dllSetting(config, "mask", defaultMask);
    // mask, path and trustStore each fall back to this class's default, expanded through the
    // configuration variables.
    const std::string folder = dllSetting(config, "path", defaultPath);
    const std::string trustStore = dllSetting(config, "trustStore", defaultTrustStore);
    // The trust store also becomes CodeSignature's default through this static call, before any
    // check is made.
    Vorn::Security::CodeSignature::setDefaultTrustStore(trustStore);
    const Vorn::Security::CodeSignature signature(trustStore);
    // The trust store is checked before the folder is looked at, so an unsafe store ends the boot
    // first.
    checkTrustStore(signature);
    // The verifier holds signature by reference; signature lives until this function returns, and
    // loadDirectory runs before that.
    const auto verifier = [&signature](int fd, const std::string& path, std::string& reason) {
        return signature.verifyDescriptor(fd, path, &reason);
    };
    // The folder search would fail with the bare system error; the setting names what is wrong.
    if (std::error_code error; !std::filesystem::is_directory(folder, error)) {
        throw Vorn::GenericException(
            Vorn::format("Plug-in folder not found | path=%s | setting=[plugins.dll] path", folder.c_str()));
    }
    // The wildcard mask is turned into a regular expression that picks the file names in the
    // folder.
    return Plugins::PluginDll::loadDirectory(log, folder, Vorn::wildcardToRegex(mask), logFilter, verifier);
}

void BootStepPlugins::checkTrustStore(const Vorn::Security::CodeSignature& signature)
{
    // A trust store others may change would let them sign plug-ins: the boot ends naming the path.
    if (std::string reason; !signature.checkTrustStore(&reason)) {
        // The reason checkTrustStore wrote becomes the whole message of the exception.
        throw Vorn::GenericException(reason);
    }
}

void BootStepPlugins::registerPlugins(const std::vector<std::shared_ptr<Plugins::PluginAbstract>>& plugins)
{
    // On the first failure stop unloads every plug-in registered before it, and the error is
    // thrown again with the failing plug-in's name; the plug-ins after it are never tried.
    for (const auto& plugin : plugins) {
        std::string failure;
        try {
            m_manager->registerPlugin(plugin);
            // A successful registration skips the cleanup below.
            continue;
        } catch (const std::exception& error) {
            // Only the message is kept, so stop runs after the handler has ended.
            failure = error.what();
        }
        // What was registered so far is unloaded before the failure is reported.
        stop();
        throw Vorn::GenericException(
            Vorn::format("Error adding a plugin | name=%s | error=%s", plugin->name().c_str(), failure.c_str()));
    }
}

void BootStepPlugins::stop()
{
    // With no manager (never started, or already stopped) there is nothing to do, which makes
    // repeated calls harmless.
    if (!m_manager) {
        return;
    }
    // The quit event whose descriptor the manager holds is set before unloading begins.
    m_quitEvent.set();
    // After this, a new start would hand PlatformService a null platform.
    m_platform = nullptr;
    Vorn::ServiceLocator& locator = m_locator;
    // unload gets unloadTimeoutSeconds, the calls limit read at start, a fixed 5 s and the shared
    // pool; stopLimit adds the first two to give the time this step asks for.
    m_manager->unload(unloadTimeoutSeconds, m_callsLimit.get(locator), std::chrono::seconds(5),
                      sharedPool(locator).get());
    // The entries this class added leave the locator only after unload has returned.
    locator.remove<Messaging::Broker::Service::Service>();
    locator.remove<Tasks::TasksService>();
    locator.remove<Messaging::Client::Service>();
    locator.remove<Plugins::LogFilter>();
    locator.remove<Plugins::Manager>();
    // release takes the pointer by move; the reset then makes sure m_manager is empty, so a second
    // stop returns at once.
    Plugins::Manager::release(std::move(m_manager));
    m_manager.reset();
}

std::chrono::milliseconds BootStepPlugins::stopLimit() const
{
    // If unloadTimeoutSeconds were 10 and the calls limit 3 s, the step would ask for 13000 ms.
    return std::chrono::seconds(unloadTimeoutSeconds) + m_callsLimit.get(m_locator);
}

const std::vector<ConfigKey>& BootStepPlugins::configKeys()
{
    // The resourceMonitor entry also carries the least value and its wording, the same ones passed
    // to durationAtLeast in addPlatformServices.
    static const std::vector<ConfigKey> keys = {
        {"messages", "port", ConfigValueType::Port},
        {"messages", "allowedOrigins", ConfigValueType::Text},
        {"messages", "maxUntakenBytes", ConfigValueType::ByteSize},
        {"plugins.dll", "mask", ConfigValueType::Text},
        {"plugins.dll", "path", ConfigValueType::Text},
        {"plugins.dll", "trustStore", ConfigValueType::Text},
        {"plugins.log", "*", ConfigValueType::Bool},
        {"dataStore", "transactionIdleLimit", ConfigValueType::TimeLimit},
        {"dataStore", "maxOpenTransactions", ConfigValueType::Limit},
        {"dataStore", "maxOpenTransactionBytes", ConfigValueType::ByteSize},
        {"resourceMonitor", "monitorIdleLimit", ConfigValueType::TimeLimit, ResourceMonitoring::Service::leastIdleLimit,
         leastIdleLimitTaken},
        {"messagingClient", "verifyPeer", ConfigValueType::GuardSwitch},
        {"messagingClient", "maxConnections", ConfigValueType::Limit},
        {"plugins", "stopLimit", ConfigValueType::TimeLimit},
    };
    return keys;
}

} // namespace VornPlatform
