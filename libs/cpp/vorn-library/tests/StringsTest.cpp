/*
 * Checks the Vorn string helpers through tables of inputs and expected results: splitting,
 * trimming and ASCII case changes, replacing, regex escaping and wildcard handling, integer
 * recognition and parsing, and byte-count formatting. Each table row is checked on its own, and
 * SCOPED_TRACE names the failing row.
 */
#include <Vorn/Strings.h>

#include <climits>
#include <gtest/gtest.h>

using namespace Vorn;
using Parts = std::vector<std::string>;

// explode treats each byte of the delimiter string as a separator. The limit caps the number of
// parts kept, and the last part keeps the rest of the text unsplit. A limit of one or less,
// including zero and INT64_MIN, returns the whole text as one part.
TEST(StringsTest, ExplodesAtDelimiterBytes)
{
    struct Case {
        const char* text;
        const char* delimiters;
        int64_t limit;
        bool skipEmpty;
        Parts expected;
    };
    // Skipped empty parts are dropped before they count against the limit. So ",,a,,b,c" with
    // limit 3 gives a, b, c when empties are skipped, but "", "", "a,,b,c" when they are kept.
    for (const Case& c : {Case{"a,b,,c", ",", kExplodeNoLimit, false, {"a", "b", "", "c"}},
                          {"a,b,,c", ",", kExplodeNoLimit, true, {"a", "b", "c"}},
                          {"a,b,c", ",", 2, false, {"a", "b,c"}},
                          {"a b;c", " ;", kExplodeNoLimit, false, {"a", "b", "c"}},
                          {"", ",", kExplodeNoLimit, false, {""}},
                          {"", ",", kExplodeNoLimit, true, {}},
                          {"a,b,", ",", kExplodeNoLimit, false, {"a", "b", ""}},
                          {"a,b,", ",", kExplodeNoLimit, true, {"a", "b"}},
                          {",,a,,b,c", ",", 3, true, {"a", "b", "c"}}, // dropped parts do not count
                          {",,a,,b,c", ",", 3, false, {"", "", "a,,b,c"}},
                          {"a,b", ",", 1, false, {"a,b"}},
                          {"a,b", ",", 0, false, {"a,b"}},
                          {"a,b", ",", INT64_MIN, false, {"a,b"}},
                          {"12:30:05.250", ":. ,-", kExplodeNoLimit, false, {"12", "30", "05", "250"}},
                          {"HKLM\\Software\\Vorn", "\\", 2, false, {"HKLM", "Software\\Vorn"}}}) {
        SCOPED_TRACE(std::string(c.text) + " limit " + std::to_string(c.limit));
        // Empty text gives one empty part, or no parts at all when empties are skipped.
        EXPECT_EQ(explode(c.text, c.delimiters, c.limit, c.skipEmpty), c.expected);
    }
}

