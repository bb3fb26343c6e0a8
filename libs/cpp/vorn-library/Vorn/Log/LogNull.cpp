/*
 * Discards every record, and the constructor raises the minimal level to Critical.
 */
#include <Vorn/Log/LogNull.h>

namespace Vorn::Log {

LogNull::LogNull()
{
    setMinimalLevel(Level::Critical);
}

LogNull::~LogNull() = default;

void LogNull::log(Level, const std::string&, const std::string&, DataType, const char*, int) {}

} // namespace Vorn::Log
