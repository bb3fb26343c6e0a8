#pragma once

#include <Vorn/Log/ILog.h>

namespace Vorn::Log {

/// Discards every record; its minimal level is Critical.
class VORN_API LogNull : public ILog {
public:
    LogNull();
    ~LogNull() override;
    void log(Level level, const std::string& message, const std::string& data, DataType dataType, const char* file,
             int line) override;
};

} // namespace Vorn::Log