// explodeByString splits only at the whole delimiter string. An empty delimiter leaves the text as
// one part.
TEST(StringsTest, ExplodesAtDelimiterString)
{
    struct Case {
        const char* text;
        const char* delimiter;
        Parts expected;
    };
    // Matches are taken left to right: in "a:::b" the first "::" starts at index 1, which leaves
    // ":b" as the second part.
    for (const Case& c : {Case{"a::b::", "::", {"a", "b", ""}},
                          {"::a", "::", {"", "a"}},
                          {"a:::b", "::", {"a", ":b"}}, // no overlapping matches
                          {"", ".", {""}},
                          {"a.b", "", {"a.b"}},
                          {"params.user.id", ".", {"params", "user", "id"}}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(explodeByString(c.text, c.delimiter), c.expected);
    }
}

// Only ASCII bytes are trimmed or case-mapped, so multi-byte UTF-8 sequences pass through
// unchanged.
TEST(StringsTest, TrimsAndChangesAsciiCaseOnly)
{
    EXPECT_EQ(trim(" \t\r\n\v\f"), "");
    EXPECT_EQ(trim("\t a b \n"), "a b");
    EXPECT_EQ(trim("\xC2\xA0x\xC2\xA0"), "\xC2\xA0x\xC2\xA0"); // no-break space is not ASCII white space
    EXPECT_EQ(toUpper("abc\xC3\xA4z"), "ABC\xC3\xA4Z");        // ä stays
    // '@' and '[' sit just next to 'A' and 'Z' in ASCII, so this checks that the mapping stops at
    // the exact letter range.
    EXPECT_EQ(toLower("ABC\xC3\x84Z@["), "abc\xC3\x84z@[");
}

// Each match is replaced and the scan resumes after the inserted text, so "aaa" with a to aa stops
// at six a's instead of looping. An empty search string leaves the text unchanged.
TEST(StringsTest, ReplacesWithoutSearchingInsertedText)
{
    struct Case {
        const char* text;
        const char* from;
        const char* to;
        const char* expected;
    };
    // "aaaa" with aa matches at 0 and 2 without overlap, giving "bb".
    for (const Case& c : {Case{"aaa", "a", "aa", "aaaaaa"},
                          {"abcabc", "bc", "", "aa"},
                          {"abc", "", "x", "abc"},
                          {"abc", "x", "y", "abc"},
                          {"aaaa", "aa", "b", "bb"}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(replace(c.text, c.from, c.to), c.expected);
    }
    // ireplace matches regardless of case but inserts the replacement exactly as given, so "AaA"
    // becomes all lower case.
    EXPECT_EQ(ireplace("Hello HELLO hello", "hello", "bye"), "bye bye bye");
    EXPECT_EQ(ireplace("abc", "", "x"), "abc");
    EXPECT_EQ(ireplace("AaA", "a", "aa"), "aaaaaa");
}

TEST(StringsTest, EscapesRegexAndTranslatesWildcards)
{
    EXPECT_EQ(escapeRegex("a{1}"), "a\\{1\\}");
    // Backslash, ^ . $ | ( ) [ ] * + ? / and braces are escaped, while '-' and space are left as
    // they are.
    EXPECT_EQ(escapeRegex("\\^.$|()[]*+?/- "), "\\\\\\^\\.\\$\\|\\(\\)\\[\\]\\*\\+\\?\\/- ");
    // '?' becomes '.', '*' becomes ".*", and a literal '.' is escaped.
    EXPECT_EQ(wildcardToRegex("file?.txt"), "file.\\.txt");
    EXPECT_EQ(wildcardToRegex("*plugin_*.dll"), ".*plugin_.*\\.dll");
}

// The pattern must cover the whole text, and matching is case-sensitive. A star that grabs too
// much has to give characters back, as in "banana.txt" against "*a.txt", where the first 'a' after
// the star is the wrong one.
TEST(StringsTest, MatchesWildcardsWithBacktracking)
{
    struct Case {
        const char* text;
        const char* pattern;
        bool matches;
    };
    for (const Case& c : {Case{"abc", "a*c", true},
                          {"abc", "a?c", true},
                          {"abc", "*", true},
                          {"abc", "abc*", true},
                          {"abc", "ab", false},
                          {"ab", "abc", false},
                          {"", "", true},
                          {"", "*", true},
                          {"", "?", false},
                          {"banana.txt", "*a.txt", true}, // the star must give back characters
                          {"mississippi", "*sip*", true},
                          {"abcabd", "*abd", true},
                          {"abc", "*?", true}, // "*?" is one character or more
                          {"", "*?", false},
                          {"libplugin_x.so", "*plugin_*.so", true},
                          {"libplugin_x.so.1", "*plugin_*.so", false},
                          {"ABC", "abc", false}}) {
        SCOPED_TRACE(std::string(c.text) + " ~ " + c.pattern);
        EXPECT_EQ(wildcardMatch(c.text, c.pattern), c.matches);
    }
}

// Valid text is an optional sign followed by at least one decimal digit, with no spaces, hex or
// fraction. The unsigned check rejects '-' but still accepts '+'.
TEST(StringsTest, RecognisesIntegerText)
{
    struct Case {
        const char* text;
        bool isInteger;
        bool isUnsigned;
    };
    for (const Case& c : {Case{"-12", true, false},
                          {"+12", true, true},
                          {"12", true, true},
                          {"0", true, true},
                          {"99999999999999999999", true, true}, // the range is not checked
                          {"-", false, false},
                          {"+", false, false},
                          {"", false, false},
                          {"1.5", false, false},
                          {" 1", false, false},
                          {"1 ", false, false},
                          {"+-1", false, false},
                          {"0x1A", false, false}}) {
        SCOPED_TRACE(c.text);
        // Each row is checked in both modes: isInteger for signed and isUnsigned for unsigned.
        EXPECT_EQ(isInt(c.text, false), c.isInteger);
        EXPECT_EQ(isInt(c.text, true), c.isUnsigned);
    }
}

// tryParseInt accepts what isInt accepts, then also enforces the int range. On any failure it
// leaves the out value as it was.
TEST(StringsTest, ParsesIntsAndRefusesOverflow)
{
    struct Case {
        const char* text;
        bool ok;
        int value; // what the out value holds afterwards; 77 means untouched
    };
    // Leading zeros are accepted, and the limits INT_MAX and INT_MIN parse exactly, while one past
    // either limit fails.
    for (const Case& c : {Case{"42", true, 42},
                          {"+42", true, 42},
                          {"-42", true, -42},
                          {"007", true, 7},
                          {"2147483647", true, INT_MAX},
                          {"-2147483648", true, INT_MIN},
                          {"2147483648", false, 77},
                          {"-2147483649", false, 77},
                          {"99999999999999999999", false, 77},
                          {"-", false, 77},
                          {"4x", false, 77}}) {
        SCOPED_TRACE(c.text);
        // Starting from 77 lets the test see whether a failed parse wrote to the value.
        int value = 77;
        EXPECT_EQ(tryParseInt(c.text, value), c.ok);
        EXPECT_EQ(value, c.value);
    }
}

// Counts under 1024 print as whole bytes, and larger ones as the largest reached unit with one
// decimal.
TEST(StringsTest, FormatsByteCounts)
{
    struct Case {
        int64_t bytes;
        const char* text;
    };
    // 1048575 stays in KB because it is under 1048576, and 1048575 / 1024 = 1023.999 rounds to
    // "1024.0 KB". 5368709120 is 5 × 1024³, so it prints as "5.0 GB".
    for (const Case& c : {Case{0, "0 B"},
                          {1023, "1023 B"},
                          {1024, "1.0 KB"},
                          {1536, "1.5 KB"},
                          {1048575, "1024.0 KB"},
                          {1048576, "1.0 MB"},
                          {5368709120, "5.0 GB"},
                          {-5, "-5 B"}}) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(formatBytes(c.bytes), c.text);
    }
}
