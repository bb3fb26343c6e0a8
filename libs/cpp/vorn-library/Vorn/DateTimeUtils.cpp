/*
 * Reads and matches date-time text in strftime-style layouts. tryParseDateTime fills a std::tm
 * through std::get_time under the classic locale and converts its fields into a DateTime, and
 * dateTimeFormatToRegex rewrites the digit specifiers into regex digit runs.
 */
#include <Vorn/DateTimeUtils.h>

#include <ctime>
#include <iomanip>
#include <locale>
#include <sstream>

namespace Vorn::DateTimeUtils {

namespace {

void replaceAll(std::string& text, const std::string& from, const std::string& to)
{
    // The search resumes after the inserted text, so a replacement that itself contains `from` is
    // never rescanned and cannot loop.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

} // namespace

std::optional<DateTime> tryParseDateTime(const std::string& text, std::string_view format)
{
    std::tm fields{};
    std::istringstream stream(text);
    stream.imbue(std::locale::classic());
    // std::get_time reads the pattern as a C string, so the format is cut at its first NUL here.
    const std::string pattern(format.substr(0, format.find('\0')));
    stream >> std::get_time(&fields, pattern.c_str());
    if (stream.fail())
        return std::nullopt;
    // tm_year counts from 1900 and tm_mon from 0, so both are shifted back; tm_mday is already
    // 1-based.
    return DateTime(fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday, fields.tm_hour, fields.tm_min,
                    fields.tm_sec);
}

std::regex dateTimeFormatToRegex(std::string_view format)
{
    std::string pattern(format);
    replaceAll(pattern, "%Y", "\\d{4}");
    for (const char* specifier : {"%m", "%d", "%H", "%M", "%S"})
        replaceAll(pattern, specifier, "\\d{1,2}");
    return std::regex(pattern, std::regex::ECMAScript);
}

} // namespace Vorn::DateTimeUtils
