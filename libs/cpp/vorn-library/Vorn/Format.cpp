#include <Vorn/Format.h>

#include <cstdio>

namespace Vorn {

std::string vformat(const char* fmt, va_list args)
{
    va_list measure;
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, fmt, measure);
    va_end(measure);
    if (length <= 0) {
        return {};
    }
    std::string text(static_cast<size_t>(length), '\0');
    std::vsnprintf(text.data(), text.size() + 1, fmt, args);
    // A "%c" given 0 ends the text there, as the C formatter's own output would.
    const auto nul = text.find('\0');
    if (nul != std::string::npos) {
        text.resize(nul);
    }
    return text;
}

std::string format(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    std::string text = vformat(fmt, args);
    va_end(args);
    return text;
}

} // namespace Vorn

namespace Vorn {

std::string formatDurationMs(int64_t milliseconds)
{
    const int64_t seconds = milliseconds / 1000;
    const int64_t rest = milliseconds % 1000;
    if (seconds != 0) {
        // A negative duration keeps its sign on the seconds only ("-1.500s").
        return format("%" PRId64 ".%03" PRId64 "s", seconds, rest < 0 ? -rest : rest);
    }
    return format("%" PRId64 "ms", rest);
}

std::string formatWithClass(const char* text, const char* className)
{
    return format("%s | class=%s", text, className);
}

} // namespace Vorn
