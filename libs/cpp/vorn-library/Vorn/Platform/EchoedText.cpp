#include <Vorn/Platform/EchoedText.h>

namespace Vorn::Platform {

std::string echoedText(std::string_view text)
{
    if (text.size() <= maxEchoedBytes) {
        return std::string(text);
    }
    // Cut before the character the first dropped byte belongs to. A character is at most four bytes,
    // so the cut moves back three bytes at the most: a run of bytes that are no UTF-8 (continuation
    // bytes with no lead) loses those three and is not walked back through further.
    std::size_t cut = maxEchoedBytes;
    while (cut > maxEchoedBytes - 3 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return std::string(text.substr(0, cut)) + "\xE2\x80\xA6(" + std::to_string(text.size()) + " bytes)";
}

} // namespace Vorn::Platform
