/*
 * Tests the text conversion functions. transliterate is compared with the iconv tool in both
 * directions, and it must replace what cannot be converted and reject unknown code pages.
 * ensureUtf8 must leave valid UTF-8 as it is and convert the rest. The tests also check the
 * charset used for code page 0, normalisation to form C, and right-to-left reordering compared
 * with the fribidi tool. Each tool runs through runChild, with the input on its stdin and its
 * stdout compared.
 */
#include <Vorn/Encoding/CodePageMap.h>
#include <Vorn/Exception.h>
#include <Vorn/TextEncoding.h>

#include "support/TestSupport.h"

#include <boost/locale/encoding_errors.hpp>
#include <gtest/gtest.h>

using Vorn::ensureUtf8;
using Vorn::transliterate;
using Vorn::Encoding::CodePageMap;

namespace {

// Builds the bytes first to last inclusive, so 0x20 to 0xFF gives 224 bytes.
std::string bytesFrom(int first, int last)
{
    std::string bytes;
    for (int b = first; b <= last; ++b)
        bytes += static_cast<char>(b);
    return bytes;
}

// Removes every three-byte replacement sequence, searching again from the start after each erase.
std::string withoutReplacementCharacters(std::string text)
{
    for (size_t at; (at = text.find("\xEF\xBF\xBD")) != std::string::npos;)
        text.erase(at, 3);
    return text;
}

} // namespace

TEST(TextEncodingTest, ConvertsCodePagesAsTheIconvToolDoes)
{
    // The tool is told the charset by its own name; -c leaves out bytes the code page does not
    // define, where the conversion writes U+FFFD.
    struct Case {
        int codePage;
        const char* toolCharset;
        std::string text;
    };
    // The three single-byte code pages are fed every byte from space upward, so each character
    // they define is compared with the tool.
    const Case cases[] = {
        {1252, "CP1252", bytesFrom(0x20, 0xFF)},
        {1250, "CP1250", bytesFrom(0x20, 0xFF)},
        {866, "IBM866", bytesFrom(0x20, 0xFF)},
        {932, "CP932", "\x82\xA0\x82\xA2 \x93\xFA\x96\x7B\x8C\xEA \xB1\xB2 abc"},
        {65001, "UTF-8", "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.codePage);
        const auto tool =
            Vorn::Test::runChild({"/usr/bin/iconv", "-c", "-f", c.toolCharset, "-t", "UTF-8"}, {}, c.text);
        // An empty output means the tool failed or is absent; its stderr is shown and the test
        // stops.
        ASSERT_FALSE(tool.out.empty()) << tool.err;
        const std::string converted = transliterate(c.text, c.codePage, 65001);
        EXPECT_EQ(withoutReplacementCharacters(converted), tool.out);
        // The way back runs without -c, on the tool's own UTF-8, so every character it contains
        // came from the code page.
        const auto back = Vorn::Test::runChild({"/usr/bin/iconv", "-f", "UTF-8", "-t", c.toolCharset}, {}, tool.out);
        EXPECT_EQ(transliterate(tool.out, 65001, c.codePage), back.out);
    }
}

TEST(TextEncodingTest, ReplacesWhatCannotBeConverted)
{
    // 0x81 is undefined in 1252; a lone lead byte is invalid UTF-8; the euro sign is missing in 866.
    EXPECT_EQ(transliterate("a\x81z", 1252, 65001), "a\xEF\xBF\xBDz");
    EXPECT_EQ(transliterate("a\xC3z", 65001, 65001), "a\xEF\xBF\xBDz");
    EXPECT_EQ(transliterate("\xE2\x82\xAC\xC3\xA9", 65001, 866), "??");
    EXPECT_EQ(transliterate("\xE2\x82\xAC\xC3\xA9", 65001, 1252), "\x80\xE9");
    EXPECT_EQ(transliterate("\xE2\x82\xAC", 65001, 1200), std::string("\xAC\x20", 2));
    // The expected bytes include a NUL, so the string is built with an explicit length of 4.
    EXPECT_EQ(transliterate("\xF0\x9F\x98\x80", 65001, 1200), std::string("\x3D\xD8\x00\xDE", 4));
    // The target's own "?" stands for a missing character, also in UTF-16.
    EXPECT_EQ(transliterate("\xE2\x82\xAC", 65001, 20127), "?");
}

TEST(TextEncodingTest, RejectsUnknownCodePagesExceptForEmptyText)
{
    // Empty input returns empty text even for an unknown code page, before the code page is
    // checked.
    EXPECT_EQ(transliterate("", 12345, 65001), "");
    try {
        transliterate("abc", 12345, 65001);
        FAIL() << "no exception";
    } catch (const Vorn::GenericException& e) {
        EXPECT_STREQ(e.what(),
                     "Cannot convert string. Source encoding: 12345, output encoding: 65001. (error=87): abc.");
    }
    try {
        // The error message quotes the input only up to its first 100 characters, so 150 'x' show
        // as 100.
        transliterate(std::string(150, 'x'), 1252, 4);
        FAIL() << "no exception";
    } catch (const Vorn::GenericException& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Cannot convert string. Source encoding: 1252, output encoding: 4. (error=87): " +
                      std::string(100, 'x') + ".");
    }
}

