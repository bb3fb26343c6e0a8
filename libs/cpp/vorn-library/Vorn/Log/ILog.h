#pragma once

#include <Vorn/Export.h>
#include <Vorn/Log/DataType.h>
#include <Vorn/Log/Level.h>

#include <atomic>
#include <string>

namespace Vorn::Log {

/// The logging interface every component receives as a shared pointer.
/// Thread-safe: the minimal level may change while other threads log.
class VORN_API ILog {
public:
    ILog() = default;
    virtual ~ILog();

    ILog(const ILog&) = delete;
    ILog& operator=(const ILog&) = delete;

    /// True when the level equals the minimal level or is more severe.
    virtual bool levelEnabled(Level level) const;

    /// Writes one record; each log decides itself whether it checks the level.
    virtual void log(Level level, const std::string& message, const std::string& data, DataType dataType,
                     const char* file, int line) = 0;

    Level minimalLevel() const { return m_minimalLevel.load(std::memory_order_relaxed); }
    void setMinimalLevel(Level level) { m_minimalLevel.exchange(level); }

    // Shorthands: they call log with their level and do not check it. Callers building an
    // expensive message ask levelEnabled first.
    void critical(const std::string& message, const std::string& data = {}, DataType dataType = DataType::None,
                  const char* file = nullptr, int line = 0)
    {
        log(Level::Critical, message, data, dataType, file, line);
    }
    void error(const std::string& message, const std::string& data = {}, DataType dataType = DataType::None,
               const char* file = nullptr, int line = 0)
    {
        log(Level::Error, message, data, dataType, file, line);
    }
    void warning(const std::string& message, const std::string& data = {}, DataType dataType = DataType::None,
                 const char* file = nullptr, int line = 0)
    {
        log(Level::Warning, message, data, dataType, file, line);
    }
    void notice(const std::string& message, const std::string& data = {}, DataType dataType = DataType::None,
                const char* file = nullptr, int line = 0)
    {
        log(Level::Notice, message, data, dataType, file, line);
    }
    void info(const std::string& message, const std::string& data = {}, DataType dataType = DataType::None,
              const char* file = nullptr, int line = 0)
    {
        log(Level::Info, message, data, dataType, file, line);
    }
    void debug(const std::string& message, const std::string& data = {}, DataType dataType = DataType::None,
               const char* file = nullptr, int line = 0)
    {
        log(Level::Debug, message, data, dataType, file, line);
    }
    void trace(const std::string& message, const std::string& data = {}, DataType dataType = DataType::None,
               const char* file = nullptr, int line = 0)
    {
        log(Level::Trace, message, data, dataType, file, line);
    }

private:
    std::atomic<Level> m_minimalLevel{Level::Trace};
};

} // namespace Vorn::Log
