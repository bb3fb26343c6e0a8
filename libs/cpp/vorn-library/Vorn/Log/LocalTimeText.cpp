/*
 * Formats the current local time using localtime_r, which fills a caller-owned struct, so threads
 * that log at the same time share no buffer.
 */
#include <Vorn/Format.h>
#include <Vorn/Log/LocalTimeText.h>

#include <ctime>

namespace Vorn::Log {

std::string localTimeText()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    return format("%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                  local.tm_hour, local.tm_min, local.tm_sec);
}

} // namespace Vorn::Log
