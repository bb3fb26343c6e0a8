#pragma once

#include <VornPlatform/PlatformLog/LogWriter.h>

#include <memory>

namespace VornPlatform::Plugins {
class ServiceProxy;
}

namespace VornPlatform::PlatformLog {

/// The log writer that a plug-in service with the interface "LogWriter" offers on the bus.
class ServiceLogWriter : public LogWriter {
public:
    explicit ServiceLogWriter(std::shared_ptr<Plugins::ServiceProxy> service);
    std::string name() const override;
    void writeLog(const std::string& batchJson) override;

private:
    std::shared_ptr<Plugins::ServiceProxy> m_service;
};

} // namespace VornPlatform::PlatformLog
