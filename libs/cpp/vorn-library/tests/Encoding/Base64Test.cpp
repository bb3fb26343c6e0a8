/*
 * Tests base64Encode and base64Decode. It checks the standard vectors in both directions and a
 * round trip of all 256 byte values against the system base64 tool. It also checks that missing
 * padding and whitespace are accepted. Damaged text must be rejected with an exception whose
 * message gives the position of the first bad character.
 */
#include <Vorn/Encoding/Base64.h>
#include <Vorn/Exception.h>

#include "support/TestSupport.h"

#include <gtest/gtest.h>

using Vorn::Encoding::base64Decode;
using Vorn::Encoding::base64Encode;

TEST(Base64Test, EncodesAndDecodesTheStandardVectors)
{
    // RFC 4648, section 10.
    struct Case {
        const char* bytes;
        const char* text;
    };
    for (const Case& c : {Case{"", ""},
                          {"f", "Zg=="},
                          {"fo", "Zm8="},
                          {"foo", "Zm9v"},
                          {"foob", "Zm9vYg=="},
                          {"fooba", "Zm9vYmE="},
                          {"foobar", "Zm9vYmFy"}}) {
        // Names the input in any failure inside this loop iteration.
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(base64Encode(c.bytes), c.text);
        EXPECT_EQ(base64Decode(c.text), c.bytes);
    }
}

TEST(Base64Test, RoundTripsEveryByteAndAgreesWithTheBase64Tool)
{
    std::string bytes;
    for (int i = 0; i < 256; ++i)
        bytes += static_cast<char>(i);
    // The explicit length of 3 is needed because the literal begins with a NUL and would otherwise
    // give an empty string; the data is then 259 bytes.
    bytes += std::string("\0\xff\0", 3);
    for (size_t length : {size_t(0), size_t(1), size_t(2), size_t(3), size_t(100), bytes.size()}) {
        SCOPED_TRACE(length);
        const std::string part = bytes.substr(0, length);
        const std::string text = base64Encode(part);
        // Padded output has four characters for each started group of three bytes: the full 259
        // bytes give 4 * ((259 + 2) / 3) = 4 * 87 = 348.
        EXPECT_EQ(text.size(), 4 * ((length + 2) / 3));
        EXPECT_EQ(base64Decode(text), part);
        // -w 0 turns off the tool's line wrapping, so its output can equal the encoder's single
        // unbroken line.
        const auto tool = Vorn::Test::runChild({"/usr/bin/base64", "-w", "0"}, {}, part);
        EXPECT_EQ(tool.out, text);
    }
}

TEST(Base64Test, AcceptsMissingPaddingAndLineBreaks)
{
    struct Case {
        const char* text;
        const char* bytes;
    };
    // The decoder skips CR, LF and spaces anywhere in the text and takes zero, one or two '=' at
    // the end.
    for (const Case& c : {Case{"Zm9vYg", "foob"},
                          {"Zm9vYmE", "fooba"},
                          {"Zm9vYg=", "foob"},
                          {"Zm9v\r\nYmFy\n", "foobar"},
                          {" Zm 9v YmE= ", "fooba"},
                          {"Zm9vYg==\r\n", "foob"}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(base64Decode(c.text), c.bytes);
    }
}

TEST(Base64Test, RejectsDamagedTextInsteadOfReturningAPart)
{
    struct Case {
        const char* text;
        const char* position;
    };
    // Positions are zero-based indexes of the rejected character: '-' in "Zm9v-YmFy" is at 4, data
    // after padding in "Zg==Zg==" at 4, a leading '=' at 0, and a text that stops mid-group, as
    // "Z" does, fails at its length.
    for (const Case& c : {Case{"Zm9v-YmFy", "4"},
                          {"Zm9v_YmFy", "4"},
                          {"Zm9vYmFy!", "8"},
                          {"Z", "1"},
                          {"Zm9vY", "5"},
                          {"Zg==Zg==", "4"},
                          {"=Zm9v", "0"},
                          {"Zm9v=", "4"},
                          {"Zg===", "4"},
                          {"Zm9v\x80", "4"}}) {
        SCOPED_TRACE(c.text);
        try {
            base64Decode(c.text);
            // ADD_FAILURE records the failure without leaving the test, so the remaining cases
            // still run.
            ADD_FAILURE() << "no exception";
        } catch (const Vorn::GenericException& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Invalid Base64 text | position=") + c.position);
        }
    }
}
