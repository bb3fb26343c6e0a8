// Properties of the text helpers on arbitrary bytes: cutting UTF-8, the UTF-16 round trip, the
// wildcard matcher against its regular-expression form, and integer parsing against strtol.
#include <Vorn/RegEx.h>
#include <Vorn/Strings.h>
#include <Vorn/Utf8.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    const size_t max = data[0] % 16;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

    const bool valid = Vorn::isUtf8(text);
    const std::string cut = Vorn::limitUtf8(text, max);
    if (cut.size() > max || text.compare(0, cut.size(), cut) != 0) {
        __builtin_trap();
    }
    if (text.size() <= max && cut != text) {
        __builtin_trap();
    }
    if (valid) {
        if (!Vorn::isUtf8(cut) || Vorn::narrow(Vorn::widen(text)) != text) {
            __builtin_trap();
        }
    }

    // Split the rest at the first '|' into a wildcard pattern and a text. The regular expression's
    // "." stops at line ends (and, in this matcher, at a form feed), where "?" and "*" do not.
    const size_t bar = text.find('|');
    if (bar != std::string::npos && text.find_first_of(std::string("\0\n\r\f", 4)) == std::string::npos && bar <= 12) {
        const std::string pattern = text.substr(0, bar);
        const std::string subject = text.substr(bar + 1);
        try {
            const bool expected = Vorn::regExMatch(Vorn::wildcardToRegex(pattern), subject);
            if (Vorn::wildcardMatch(subject.c_str(), pattern.c_str()) != expected) {
                __builtin_trap();
            }
        } catch (const std::regex_error&) {
            // the reference gave up on a pathological case; nothing to compare
        }
    }

    int value = 12345;
    if (Vorn::tryParseInt(text, value)) {
        errno = 0;
        const long reference = std::strtol(text.c_str(), nullptr, 10);
        if (errno != 0 || reference != value || reference < INT_MIN || reference > INT_MAX) {
            __builtin_trap();
        }
    } else if (value != 12345) {
        __builtin_trap();
    }
    return 0;
}
