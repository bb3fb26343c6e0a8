#pragma once

// Reading decimal integers from stored text the way scanf's "%d" and strtol read them (leading white
// space, an optional sign, digits up to the first other character), but with a defined answer for
// numbers that do not fit an int instead of undefined behaviour.

#include <charconv>
#include <climits>
#include <cstddef>
#include <string_view>

namespace Vorn::detail {

enum class ScanStatus { Ok, NoNumber, OutOfRange };

inline bool isCSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

/// Reads one integer at pos; on Ok, pos moves past it.
inline ScanStatus scanInt(std::string_view text, std::size_t& pos, int& value)
{
    std::size_t at = pos;
    while (at < text.size() && isCSpace(text[at]))
        ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    if (at >= text.size() || text[at] < '0' || text[at] > '9')
        return ScanStatus::NoNumber;
    unsigned long long magnitude = 0;
    const char* const first = text.data() + at;
    const char* const last = text.data() + text.size();
    const auto [end, error] = std::from_chars(first, last, magnitude);
    if (error == std::errc::result_out_of_range)
        return ScanStatus::OutOfRange;
    const unsigned long long limit = negative ? static_cast<unsigned long long>(INT_MAX) + 1 : INT_MAX;
    if (magnitude > limit)
        return ScanStatus::OutOfRange;
    value = negative ? static_cast<int>(-static_cast<long long>(magnitude)) : static_cast<int>(magnitude);
    pos = static_cast<std::size_t>(end - text.data());
    return ScanStatus::Ok;
}

struct ScanResult {
    int count = 0;           // integers read before the first mismatch
    bool outOfRange = false; // reading stopped at a number that does not fit an int
};

/// Matches text against a scanf-like pattern of "%d" conversions, white space (any run of white
/// space, also none) and literal characters; stops at the first mismatch. Text after the pattern is ignored.
inline ScanResult scanInts(std::string_view text, std::string_view pattern, int* values)
{
    ScanResult result;
    std::size_t pos = 0;
    for (std::size_t p = 0; p < pattern.size(); ++p) {
        const char c = pattern[p];
        if (c == '%' && p + 1 < pattern.size() && pattern[p + 1] == 'd') {
            ++p;
            const ScanStatus status = scanInt(text, pos, values[result.count]);
            if (status != ScanStatus::Ok) {
                result.outOfRange = status == ScanStatus::OutOfRange;
                break;
            }
            ++result.count;
        } else if (isCSpace(c)) {
            while (pos < text.size() && isCSpace(text[pos]))
                ++pos;
        } else if (pos < text.size() && text[pos] == c) {
            ++pos;
        } else {
            break;
        }
    }
    return result;
}

} // namespace Vorn::detail
