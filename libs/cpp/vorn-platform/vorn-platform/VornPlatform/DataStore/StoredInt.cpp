#include <VornPlatform/DataStore/StoredInt.h>

#include <cctype>
#include <cstdint>
#include <stdexcept>

namespace VornPlatform::DataStore {

namespace {

/// std::stoi's reading (leading white space, an optional sign, decimal digits, the rest ignored)
/// within [lowest, highest], with the texts the service hands on to callers.
int64_t parseStoredInteger(const std::string& text, int64_t lowest, int64_t highest)
{
    size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])))
        ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    const size_t digitsStart = at;
    // The magnitude as an unsigned number: the lowest value's is one more than the highest's.
    const uint64_t limit = negative ? uint64_t(-(lowest + 1)) + 1 : uint64_t(highest);
    uint64_t magnitude = 0;
    bool tooLarge = false;
    for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
        const unsigned digit = static_cast<unsigned>(text[at] - '0');
        tooLarge = tooLarge || magnitude > (limit - digit) / 10;
        if (!tooLarge)
            magnitude = magnitude * 10 + digit;
    }
    if (at == digitsStart)
        throw std::invalid_argument("invalid stoi argument");
    if (tooLarge)
        throw std::out_of_range("stoi argument out of range");
    return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

} // namespace

int32_t parseStoredInt(const std::string& text)
{
    return static_cast<int32_t>(parseStoredInteger(text, INT32_MIN, INT32_MAX));
}

int64_t parseStoredInt64(const std::string& text)
{
    return parseStoredInteger(text, INT64_MIN, INT64_MAX);
}

} // namespace VornPlatform::DataStore
