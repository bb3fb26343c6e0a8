#pragma once

#include <chrono>
#include <memory>
#include <Vorn/ServiceDiscovery/IServiceRegistry.h>

namespace Vorn::Log {
class ILog;
}

namespace Vorn::ServiceDiscovery {

/// A registry run by an external command-line program: every request runs the program once with
/// the argument line of that request. "%json%" in the register line becomes the record's JSON and
/// "%reference%" in the unregister line the reference, each as one quoted argument (a template
/// must not quote them again: `"--data=%json%"` would split a record at its spaces). The program
/// runs from argv (never a shell); its standard error is logged, never parsed. Copyable; calls
/// may come from any thread.
class VORN_API CliRegistry : public IServiceRegistry {
public:
    static constexpr std::chrono::seconds defaultTimeout{30};

    CliRegistry(std::shared_ptr<Vorn::Log::ILog> log, const std::string& program, const std::string& registerArguments,
                const std::string& unregisterArguments, const std::string& listArguments,
                std::chrono::seconds timeout = defaultTimeout);

    /// The requested port without looking at the output, else the "port" of the one JSON object
    /// the program printed (an integer, or a string of digits alone), which must lie in 1..65535.
    int32_t registerService(const Service& service) override;
    void unregisterService(const std::string& reference) override;
    /// The program's output unchanged.
    std::string listServices() override;

private:
    std::string callRegistry(const std::string& arguments);

    std::shared_ptr<Vorn::Log::ILog> m_log;
    std::string m_program;
    std::string m_registerArguments;
    std::string m_unregisterArguments;
    std::string m_listArguments;
    std::chrono::seconds m_timeout;
};

} // namespace Vorn::ServiceDiscovery
