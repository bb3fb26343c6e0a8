#pragma once

#include <Vorn/Log/ILog.h>
#include <string>

namespace VornPlatform::PlatformLog {

/// The system's log (syslog) as an ILog: the host's event log, which takes the boot failures and
/// the platform log's own write errors. Records go out under the given source name.
class SystemLog : public Vorn::Log::ILog {
public:
    explicit SystemLog(std::string source);

    void log(Vorn::Log::Level level, const std::string& message, const std::string& data,
             Vorn::Log::DataType dataType, const char* file, int line) override;

    const std::string& source() const { return m_source; }

private:
    std::string m_source;
};

} // namespace VornPlatform::PlatformLog
