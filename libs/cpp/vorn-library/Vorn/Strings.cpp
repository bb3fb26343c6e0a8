/*
 * Byte-wise string helpers: splitting, trimming, ASCII case mapping, substring replacement,
 * regular-expression escaping, wildcard matching, integer checks and byte-size formatting. Each
 * function works on its arguments alone. The two anonymous-namespace predicates give trim and
 * isInt their ASCII-only idea of space and digit, and wildcardToRegex builds on escapeRegex.
 */
#include <Vorn/Format.h>
#include <Vorn/Strings.h>

#include <boost/algorithm/string/replace.hpp>
#include <charconv>
#include <cstring>

namespace Vorn {

namespace {

bool isSpace(char c)
{
    // TAB through CR is the range 9 to 13: TAB, LF, VT, FF and CR, plus the blank.
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// A copy in which the 26 letters starting at `from` become those starting at `to`.
std::string mapAsciiLetters(std::string_view text, char from, char to)
{
    std::string result(text);
    for (char& c : result) {
        // With from 'A' and to 'a', 'Q' becomes 'Q' - 'A' + 'a' = 'q'. Bytes of 0x80 and above
        // fall outside either letter range, whether char is signed or not.
        if (c >= from && c <= from + 25) {
            c = static_cast<char>(c - from + to);
        }
    }
    return result;
}

} // namespace

std::vector<std::string> explode(std::string_view text, std::string_view delimiters, int64_t limit, bool skipEmpty)
{
    std::vector<std::string> parts;
    // Example: explode("a,b,c", ",", 2) sets remaining to 1. It takes "a" at the first comma and
    // stops scanning, so "b,c" becomes the last part.
    int64_t remaining = limit > 1 ? limit - 1 : 0; // a limit of 1 or less: the whole text is one part
    size_t start = 0;
    for (size_t i = 0; i < text.size() && remaining > 0; ++i) {
        if (delimiters.find(text[i]) == std::string_view::npos) {
            continue;
        }
        // With skipEmpty, a delimiter at the start or right after another yields no part and does
        // not use up the limit, so ",,a" gives just "a".
        if (!(skipEmpty && i == start)) {
            parts.emplace_back(text.substr(start, i - start));
            --remaining;
        }
        start = i + 1;
    }
    // The tail is added unless skipEmpty is set and it is empty. An empty text therefore gives
    // {""} normally and no parts with skipEmpty.
    if (!(skipEmpty && start == text.size())) {
        parts.emplace_back(text.substr(start));
    }
    return parts;
}

std::vector<std::string> explodeByString(std::string_view text, std::string_view delimiter)
{
    std::vector<std::string> parts;
    if (delimiter.empty()) {
        parts.emplace_back(text);
        return parts;
    }
    size_t start = 0;
    // Matches do not overlap, and a trailing delimiter leaves an empty last part: "a::b::" split
    // by "::" gives "a", "b" and "".
    for (size_t found = text.find(delimiter); found != std::string_view::npos; found = text.find(delimiter, start)) {
        parts.emplace_back(text.substr(start, found - start));
        start = found + delimiter.size();
    }
    parts.emplace_back(text.substr(start));
    return parts;
}

std::string_view trimBlanks(std::string_view text)
{
    // Unlike trim, this keeps VT and FF. The result views the caller's buffer and must not outlive
    // it.
    const auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

std::string trim(std::string_view text)
{
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && isSpace(text[begin])) {
        ++begin;
    }
    while (end > begin && isSpace(text[end - 1])) {
        --end;
    }
    return std::string(text.substr(begin, end - begin));
}

std::string toLower(std::string_view text)
{
    return mapAsciiLetters(text, 'A', 'a');
}

std::string toUpper(std::string_view text)
{
    return mapAsciiLetters(text, 'a', 'A');
}

std::string replace(std::string_view text, std::string_view from, std::string_view to)
{
    if (from.empty()) {
        return std::string(text);
    }
    std::string result;
    result.reserve(text.size());
    size_t start = 0;
    // The scan resumes after each replaced match, so "aaa" with "aa" replaced by "b" gives "ba".
    // The empty-pattern guard above keeps find from matching at every position without end.
    for (size_t found = text.find(from); found != std::string_view::npos; found = text.find(from, start)) {
        result.append(text.substr(start, found - start));
        result.append(to);
        start = found + from.size();
    }
    result.append(text.substr(start));
    return result;
}

std::string ireplace(const std::string& text, const std::string& from, const std::string& to)
{
    // Here too an empty pattern returns the text unchanged before it reaches Boost.
    if (from.empty()) {
        return text;
    }
    return boost::algorithm::ireplace_all_copy(text, from, to);
}

std::string escapeRegex(const std::string& text)
{
    // The backslash goes first, so that the backslashes added for the others are not doubled.
    static constexpr const char* kSpecial[] = {"\\", "^", ".", "$", "|", "(", ")", "{",
                                               "}",  "[", "]", "*", "+", "?", "/"};
    std::string result = text;
    for (const char* special : kSpecial) {
        boost::algorithm::replace_all(result, special, std::string("\\") + special);
    }
    return result;
}

std::string wildcardToRegex(const std::string& mask)
{
    std::string result = escapeRegex(mask);
    // escapeRegex turned ? and * into \? and \*. These become . and .*, so "*.so" ends up as
    // ".*\.so".
    boost::algorithm::replace_all(result, "\\?", ".");
    boost::algorithm::replace_all(result, "\\*", ".*");
    return result;
}

bool wildcardMatch(const char* text, const char* pattern)
{
    // Greedy scan that, on a mismatch, lets the most recent "*" absorb one more character. Earlier
    // stars never need revisiting, so the work is at most text length times pattern length, without
    // recursion.
    const char* starPattern = nullptr;
    const char* starText = nullptr;
    // Example: text "xbd" with pattern "*d". The star is skipped and recorded. 'x' and 'b' each
    // fail against 'd' and move starText on by one. Then 'd' matches and both strings reach their
    // ends.
    while (*text != '\0') {
        if (*pattern == '*') {
            while (*pattern == '*') {
                ++pattern;
            }
            if (*pattern == '\0') {
                return true;
            }
            starPattern = pattern;
            starText = text;
        } else if (*pattern == '?' || *pattern == *text) {
            ++pattern;
            ++text;
        } else if (starPattern != nullptr) {
            pattern = starPattern;
            text = ++starText;
        } else {
            return false;
        }
    }
    // Trailing stars match an empty rest, so "ab" matches "ab**".
    while (*pattern == '*') {
        ++pattern;
    }
    return *pattern == '\0';
}

bool isInt(std::string_view text, bool unsignedOnly)
{
    if (text.empty()) {
        return false;
    }
    // Examples: "-5" fails with unsignedOnly while "+5" passes; a lone sign fails below.
    if (text.front() == '-' && unsignedOnly) {
        return false;
    }
    if (text.front() == '+' || text.front() == '-') {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return false;
    }
    for (char c : text) {
        if (!isDigit(c)) {
            return false;
        }
    }
    return true;
}

bool tryParseInt(std::string_view text, int& value)
{
    if (!isInt(text, false)) {
        return false;
    }
    if (text.front() == '+') {
        text.remove_prefix(1); // from_chars takes a minus sign but not a plus sign
    }
    int parsed = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    // A value such as "99999999999" passes isInt, but from_chars reports result_out_of_range, so
    // `value` is left untouched.
    if (error != std::errc() || end != text.data() + text.size()) {
        return false;
    }
    value = parsed;
    return true;
}

std::string formatBytes(int64_t bytes)
{
    constexpr int64_t kKiB = 1024;
    constexpr int64_t kMiB = kKiB * 1024;
    constexpr int64_t kGiB = kMiB * 1024;
    // Units step by 1024: 1536 gives 1536 / 1024 = 1.5, printed as "1.5 KB". Negative counts stay
    // in bytes, for example "-5 B".
    if (bytes < kKiB) {
        return format("%" PRId64 " B", bytes);
    }
    if (bytes < kMiB) {
        return format("%.1f KB", static_cast<double>(bytes) / kKiB);
    }
    if (bytes < kGiB) {
        return format("%.1f MB", static_cast<double>(bytes) / kMiB);
    }
    return format("%.1f GB", static_cast<double>(bytes) / kGiB);
}

} // namespace Vorn
