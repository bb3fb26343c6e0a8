/*
 * Holds the base log's destructor and its default level check, which goes by severity rank and not
 * by the level's number.
 */
#include <Vorn/Log/ILog.h>

namespace Vorn::Log {

ILog::~ILog() = default;

bool ILog::levelEnabled(Level level) const
{
    const Level minimal = minimalLevel();
    return level == minimal || levelGreater(level, minimal);
}

} // namespace Vorn::Log
