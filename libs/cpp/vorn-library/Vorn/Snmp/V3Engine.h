#pragma once

#include <memory>
#include <string>
#include <Vorn/Export.h>

namespace Vorn::Snmp {

/// The process-wide SNMP v3 engine identity: an engine id and a boot counter kept in a file
/// that survives restarts. The first v3 use in a process takes the next boot number (under a
/// file lock, so two processes never share one).
class VORN_API V3Engine {
public:
    /// Throws GenericException "SNMP v3 engine already initialized".
    static void init(std::string engineId, std::string bootCounterFile);
    static bool initalized();
    /// Throws GenericException "SNMP v3 engine not yet initialized".
    static std::shared_ptr<V3Engine> get();

    /// Boots the engine when needed and returns this process's boot number.
    int bootNumber();
    const std::string& engineId() const { return m_engineId; }

    static std::shared_ptr<V3Engine> singleton;

    V3Engine(V3Engine&&) = default;

private:
    V3Engine(std::string engineId, std::string bootCounterFile)
        : m_engineId(std::move(engineId)), m_bootCounterFile(std::move(bootCounterFile))
    {
    }
    void lazyBoot();

    std::string m_engineId;
    std::string m_bootCounterFile;
    int m_boots = 0;
};

} // namespace Vorn::Snmp
