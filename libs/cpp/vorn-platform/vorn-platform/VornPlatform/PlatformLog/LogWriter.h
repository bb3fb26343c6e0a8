#pragma once

#include <string>

namespace VornPlatform::PlatformLog {

/// The service that takes the platform log's record batches in normal operation: a plug-in
/// service with the interface "LogWriter", reached through the service bus.
class LogWriter {
public:
    virtual ~LogWriter() = default;
    /// "plugin.reference", for the log line that names the writer.
    virtual std::string name() const = 0;
    /// Calls "writeLog" with the batch {"messages":[...]}; the reply is ignored. Throws on failure.
    virtual void writeLog(const std::string& batchJson) = 0;
};

} // namespace VornPlatform::PlatformLog
