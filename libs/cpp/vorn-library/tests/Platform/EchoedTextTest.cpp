/*
 * Tests echoedText(), which keeps a text of up to maxEchoedBytes (256) as it is. A longer text is
 * cut at a character start at or before that bound, followed by the ellipsis and the full length
 * in bytes.
 */
#include <Vorn/Platform/EchoedText.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using Vorn::Platform::echoedText;
using Vorn::Platform::maxEchoedBytes;

const std::string ellipsis = "\xE2\x80\xA6";

TEST(EchoedTextTest, ATextThatFitsStaysAsItCameALongerOneIsCutInWholeCharactersWithItsLength)
{
    // fits is exactly maxEchoedBytes long, the longest text returned unchanged.
    const std::string fits(maxEchoedBytes, 'a');
    struct Case {
        const char* name;
        std::string text;
        std::string echoed;
    };
    const std::string e = "\xC3\xA9";            // two bytes
    const std::string clef = "\xF0\x9D\x84\x9E"; // four bytes
    // Take the character across the bound: 255 'a' are followed by the two-byte character, and a
    // cut at byte 256 would split it. The cut therefore backs up to 255 bytes, and 255 + 2 + 2 =
    // 259 bytes are reported.
    for (const Case& c : {
             Case{"empty", "", ""},
             Case{"fits", fits, fits},
             Case{"a byte more", fits + "b", fits + ellipsis + "(257 bytes)"},
             Case{"a character across the bound", std::string(255, 'a') + e + "zz",
                  std::string(255, 'a') + ellipsis + "(259 bytes)"},
             Case{"a character ending at the bound", std::string(254, 'a') + e + "z",
                  std::string(254, 'a') + e + ellipsis + "(257 bytes)"},
             Case{"four bytes across the bound", std::string(253, 'a') + clef + "z",
                  std::string(253, 'a') + ellipsis + "(258 bytes)"},
             // Bytes that are no UTF-8 lose at most the three bytes a character could reach back.
             Case{"no UTF-8", std::string(300, '\x80'), std::string(253, '\x80') + ellipsis + "(300 bytes)"},
             Case{"15 MiB", std::string(15 << 20, 'x'),
                  std::string(maxEchoedBytes, 'x') + ellipsis + "(15728640 bytes)"},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(echoedText(c.text), c.echoed);
    }
}

} // namespace
