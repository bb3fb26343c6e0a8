#include <Vorn/Db/detail/NumberText.h>

#include <charconv>
#include <cmath>
#include <string>

namespace Vorn::Db::detail {

namespace {

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

/// A decimal number as sign, significant digits (no leading or trailing zeros) and the power of
/// ten of the first of them: 0.d1d2... x 10^exponent. Zero has no digits.
struct Decimal {
    bool negative = false;
    std::string digits;
    long exponent = 0;

    bool operator==(const Decimal&) const = default;
};

/// "-?digits[.digits][(e|E)[+-]digits]", or "-?.digits"; false for anything else.
bool decimalOf(std::string_view text, Decimal& out)
{
    size_t at = 0;
    out.negative = at < text.size() && text[at] == '-';
    if (out.negative)
        ++at;
    std::string digits;
    long beforePoint = 0;
    for (; at < text.size() && isDigit(text[at]); ++at, ++beforePoint)
        digits += text[at];
    if (at < text.size() && text[at] == '.')
        for (++at; at < text.size() && isDigit(text[at]); ++at)
            digits += text[at];
    if (digits.empty())
        return false;
    long exponent = 0;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        // from_chars takes a minus sign but not a plus sign.
        if (at < text.size() && text[at] == '+' && at + 1 < text.size() && text[at + 1] != '-')
            ++at;
        const auto [end, error] = std::from_chars(text.data() + at, text.data() + text.size(), exponent);
        if (error != std::errc() || end == text.data() + at)
            return false;
        at = static_cast<size_t>(end - text.data());
    }
    if (at != text.size())
        return false;
    const size_t lead = digits.find_first_not_of('0');
    if (lead == std::string::npos) {
        out.digits.clear();
        out.exponent = 0;
        return true;
    }
    out.exponent = beforePoint - static_cast<long>(lead) + exponent;
    out.digits = digits.substr(lead, digits.find_last_not_of('0') - lead + 1);
    return true;
}

/// The double of the whole text (decimal, infinity or NaN), also when it lies out of the range.
std::optional<double> parsed(std::string_view text, bool& outOfRange)
{
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    outOfRange = error == std::errc::result_out_of_range;
    if ((error != std::errc() && !outOfRange) || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

} // namespace

std::optional<int64_t> integerOfText(std::string_view text)
{
    if (text.empty() || (text[0] != '-' && !isDigit(text[0])))
        return std::nullopt;
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::optional<double> exactDoubleOfText(std::string_view text)
{
    bool outOfRange = false;
    const std::optional<double> value = parsed(text, outOfRange);
    if (!value || outOfRange)
        return std::nullopt;
    if (!std::isfinite(*value))
        return value;
    char shortest[32];
    const auto written = std::to_chars(shortest, shortest + sizeof shortest, *value);
    Decimal given, readBack;
    if (!decimalOf(text, given) || !decimalOf(std::string_view(shortest, written.ptr - shortest), readBack))
        return std::nullopt;
    return given == readBack ? value : std::nullopt;
}

bool isNumberText(std::string_view text)
{
    Decimal decimal;
    bool outOfRange = false;
    return decimalOf(text, decimal) || parsed(text, outOfRange).has_value();
}

std::optional<std::string> numberOfMoneyText(std::string_view text)
{
    std::string number;
    size_t at = 0;
    if (at < text.size() && text[at] == '-')
        number += text[at++];
    const size_t symbol = at;
    if (at < text.size() && text[at] == '$')
        ++at;
    else
        while (at < text.size() && static_cast<unsigned char>(text[at]) >= 0x80)
            ++at;
    if (at == symbol)
        return std::nullopt;
    // Digits; where grouped, a first group of one to three and every later one of three.
    size_t group = 0;
    bool grouped = false;
    for (; at < text.size() && text[at] != '.'; ++at) {
        if (isDigit(text[at])) {
            number += text[at];
            ++group;
        } else if (text[at] == ',' && group > 0 && (grouped ? group == 3 : group <= 3)) {
            grouped = true;
            group = 0;
        } else {
            return std::nullopt;
        }
    }
    if (group == 0 || (grouped && group != 3))
        return std::nullopt;
    if (at < text.size()) {
        number += text[at++];
        if (at == text.size())
            return std::nullopt;
        for (; at < text.size(); ++at) {
            if (!isDigit(text[at]))
                return std::nullopt;
            number += text[at];
        }
    }
    return number;
}

bool doubleHolds(int64_t integer)
{
    // 2^63 is the first double past the range; below it a double converts back exactly.
    const double value = static_cast<double>(integer);
    return value < 9223372036854775808.0 && static_cast<int64_t>(value) == integer;
}

} // namespace Vorn::Db::detail
