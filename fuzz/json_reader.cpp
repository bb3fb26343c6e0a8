// Feeds arbitrary bytes to the JSON reader and checks that whatever it accepts is written as
// text it reads back to the same document, and that the bytes as a string are measured at the length
// of their encoding (a long string of a reply is measured before it is written).
#include <Vorn/Json.h>
#include <Vorn/Json/Writer.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string first;
    bool accepted = true;
    try {
        first = Vorn::Json::parse(text).toJson();
    } catch (const Vorn::GenericException&) {
        accepted = false;
    }
    if (accepted) {
        // Written text must read back (an exception here ends the run). Integral doubles come back
        // as integers after one trip; from then on the text is stable.
        const std::string second = Vorn::Json::parse(first).toJson();
        const std::string third = Vorn::Json::parse(second).toJson();
        if (second != third)
            std::abort();
    }
    std::string encoded;
    Vorn::Json::appendEncodedString(encoded, text);
    if (encoded.size() != Vorn::Json::encodedStringSize(text))
        std::abort();
    try {
        (void)Vorn::Json::decodeJsonString(std::string(text));
    } catch (const Vorn::GenericException&) {
    }
    return 0;
}