TEST(TextEncodingTest, EnsureUtf8KeepsUtf8AndConvertsTheRest)
{
    EXPECT_EQ(ensureUtf8("h\xC3\xA9", 12345), "h\xC3\xA9"); // valid text is not converted at all
    EXPECT_EQ(ensureUtf8("\xE9", 1252), "\xC3\xA9");
    EXPECT_EQ(ensureUtf8("\xE9", Vorn::Encoding::IanaCharset::Cp1252), "\xC3\xA9");
    EXPECT_EQ(ensureUtf8("\xE9", Vorn::Encoding::IanaCharset::Iso88591), "\xC3\xA9");
    // Valid UTF-8 passes unchanged even for a charset value that has no name, while invalid input
    // for that value throws boost.locale's invalid_charset_error.
    EXPECT_EQ(ensureUtf8("h\xC3\xA9", static_cast<Vorn::Encoding::IanaCharset>(46)), "h\xC3\xA9");
    EXPECT_THROW(ensureUtf8("\xE9", static_cast<Vorn::Encoding::IanaCharset>(46)),
                 boost::locale::conv::invalid_charset_error);
    EXPECT_THROW(ensureUtf8("\xE9", Vorn::Encoding::IanaCharset::Unknown8bit),
                 boost::locale::conv::invalid_charset_error);
}

TEST(TextEncodingTest, CodePageZeroIsTheEnvironmentsCharset)
{
    // An unknown locale gives an empty charset name, and codePageOf gives 0 for a name it does not
    // map.
    EXPECT_EQ(CodePageMap::localeCharset("C"), "UTF-8");
    EXPECT_EQ(CodePageMap::localeCharset("C.UTF-8"), "UTF-8");
    EXPECT_EQ(CodePageMap::localeCharset("xx_NOWHERE"), "");
    EXPECT_EQ(CodePageMap::codePageOf("utf-8"), 65001);
    EXPECT_EQ(CodePageMap::codePageOf("ANSI_X3.4-1968"), 0);
    EXPECT_STREQ(CodePageMap::charsetName(0), CodePageMap::systemCharset().c_str());
    // Only checked where the system charset is UTF-8, where the invalid byte 0xFF is replaced
    // rather than converted.
    if (CodePageMap::systemCharset() == "UTF-8") {
        EXPECT_EQ(ensureUtf8("ok \xFF", 0), "ok \xEF\xBF\xBD");
    }
}

TEST(TextEncodingTest, NormalisesToFormC)
{
    // Decomposed input is composed; U+0958 and U+1D15E are exclusions whose form C is longer than
    // the input.
    struct Case {
        const char* text;
        const char* nfc;
    };
    for (const Case& c : {Case{"e\xCC\x81", "\xC3\xA9"},
                          {"A\xCC\x8A", "\xC3\x85"},
                          {"\xE2\x84\xAB", "\xC3\x85"},
                          {"o\xCC\x88\xCC\x84", "\xC8\xAB"},
                          {"\xE1\x84\x80\xE1\x85\xA1", "\xEA\xB0\x80"},
                          {"\xE0\xA5\x98", "\xE0\xA4\x95\xE0\xA4\xBC"},
                          {"\xF0\x9D\x85\x9E", "\xF0\x9D\x85\x97\xF0\x9D\x85\xA5"},
                          {"abc", "abc"},
                          {"", ""}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Vorn::normalizeString(c.text), c.nfc);
    }
    // Invalid UTF-8 makes normalisation throw rather than replace the byte.
    EXPECT_THROW(Vorn::normalizeString("\xFF"), Vorn::GenericException);
}

TEST(TextEncodingTest, ReordersRightToLeftRunsAsTheFribidiTool)
{
    for (const char* text : {"abc \xD7\x90\xD7\x91\xD7\x92 def", "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D 123", "plain", ""}) {
        SCOPED_TRACE(text);
        // --nopad and --nobreak keep the tool from padding or breaking its output lines, so only
        // its final newline needs removing.
        const auto tool = Vorn::Test::runChild({"/usr/bin/fribidi", "--ltr", "--nopad", "--nobreak"}, {}, text);
        std::string expected = tool.out;
        if (!expected.empty() && expected.back() == '\n')
            expected.pop_back();
        EXPECT_EQ(Vorn::reorderStringForDisplay(text), expected);
    }
}
