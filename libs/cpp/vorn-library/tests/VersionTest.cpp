/*
 * Checks Version parsing from text, failure on bad text, ordering, text output, packing into a
 * 32-bit value and emptiness, mostly as tables of cases run in a loop. Parsing through fromString
 * returns an empty optional on bad text, while set and the string constructor throw
 * GenericException.
 */
#include <Vorn/Exception.h>
#include <Vorn/Version.h>

#include <gtest/gtest.h>

using Vorn::Version;

TEST(VersionTest, ParsesTheGrammar)
{
    struct Case {
        const char* text;
        char separator;
        char tagSeparator;
        bool ok;
        int major, minor, revision, build;
        const char* tag;
    };
    // Parts missing from the text read as zero, and parts past the fourth are dropped, as
    // "1.2.3.4.5" shows. When the tag separator equals the part separator, its first occurrence
    // starts the tag, so "1.2.3" with '.' for both gives major 1 and tag "2.3". A trailing tag
    // separator with nothing after it yields an empty tag.
    const Case cases[] = {
        {"1", '.', '-', true, 1, 0, 0, 0, ""},
        {"1.2.3", '.', '-', true, 1, 2, 3, 0, ""},
        {"10.0.19045.1234", '.', '-', true, 10, 0, 19045, 1234, ""},
        {"1.2.3-rc1", '.', '-', true, 1, 2, 3, 0, "rc1"},
        {"1-beta", '.', '-', true, 1, 0, 0, 0, "beta"},
        {"1.2.3.4.5", '.', '-', true, 1, 2, 3, 4, ""},
        {"1.2.3-", '.', '-', true, 1, 2, 3, 0, ""},
        {"1.2.3", '.', '.', true, 1, 0, 0, 0, "2.3"},
        {"2147483647", '.', '-', true, 2147483647, 0, 0, 0, ""},
        {"1..2", '.', '-', false, 0, 0, 0, 0, ""},
        {"1.2.", '.', '-', false, 0, 0, 0, 0, ""},
        {"x1.2", '.', '-', false, 0, 0, 0, 0, ""},
        {"", '.', '-', false, 0, 0, 0, 0, ""},
        {"1.2 ", '.', '-', false, 0, 0, 0, 0, ""},
        {"12345678901", '.', '-', false, 0, 0, 0, 0, ""},
        // Ten digits are accepted by the grammar, but this one does not fit a signed 32-bit number.
        {"4294967295", '.', '-', false, 0, 0, 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = Version::fromString(c.text, c.separator, c.tagSeparator);
        // ASSERT leaves the test at the first case whose success differs, so the dereference below
        // never sees an empty optional.
        ASSERT_EQ(parsed.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(*parsed, Version(c.major, c.minor, c.revision, c.build, c.tag));
        }
    }
}

TEST(VersionTest, BadTextThrowsAndKeepsTheValue)
{
    Version version(4, 5, 6, 7, "keep");
    try {
        version.set("1..2", '.', '-');
        FAIL() << "no exception";
    } catch (const Vorn::GenericException& e) {
        EXPECT_STREQ(e.what(), "Invalid version syntax | version=1..2 | separator=.");
        EXPECT_EQ(e.code(), 0);
    }
    // The failed set leaves every number and the tag as they were.
    EXPECT_EQ(version, Version(4, 5, 6, 7, "keep"));
    EXPECT_THROW(Version("x"), Vorn::GenericException);
}

TEST(VersionTest, OrderingIgnoresTagButEqualityDoesNot)
{
    struct Case {
        Version a, b;
        bool less, greater, equal;
    };
    const Case cases[] = {
        {Version(1, 2, 3, 0, "beta"), Version(1, 2, 3, 0), false, false, false},
        {Version(1, 2, 3, 0, "x"), Version(1, 2, 3, 0, "x"), false, false, true},
        {Version(1, 2, 3, 0), Version(1, 10, 0, 0), true, false, false},
        {Version(2, 0, 0, 0), Version(1, 99, 99, 99), false, true, false},
        {Version(1, 0, 0, 1), Version(1, 0, 0, 0), false, true, false},
        {Version(-1, 0, 0, 0), Version(0, 0, 0, 0), true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.a.toString() + " vs " + c.b.toString());
        EXPECT_EQ(c.a < c.b, c.less);
        EXPECT_EQ(c.a > c.b, c.greater);
        // Less-or-equal is expected to be the negation of greater, so for the tagged pair in the
        // first case both <= and >= hold while == does not.
        EXPECT_EQ(c.a <= c.b, !c.greater);
        EXPECT_EQ(c.a >= c.b, !c.less);
        EXPECT_EQ(c.a == c.b, c.equal);
        EXPECT_EQ(c.a != c.b, !c.equal);
    }
}

TEST(VersionTest, WritesText)
{
    const Version v(1, 2, 3, 4, "beta");
    EXPECT_EQ(v.toString(false, true, '.', '-'), "1.2.3-beta");
    EXPECT_EQ(v.toString(true, true, '.', '-'), "1.2.3.4-beta");
    EXPECT_EQ(v.toString(true, false, '_', '-'), "1_2_3_4");
    // Three parts are written even when the revision is zero, and an empty tag writes no tag
    // separator.
    EXPECT_EQ(Version("1.1").toString(false, true), "1.1.0");
    EXPECT_EQ(Version("1.2.3-").toString(true, true), "1.2.3.0");
}

TEST(VersionTest, PacksIntoDword)
{
    // Each part fills one byte, major highest: 1, 2, 300, 4 gives bytes 01 02 FF 04, so 300 comes
    // out as FF, not its low byte 2C, and -1 also gives FF.
    EXPECT_EQ(Version(1, 2, 300, 4).toDword(), 0x0102FF04u);
    EXPECT_EQ(Version(-1, 0, 0, 0).toDword(), 0xFF000000u);
    Version v(9, 9, 9, 9, "kept");
    // fromDword sets the four numbers and leaves the tag unchanged.
    v.fromDword(0x0A000001u);
    EXPECT_EQ(v, Version(10, 0, 0, 1, "kept"));
}

TEST(VersionTest, EmptyNeedsNoNumbersAndNoTag)
{
    EXPECT_TRUE(Version().empty());
    EXPECT_FALSE(Version(0, 0, 0, 0, "x").empty());
    EXPECT_FALSE(Version(0, 0, 0, 1).empty());
}
