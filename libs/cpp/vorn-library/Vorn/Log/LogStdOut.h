#pragma once

#include <mutex>
#include <Vorn/Log/ILog.h>

namespace Vorn::Log {

/// Console output of the message only, coloured by level when standard output is a terminal.
/// Thread-safe: one line and its colour are written as one.
class VORN_API LogStdOut : public ILog {
public:
    LogStdOut();
    ~LogStdOut() override;
    void log(Level level, const std::string& message, const std::string& data, DataType dataType, const char* file,
             int line) override;

private:
    std::mutex m_mutex;
};

} // namespace Vorn::Log
