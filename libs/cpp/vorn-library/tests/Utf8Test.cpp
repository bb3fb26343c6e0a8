#include <Vorn/Utf8.h>

#include <gtest/gtest.h>
#include <random>
#include <support/TestSupport.h>
#include <utf8cpp/utf8.h>

using namespace Vorn;

TEST(Utf8Test, ConvertsBetweenUtf8AndUtf16BothWays)
{
    struct Case {
        const char* utf8;
        std::u16string utf16;
    };
    for (const Case& c : {Case{"plain", u"plain"},
                          {"\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9"},
                          {"\xE2\x82\xAC 5", u"\u20AC 5"},
                          {"\xF0\x9F\x98\x80", u"\xD83D\xDE00"}}) { // above U+FFFF: a surrogate pair
        SCOPED_TRACE(c.utf8);
        EXPECT_EQ(widen(c.utf8), c.utf16);
        EXPECT_EQ(narrow(c.utf16), c.utf8);
    }
    // Length 0 never looks at the pointer.
    EXPECT_EQ(widen(nullptr, 0), u"");
    EXPECT_EQ(narrow(nullptr, 0), "");
    // An embedded zero is text like any other.
    EXPECT_EQ(widen(std::string_view("a\0b", 3)), std::u16string(u"a\0b", 3));
}

TEST(Utf8Test, MalformedInputThrowsTheLibrarysExceptions)
{
    EXPECT_THROW(widen("ab\xC3"), utf8::not_enough_room); // ends after a lead byte
    EXPECT_THROW(widen("\xC3"
                       "a"),
                 utf8::invalid_utf8);                                  // lead byte, then ASCII
    EXPECT_THROW(widen("\xC0\xAF"), utf8::invalid_utf8);               // overlong "/"
    EXPECT_THROW(widen("\xED\xA0\x80"), utf8::invalid_code_point);     // U+D800
    EXPECT_THROW(widen("\xF4\x90\x80\x80"), utf8::invalid_code_point); // above U+10FFFF
    EXPECT_THROW(narrow(u"a\xD800"
                        "b"),
                 utf8::invalid_utf16);                    // lead surrogate without its pair
    EXPECT_THROW(narrow(u"\xDC00"), utf8::invalid_utf16); // trail surrogate alone
    // All of them are caught through the library's common base as well.
    EXPECT_THROW(widen("\xFF"), utf8::exception);
}

TEST(Utf8Test, BuildsPathsFromUtf8Text)
{
    const std::string name = "/tmp/d\xC3\xA9j\xC3\xA0/plugin_a.so";
    EXPECT_EQ(Vorn::utf8(name).string(), name);
    EXPECT_EQ(Vorn::utf8(std::string_view(name)).filename().string(), "plugin_a.so");
}

TEST(Utf8Test, RecognisesWellFormedUtf8)
{
    struct Case {
        std::string text;
        bool valid;
    };
    for (const Case& c : {Case{"", true},
                          {"ascii", true},
                          {"\xC3\xA9", true},
                          {"\xF0\x9F\x98\x80", true},
                          {"\xE9", false},             // Latin-1 é
                          {"\xC3", false},             // cut short
                          {"\x80", false},             // stray continuation
                          {"\xC0\x80", false},         // overlong NUL
                          {"\xED\xBF\xBF", false},     // surrogate
                          {"\xF4\x90\x80\x80", false}, // above U+10FFFF
                          {"ok\xFE", false}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(isUtf8(c.text), c.valid);
    }
}

// Compares the validator with Python's strict UTF-8 decoder on random byte strings that are
// rich in lead, continuation and boundary bytes.
TEST(Utf8Test, ValidationAgreesWithPythonsDecoder)
{
    static const unsigned char kBytes[] = {'a',  0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2,
                                           0xDF, 0xE0, 0xE1, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5, 0xFF};
    std::mt19937 rng(20261212);
    std::vector<std::string> samples;
    std::string input;
    for (int i = 0; i < 2000; ++i) {
        std::string sample;
        // Every other sample is longer and mostly ASCII, so that words of plain bytes come before,
        // between and after the others.
        const bool long_ = i % 2 == 0;
        const size_t length = rng() % (long_ ? 24 : 6);
        for (size_t j = 0; j < length; ++j) {
            sample.push_back(long_ && rng() % 4 != 0 ? 'a' : static_cast<char>(kBytes[rng() % sizeof kBytes]));
        }
        samples.push_back(sample);
        for (unsigned char b : sample) {
            static const char kHex[] = "0123456789abcdef";
            input += kHex[b >> 4];
            input += kHex[b & 15];
        }
        input += '\n';
    }
    const char* script = "import sys\n"
                         "for line in sys.stdin.read().split('\\n')[:-1]:\n"
                         "    try:\n"
                         "        bytes.fromhex(line).decode('utf-8'); print(1)\n"
                         "    except UnicodeDecodeError:\n"
                         "        print(0)\n";
    const auto result = Vorn::Test::runChild({"/usr/bin/python3", "-c", script}, {}, input);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    ASSERT_EQ(result.out.size(), samples.size() * 2);
    int valid = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
        const bool expected = result.out[i * 2] == '1';
        valid += expected;
        EXPECT_EQ(isUtf8(samples[i]), expected) << "sample " << i;
    }
    EXPECT_GT(valid, 100); // the mix exercises both outcomes
}

TEST(Utf8Test, LimitCutsOnlyBetweenCharacters)
{
    const std::string aE = "a\xC3\xA9"; // a, é
    const std::string eA = "\xC3\xA9"
                           "a"; // é, a
    const std::string euro = "x\xE2\x82\xAC"
                             "y"; // x, €, y
    struct Case {
        std::string text;
        size_t max;
        std::string expected;
    };
    for (const Case& c : {Case{"abc", 5, "abc"},
                          {"abc", 3, "abc"},
                          {"abc", 2, "ab"},
                          {"abc", 0, ""},
                          {"", 0, ""},
                          {aE, 3, aE},         // fits exactly: unchanged
                          {aE, 2, "a"},        // would split é
                          {eA, 2, "\xC3\xA9"}, // é ends exactly at the limit: kept
                          {eA, 1, ""},
                          {euro, 4, "x\xE2\x82\xAC"},
                          {euro, 3, "x"},
                          {euro, 2, "x"},
                          {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 7, "\xF0\x9F\x98\x80"}}) {
        SCOPED_TRACE(c.text + " / " + std::to_string(c.max));
        const std::string cut = limitUtf8(c.text, c.max);
        EXPECT_EQ(cut, c.expected);
        EXPECT_LE(cut.size(), c.max);
        EXPECT_TRUE(isUtf8(cut));
    }
}
