/*
 * Maps levels to names and to severity ranks, both indexed by the level's number, so comparisons
 * go by rank. Example: Info (0) has rank 3 and Notice (3) has rank 2, so levelGreater(Info,
 * Notice) is true.
 */
#include <Vorn/Log/Level.h>

#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Strings.h>

#include <array>
#include <stdexcept>
#include <string>

namespace Vorn::Log {

namespace {

constexpr std::array<std::string_view, 7> kNames = {"Info", "Warning", "Error", "Notice", "Debug", "Trace", "Critical"};

// Severity rank indexed by the level's number; a constant table needs no first-use lock.
constexpr std::array<int, 7> kRanks = {3, 4, 5, 2, 1, 0, 6};

int rank(Level level)
{
    const auto index = static_cast<int32_t>(level);
    // A value outside the table throws instead of being given a rank.
    if (index < 0 || index >= static_cast<int32_t>(kRanks.size()))
        throw std::out_of_range("Log level out of range");
    return kRanks[static_cast<size_t>(index)];
}

} // namespace

bool levelGreater(Level a, Level b)
{
    return rank(a) > rank(b);
}

Level parseLevel(std::string_view name)
{
    const std::string folded = toLower(name);
    // Both sides are folded to lower case, so WARNING matches Warning, and the matching index is
    // the level's number.
    for (size_t i = 0; i < kNames.size(); ++i) {
        if (folded == toLower(kNames[i]))
            return static_cast<Level>(i);
    }
    throw GenericException(format("Unknown log level: %s", std::string(name).c_str()));
}

std::string_view levelName(Level level)
{
    const auto index = static_cast<int32_t>(level);
    if (index < 0 || index >= static_cast<int32_t>(kNames.size()))
        return "Unknown";
    return kNames[static_cast<size_t>(index)];
}

} // namespace Vorn::Log
