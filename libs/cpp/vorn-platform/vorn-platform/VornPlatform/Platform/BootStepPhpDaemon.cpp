#include <Vorn/Async/ProcessCaller.h>
#include <Vorn/Config/Config.h>
#include <Vorn/Config/SettingCheck.h>
#include <Vorn/Console/CommandLine.h>
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Log/ILog.h>
#include <Vorn/ServiceLocator.h>
#include <Vorn/System/Environment.h>
#include <Vorn/System/Spawner.h>
#include <VornPlatform/Platform/BootStepPhpDaemon.h>
#include <VornPlatform/Platform/BootWaits.h>
#include <VornPlatform/Platform/ConfigKeys.h>
#include <VornPlatform/Plugins/PhpDaemon/ProcessManager.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <unistd.h>

namespace VornPlatform {

using Plugins::PhpDaemon::ProcessManager;

namespace {

constexpr std::chrono::seconds kCheckTimeout{30};

/// Why the path is not a file a PHP worker can run: "not found", "is a folder", the system's
/// reason where it cannot be looked at (a loop of links, say); empty for a file.
std::string notAFile(const std::string& path)
{
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    if (error && error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory) {
        return "cannot be looked at (" + error.message() + ")";
    }
    if (!std::filesystem::exists(status)) {
        return "not found";
    }
    return std::filesystem::is_directory(status) ? "is a folder" : std::string();
}

/// The script php-cli runs for a command line: the word after "-f" or "--", else the first word
/// that is neither an option nor the argument of one; empty when there is none.
std::string phpScriptOf(const std::vector<std::string>& words)
{
    // php-cli's options that take the next word as their argument.
    static const std::set<std::string, std::less<>> takesArgument = {
        "-c", "-d", "-z", "-r", "-B", "-R", "-F", "-E", "-S", "-t", "--rf", "--rc", "--re", "--rz", "--ri"};
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word == "-f" || word == "--") {
            return i + 1 < words.size() ? words[i + 1] : std::string();
        }
        if (word.size() > 1 && word.front() == '-') {
            i += takesArgument.count(word);
            continue;
        }
        return word;
    }
    return {};
}

/// Whether php's command line gives the code to run itself (-r), which then needs no script file.
bool phpCommandLineRunsCode(const std::vector<std::string>& words)
{
    return std::find(words.begin(), words.end(), "-r") != words.end();
}

