/*
 * Sits in front of another log and drops records below its own minimum; the inner log still
 * applies its own check.
 */
#include <Vorn/Log/LevelFilter.h>

namespace Vorn::Log {

LevelFilter::LevelFilter(std::shared_ptr<ILog> inner, Level minimal) : m_inner(std::move(inner))
{
    // The minimum is kept in the base ILog.
    setMinimalLevel(minimal);
}

LevelFilter::~LevelFilter() = default;

bool LevelFilter::levelEnabled(Level level) const
{
    return ILog::levelEnabled(level) && m_inner->levelEnabled(level);
}

void LevelFilter::log(Level level, const std::string& message, const std::string& data, DataType dataType,
                      const char* file, int line)
{
    if (ILog::levelEnabled(level)) {
        m_inner->log(level, message, data, dataType, file, line);
    }
}

} // namespace Vorn::Log
