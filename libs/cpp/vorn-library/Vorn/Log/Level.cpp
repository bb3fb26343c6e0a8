#include <Vorn/Log/Level.h>

#include <Vorn/Exception.h>
#include <Vorn/Format.h>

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
    if (index < 0 || index >= static_cast<int32_t>(kRanks.size()))
        throw std::out_of_range("Log level out of range");
    return kRanks[static_cast<size_t>(index)];
}

bool equalsFolded(std::string_view text, std::string_view name)
{
    if (text.size() != name.size())
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        char n = name[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (n >= 'A' && n <= 'Z')
            n = static_cast<char>(n - 'A' + 'a');
        if (c != n)
            return false;
    }
    return true;
}

} // namespace

bool levelGreater(Level a, Level b)
{
    return rank(a) > rank(b);
}

Level parseLevel(std::string_view name)
{
    for (size_t i = 0; i < kNames.size(); ++i) {
        if (equalsFolded(name, kNames[i]))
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