/// Whether the program is a script of its own ("#!" and its interpreter): it names its code.
bool programIsAScript(const std::string& program)
{
    std::string path = program;
    if (program.find('/') == std::string::npos) {
        path = Vorn::System::Spawner::findExecutable(program);
    }
    std::ifstream file(path, std::ios::binary);
    char start[2] = {};
    return file.read(start, 2) && start[0] == '#' && start[1] == '!';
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
    options.backlogTimeout = Vorn::Config::timeLimit(*php, "backlogTimeout", options.backlogTimeout);
    options.executable = php->value("phpDaemonWorkerScript", "");
    options.params = php->value("phpDaemonWorkerParams", "");
    // Read whether or not the pool runs: a mistake in the file is named where it is written. No
    // worker would serve no call, and a worker replaced after 0 requests would be replaced before
    // its first, for ever (1 is a new process for each request).
    options.maxWorkers = static_cast<std::size_t>(Vorn::Config::integerAtLeast(*php, "maxWorkers", 20, 1, "1 or more"));
    options.maxRequests = Vorn::Config::integerAtLeast(*php, "maxRequests", options.maxRequests, 1,
                                                       "1 (a new worker for each request) or more");
    // A negative time read as 0 and ended the calls still running at the stop.
    m_stopTimeoutMs = Vorn::Config::integerAtLeast(*php, "stopTimeout", defaultStopTimeoutMs, 0,
                                                   "0 (calls still running are cut at once) or more");
    // One stuck PHP service must not hold its caller for ever.
    options.responseTimeout =
        Vorn::Config::timeLimit(*php, "responseTimeout", std::chrono::milliseconds(defaultResponseTimeoutMs));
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
    const char* const setBinary = "set [plugins.php] phpDaemonWorkerScript to the PHP command line interpreter "
                                  "(php-cli), or leave it empty to switch PHP services off";
    if (options.executable.find('/') != std::string::npos) {
        std::string problem = notAFile(options.executable);
        if (problem.empty() && ::access(options.executable.c_str(), X_OK) != 0) {
            problem = "is not executable (" + std::string(std::strerror(errno)) + ")";
        }
        if (!problem.empty()) {
            throw Vorn::GenericException(
                Vorn::format("PHP binary %s: %s | path=%s", problem.c_str(), setBinary, options.executable.c_str()));
        }
    } else if (Vorn::System::Spawner::findExecutable(options.executable).empty()) {
        // Folders of that name are passed over, as the shell passes them over.
        throw Vorn::GenericException(Vorn::format("PHP binary not found in PATH: %s | name=%s | PATH=%s", setBinary,
                                                  options.executable.c_str(),
                                                  Vorn::System::Environment::get("PATH").c_str()));
    }
    const std::vector<std::string> words = Vorn::Console::splitCommandLine(options.params);
    if (phpScriptOf(words).empty() && !phpCommandLineRunsCode(words) && !programIsAScript(options.executable)) {
        // php without a script file reads its script from its standard input, and would serve no call.
        throw Vorn::GenericException(Vorn::format(
            "PHP worker command line names no worker script: set [plugins.php] phpDaemonWorkerParams to the worker "
            "script (the build and the install put it in php/worker.php beside the host) | command=%s | %s",
            options.executable.c_str(), namedSetting(*php, "phpDaemonWorkerParams").c_str()));
    }
    // A worker without its script ends at once, and every call would fail with a bare broken pipe.
    if (const std::string script = phpScriptOf(words); !script.empty() && script.front() == '/') {
        if (const std::string problem = notAFile(script); !problem.empty()) {
            const bool isFolder = problem == "is a folder";
            throw Vorn::GenericException(Vorn::format(
                "%s where [plugins.php] phpDaemonWorkerParams points (the build and the install put it in php/ beside "
                "the host) | path=%s",
                isFolder ? "PHP worker script is a folder: name the worker script itself"
                : problem == "not found"
                    ? "PHP worker runtime is missing: its worker script is looked for"
                    : ("PHP worker runtime is missing: its worker script " + problem + ", looked for").c_str(),
                script.c_str()));
        }
    }
    if (locator.has<BootWaits>()) {
        pool->setBootWaits(locator.get<BootWaits>());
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

void BootStepPhpDaemon::beginStop()
{
    if (m_locator.has<ProcessManager>()) {
        m_locator.get<ProcessManager>()->beginStop();
    }
}

std::chrono::milliseconds BootStepPhpDaemon::stopLimit() const
{
    if (!m_locator.has<ProcessManager>() ||
        m_locator.get<ProcessManager>()->state() != ProcessManager::State::Running) {
        return std::chrono::milliseconds(0);
    }
    return std::chrono::milliseconds(m_stopTimeoutMs);
}

const std::vector<ConfigKey>& BootStepPhpDaemon::configKeys()
{
    static const std::vector<ConfigKey> keys = {
        {"plugins.php", "phpDaemonWorkerScript", ConfigValueType::Text},
        {"plugins.php", "phpDaemonWorkerParams", ConfigValueType::Text},
        {"plugins.php", "maxWorkers", ConfigValueType::Limit},
        {"plugins.php", "maxRequests", ConfigValueType::Limit},
        {"plugins.php", "backlogTimeout", ConfigValueType::TimeLimit},
        {"plugins.php", "responseTimeout", ConfigValueType::TimeLimit},
        {"plugins.php", "stopTimeout", ConfigValueType::Limit},
        {"plugins.php", "phpCliScript", ConfigValueType::Text},
        {"plugins.php", "phpCliCheckParams", ConfigValueType::Text},
        {"plugins.php", "phpCliCheckFailureMessage", ConfigValueType::Text},
        {"plugins.php.env", "*", ConfigValueType::Text},
    };
    return keys;
}

} // namespace VornPlatform
