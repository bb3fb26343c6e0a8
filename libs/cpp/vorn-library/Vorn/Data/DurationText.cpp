#include <Vorn/Data/DurationText.h>

#include <Vorn/Strings.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

namespace Vorn::Data {

namespace {

struct Unit {
    std::string_view name;
    int64_t milliseconds;
};

// Largest first, so formatting picks the largest unit that fits.
constexpr Unit kUnits[] = {{"h", 3600000}, {"min", 60000}, {"s", 1000}, {"ms", 1}};

} // namespace

std::optional<std::chrono::milliseconds> parseDurationText(std::string_view text)
{
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9')
        ++digits;
    if (digits == 0)
        return std::nullopt;
    // The unit in any letter case: "5S" is five seconds, not five milliseconds.
    const std::string unit = toLower(text.substr(digits));
    int64_t multiplier = 0;
    if (unit.empty()) {
        multiplier = 1;
    } else {
        for (const Unit& u : kUnits) {
            if (unit == u.name)
                multiplier = u.milliseconds;
        }
    }
    if (multiplier == 0)
        return std::nullopt;
    // The number is a 32-bit signed integer; more throws the conversion's out-of-range error.
    const int number = std::stoi(std::string(text.substr(0, digits)));
    return std::chrono::milliseconds(static_cast<int64_t>(number) * multiplier);
}

std::optional<std::string> formatDurationText(std::chrono::milliseconds duration)
{
    const int64_t count = duration.count();
    // The reader takes digits only: a negative duration has no text it would read back.
    if (count < 0)
        return std::nullopt;
    constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
    if (count <= kMax)
        return std::to_string(count);
    for (const Unit& u : kUnits) {
        if (count > 0 && count % u.milliseconds == 0 && count / u.milliseconds <= kMax)
            return std::to_string(count / u.milliseconds) + std::string(u.name);
    }
    return std::nullopt;
}

} // namespace Vorn::Data
