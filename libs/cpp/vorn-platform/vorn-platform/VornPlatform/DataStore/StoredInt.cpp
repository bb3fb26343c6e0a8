#include <VornPlatform/DataStore/StoredInt.h>

#include <cctype>
#include <cstdint>
#include <stdexcept>

namespace VornPlatform::DataStore {

/// std::stoi's reading (leading white space, an optional sign, decimal digits, the rest ignored)
/// with the texts the service hands on to callers.
int32_t parseStoredInt(const std::string& text)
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
    int64_t magnitude = 0;
    bool tooLarge = false;
    for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
        if (!tooLarge) {
            magnitude = magnitude * 10 + (text[at] - '0');
            tooLarge = magnitude > int64_t(INT32_MAX) + 1;
        }
    }
    if (at == digitsStart)
        throw std::invalid_argument("invalid stoi argument");
    const int64_t value = negative ? -magnitude : magnitude;
    if (tooLarge || value > INT32_MAX || value < INT32_MIN)
        throw std::out_of_range("stoi argument out of range");
    return static_cast<int32_t>(value);
}

} // namespace VornPlatform::DataStore
