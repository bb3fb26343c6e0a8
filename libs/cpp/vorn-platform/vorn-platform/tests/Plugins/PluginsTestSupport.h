#pragma once
// Shared pieces of the plug-in tests: a log that keeps its records, a plug-in whose init reply and
// calls the test decides, and the folder of the plug-in shared objects the build makes.

#include "support/HostFolder.h"
#include "support/TestSupport.h"

#include <Vorn/Json/Reader.h>
#include <Vorn/Log/ILog.h>
#include <VornPlatform/Plugins/PluginAbstract.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace VornPlatform::Plugins::Test {

/// Keeps every record and counts the level checks.
class RecordingLog : public Vorn::Log::ILog {
public:
    struct Record {
        Vorn::Log::Level level;
        std::string message;
        std::string data;
        Vorn::Log::DataType dataType;
    };

    explicit RecordingLog(Vorn::Log::Level minimal = Vorn::Log::Level::Trace) { setMinimalLevel(minimal); }

    bool levelEnabled(Vorn::Log::Level level) const override
    {
        m_levelChecks.fetch_add(1);
        return ILog::levelEnabled(level);
    }
    void log(Vorn::Log::Level level, const std::string& message, const std::string& data, Vorn::Log::DataType dataType,
             const char*, int) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_records.push_back(Record{level, message, data, dataType});
    }
    std::vector<Record> records() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_records;
    }
    /// The records whose message starts with the text.
    std::vector<Record> startingWith(const std::string& prefix) const
    {
        std::vector<Record> found;
        for (const Record& record : records()) {
            if (record.message.rfind(prefix, 0) == 0) {
                found.push_back(record);
            }
        }
        return found;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_records.clear();
    }
    int levelChecks() const { return m_levelChecks.load(); }

private:
    mutable std::mutex m_mutex;
    std::vector<Record> m_records;
    mutable std::atomic<int> m_levelChecks{0};
};

/// A plug-in that answers init with a fixed reply and calls with a handler of the test.
class ScriptedPlugin : public PluginAbstract {
public:
    using Handler = std::function<Vorn::Variant(const std::string& reference, const std::string& operation,
                                                const std::string& params)>;

    ScriptedPlugin(std::shared_ptr<Vorn::Log::ILog> log, std::string initReply, Handler handler = {},
                   std::vector<std::string>* deinitOrder = nullptr)
        : PluginAbstract(std::move(log), nullptr), m_initReply(std::move(initReply)), m_handler(std::move(handler)),
          m_deinitOrder(deinitOrder)
    {
    }

    Vorn::Variant call(const std::string& reference, const std::string& operation, const std::string& params) override
    {
        return m_handler(reference, operation, params);
    }
    void deinit() override
    {
        ++deinitCalls;
        if (m_deinitOrder != nullptr) {
            m_deinitOrder->push_back(name());
        }
    }
    Vorn::Variant init(const std::string& json) override
    {
        initJson = json;
        return Vorn::Json::parse(m_initReply);
    }

    std::string initJson;
    int deinitCalls = 0;

private:
    std::string m_initReply;
    Handler m_handler;
    std::vector<std::string>* m_deinitOrder;
};

/// An init reply with the name, the quit event (JSON text of the value) and service records.
inline std::string initReply(const std::string& name, const std::string& services, const std::string& quitEvent = "0")
{
    return "{\"result\":0,\"data\":{\"name\":\"" + name + "\",\"quitEvent\":" + quitEvent + ",\"services\":[" +
           services + "]}}";
}

/// A service record with one interface.
inline std::string record(const std::string& reference, const std::string& interfaceName)
{
    return "{\"reference\":\"" + reference + "\",\"interfaces\":[\"" + interfaceName + "\"]}";
}

using VornPlatform::Test::buildTrustStore;
using VornPlatform::Test::pluginFixtures;

/// The host program in a folder of its own (its own single-instance lock) with the signed fixture
/// plug-ins named, its RPC server on a port of its own, and more configuration appended.
class PluginHost {
public:
    explicit PluginHost(const std::vector<std::string>& plugins, const std::string& moreConfig = {})
        : m_host(m_temp.path(), VORN_PLATFORM_EXE, plugins)
    {
        std::filesystem::create_directories(markers());
        m_host.configure("[server]\nport=" + std::to_string(rpcPort) + "\n" + moreConfig);
    }

    /// Starts it in application mode; it listens for Ctrl+C once waitUntilListening says so.
    std::unique_ptr<Vorn::Test::ChildProcess> start(std::vector<std::string> env = {}) const
    {
        env.push_back("VORN_PLUGIN_MARKER_DIR=" + (dir() / "markers").string());
        env.push_back("APP_ENV=tests");
        return std::make_unique<Vorn::Test::ChildProcess>(m_host.argv(), env);
    }

    /// What the RPC server answers to the input, until it closes or 30 s passed.
    std::string rpc(const std::string& input) const
    {
        return Vorn::Test::runChild({"/usr/bin/socat", "-t", "30", "-", "TCP:127.0.0.1:" + std::to_string(rpcPort)}, {},
                                    input)
            .out;
    }

    /// How a Ctrl+C stop (or one by another signal) went: the host's exit and output, the time from
    /// the signal to the exit, and the boot logs.
    struct Stopped {
        Vorn::Test::ChildResult result;
        std::chrono::steady_clock::duration took;
        std::string log;
    };
    Stopped stop(Vorn::Test::ChildProcess& platform, int signal = SIGINT) const
    {
        const auto signalled = std::chrono::steady_clock::now();
        platform.signal(signal);
        Stopped stopped;
        stopped.result = platform.wait(std::chrono::seconds(120));
        stopped.took = std::chrono::steady_clock::now() - signalled;
        stopped.log = Vorn::Test::readBootLogs(dataPath());
        return stopped;
    }

    std::filesystem::path dataPath() const { return m_host.dataPath(); }
    std::filesystem::path configPath() const { return m_host.configPath(); }
    std::filesystem::path markers() const { return dir() / "markers"; }
    const std::filesystem::path& dir() const { return m_temp.path(); }

    const int rpcPort = Vorn::Test::freeTcpPort();

private:
    Vorn::Test::TempDir m_temp;
    VornPlatform::Test::HostFolder m_host;
};

} // namespace VornPlatform::Plugins::Test
