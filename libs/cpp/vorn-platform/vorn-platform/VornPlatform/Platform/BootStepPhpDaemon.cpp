#include <Vorn/Async/ProcessCaller.h>
#include <Vorn/Config/Config.h>
#include <Vorn/Console/CommandLine.h>
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Log/ILog.h>
#include <Vorn/ServiceLocator.h>
#include <VornPlatform/Platform/BootStepPhpDaemon.h>
#include <VornPlatform/Plugins/PhpDaemon/ProcessManager.h>

#include <filesystem>

namespace VornPlatform {

using Plugins::PhpDaemon::ProcessManager;

namespace {

constexpr std::chrono::seconds kCheckTimeout{30};

/// Why the path is not a file a PHP worker can run: "not found", "is a folder"; null for a file.
const char* notAFile(const std::string& path)
{
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    if (!std::filesystem::exists(status)) {
        return "not found";
    }
    return std::filesystem::is_directory(status) ? "is a folder" : nullptr;
}

} // namespace

BootStepPhpDaemon::BootStepPhpDaemon(Vorn::ServiceLocator& locator) : BootStep("PHP Daemon"), m_locator(locator) {}

void BootStepPhpDaemon::start()
{
    Vorn::ServiceLocator& locator = m_locator;
    const auto log = locator.get<Vorn::Log::ILog>();
    if (!locator.has<ProcessManager>()) {
        locator.addFactory<ProcessManager>([log] { return std::make_shared<ProcessManager>(log); });
    }
    const auto pool = locator.get<ProcessManager>();
    const auto config = locator.get<Vorn::Config::Config>();
    const std::shared_ptr<Vorn::Config::Node> php = config->node("plugins")->node("php");

    Vorn::Async::ProcessPool::Options options;
    options.backlogTimeout = php->value<std::chrono::milliseconds>("backlogTimeout", options.backlogTimeout);
    options.executable = php->value("phpDaemonWorkerScript", "");
    options.params = php->value("phpDaemonWorkerParams", "");
    options.maxWorkers = static_cast<std::size_t>(std::max(1, php->value<int>("maxWorkers", 20)));
    options.maxRequests = php->value<int>("maxRequests", options.maxRequests);
    // One stuck PHP service must not hold its caller for ever.
    options.responseTimeout =
        php->value<std::chrono::milliseconds>("responseTimeout", std::chrono::milliseconds(defaultResponseTimeoutMs));
    if (const auto env = php->find("env")) {
        for (const auto& [name, node] : env->nodes()) {
            options.environment[name] = node->value<std::string>();
        }
    }
    if (options.executable.empty()) {
        if (log->levelEnabled(Vorn::Log::Level::Debug)) {
            log->debug("PHP Daemon is disabled (phpDaemonWorkerScript is not set)");
        }
        return;
    }
    const std::string checkScript = php->value("phpCliScript", "");
    if (!checkScript.empty() && std::filesystem::is_regular_file(checkScript)) {
        try {
            Vorn::Async::ProcessCaller::call(checkScript, php->value("phpCliCheckParams", ""), kCheckTimeout);
        } catch (const std::exception& e) {
            throw Vorn::GenericException(Vorn::format(
                "%s | error=%s", php->value("phpCliCheckFailureMessage", "PHP check failed").c_str(), e.what()));
        }
    }
    if (options.executable.find('/') != std::string::npos) {
        if (const char* problem = notAFile(options.executable)) {
            throw Vorn::GenericException(
                Vorn::format("PHP binary %s: set [plugins.php] phpDaemonWorkerScript to the PHP command line "
                             "interpreter (php-cli), or leave it empty to switch PHP services off | path=%s",
                             problem, options.executable.c_str()));
        }
    }
    // A worker without its script ends at once, and every call would fail with a bare broken pipe.
    for (const std::string& word : Vorn::Console::splitCommandLine(options.params)) {
        if (word.size() <= 4 || word.front() != '/' || word.compare(word.size() - 4, 4, ".php") != 0) {
            continue;
        }
        if (const char* problem = notAFile(word)) {
            const bool isFolder = std::string_view(problem) != "not found";
            throw Vorn::GenericException(Vorn::format(
                "%s where [plugins.php] phpDaemonWorkerParams points (the build and the install put it in php/ beside "
                "the host) | path=%s",
                isFolder ? "PHP worker script is a folder: name the worker script itself"
                         : "PHP worker runtime is missing: its worker script is looked for",
                word.c_str()));
        }
    }
    pool->start(options);
}

void BootStepPhpDaemon::stop()
{
    Vorn::ServiceLocator& locator = m_locator;
    if (!locator.has<ProcessManager>()) {
        return;
    }
    const auto pool = locator.get<ProcessManager>();
    if (pool->state() != ProcessManager::State::Running) {
        return;
    }
    pool->stop(std::chrono::duration_cast<std::chrono::seconds>(stopLimit()));
}

std::chrono::milliseconds BootStepPhpDaemon::stopLimit() const
{
    if (!m_locator.has<ProcessManager>() ||
        m_locator.get<ProcessManager>()->state() != ProcessManager::State::Running ||
        !m_locator.has<Vorn::Config::Config>()) {
        return std::chrono::milliseconds(0);
    }
    const auto plugins = m_locator.get<Vorn::Config::Config>()->find("plugins");
    const auto php = plugins ? plugins->find("php") : nullptr;
    return std::chrono::milliseconds(php ? php->value<int>("stopTimeout", defaultStopTimeoutMs) : defaultStopTimeoutMs);
}

const std::vector<ConfigKey>& BootStepPhpDaemon::configKeys()
{
    static const std::vector<ConfigKey> keys = {
        {"plugins.php", "phpDaemonWorkerScript", ConfigValueType::Text},
        {"plugins.php", "phpDaemonWorkerParams", ConfigValueType::Text},
        {"plugins.php", "maxWorkers", ConfigValueType::Integer},
        {"plugins.php", "maxRequests", ConfigValueType::Integer},
        {"plugins.php", "backlogTimeout", ConfigValueType::Duration},
        {"plugins.php", "responseTimeout", ConfigValueType::Duration},
        {"plugins.php", "stopTimeout", ConfigValueType::Integer},
        {"plugins.php", "phpCliScript", ConfigValueType::Text},
        {"plugins.php", "phpCliCheckParams", ConfigValueType::Text},
        {"plugins.php", "phpCliCheckFailureMessage", ConfigValueType::Text},
        {"plugins.php.env", "*", ConfigValueType::Text},
    };
    return keys;
}

} // namespace VornPlatform
