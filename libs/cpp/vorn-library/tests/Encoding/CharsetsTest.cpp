/*
 * Tests the charset lookups. codePageToWinCodePage maps charset names to code page numbers,
 * ignoring case and giving 0 for names it does not map. getIanaCharsetName names IanaCharset
 * values and gives an empty string for values it does not name. The last test checks the two hex
 * digit tables.
 */
#include <Vorn/Encoding/Charsets.h>

#include <gtest/gtest.h>

using namespace Vorn::Encoding;

TEST(CharsetsTest, MapsCharsetNamesToWindowsCodePagesIgnoringCase)
{
    struct Case {
        const char* name;
        int codePage;
    };
    // The spelling must match apart from case: "utf8" without the hyphen gives 0, as do
    // "iso-8859-1" and the empty name.
    for (const Case& c : {Case{"utf-8", 65001},
                          {"UTF-8", 65001},
                          {"Windows-1250", 1250},
                          {"WINDOWS-1258", 1258},
                          {"utf8", 0},
                          {"iso-8859-1", 0},
                          {"", 0}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(codePageToWinCodePage(c.name), c.codePage);
    }
}

TEST(CharsetsTest, NamesRegistryNumbers)
{
    struct Case {
        int mib;
        const char* name;
    };
    // Several numbers share one name, such as 1016 and 1017, and the cast from int lets the test
    // pass values that may have no enumerator.
    for (const Case& c : {Case{3, "us-ascii"},
                          {106, "utf-8"},
                          {2252, "cp1252"},
                          {1016, "utf-32"},
                          {1017, "utf-32"},
                          {2000, "iso-8859-1"},
                          {2001, "iso-8859-1"},
                          {119, "kz-1048"},
                          {2260, "cp50220"},
                          {46, ""},
                          {54, ""},
                          {107, ""},
                          {108, ""},
                          {2, ""},
                          {2261, ""},
                          {1500, ""}}) {
        SCOPED_TRACE(c.mib);
        EXPECT_EQ(getIanaCharsetName(static_cast<IanaCharset>(c.mib)), c.name);
    }
    EXPECT_EQ(getIanaCharsetName(IanaCharset::Cp1251), "cp1251");
}

TEST(CharsetsTest, HexTables)
{
    // The tables are read with an explicit length of 16, so the test does not rely on a
    // terminating NUL.
    EXPECT_EQ(std::string(int2hexLUT, 16), "0123456789ABCDEF");
    EXPECT_EQ(std::string(int2hexSmallLUT, 16), "0123456789abcdef");
}
