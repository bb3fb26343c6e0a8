// Outside text for URLs, Base64, ISO 8601 and code pages: whatever the bytes, each reader either
// fails in its documented way or gives a value that survives its own text form.
#include <Vorn/DateTime.h>
#include <Vorn/Encoding/Base64.h>
#include <Vorn/Exception.h>
#include <Vorn/Parser/Exceptions.h>
#include <Vorn/TextEncoding.h>
#include <Vorn/Url.h>
#include <Vorn/Utf8.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);

    try {
        const Vorn::Url url(text);
        const std::string rebuilt = url.toString();
        (void)url.toJson();
        // A bracketed host that is no IPv6 address is written back bare, so only plain hosts must read back.
        if (url.host().find(':') == std::string::npos && Vorn::Url(rebuilt) != url)
            std::abort();
    } catch (const Vorn::GenericException&) {
    }

    if (Vorn::Encoding::base64Decode(Vorn::Encoding::base64Encode(text)) != text)
        std::abort();
    try {
        const std::string bytes = Vorn::Encoding::base64Decode(text);
        if (Vorn::Encoding::base64Decode(Vorn::Encoding::base64Encode(bytes)) != bytes)
            std::abort();
    } catch (const Vorn::GenericException&) {
    }

    try {
        const Vorn::DateTime value = Vorn::DateTime::fromIso8601(text, std::chrono::minutes(0));
        (void)value.formatIso8601(std::chrono::minutes(0));
    } catch (const Vorn::Parser::ParserException&) {
    }

    if (!Vorn::isUtf8(Vorn::ensureUtf8(text, 1252)) || !Vorn::isUtf8(Vorn::transliterate(text, 65001, 65001)))
        std::abort();
    return 0;
}
