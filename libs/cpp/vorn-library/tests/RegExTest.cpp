#include <Vorn/RegEx.h>
#include <Vorn/Strings.h>

#include <gtest/gtest.h>

using namespace Vorn;
namespace sc = std::regex_constants;

TEST(RegExTest, MatchesTheWholeText)
{
    struct Case {
        const char* pattern;
        const char* text;
        sc::syntax_option_type options;
        bool matches;
    };
    for (const Case& c : {Case{"^(\\d+)(h|min|s|ms)?$", "250ms", sc::ECMAScript, true},
                          {"\\d+", "a12", sc::ECMAScript, false}, // a search would find it; a full match does not
                          {"ab", "AB", sc::ECMAScript, false},
                          {"ab", "AB", sc::ECMAScript | sc::icase, true},
                          {"a.c", "a\nc", sc::ECMAScript, false}, // "." stops at a line end
                          {"a$", "a\nb", sc::ECMAScript, false},
                          {"[[:digit:]]+", "123", sc::extended, true},
                          {"", "", sc::ECMAScript, true}}) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(regExMatch(c.pattern, c.text, c.options), c.matches);
    }
    // A plug-in mask through wildcardToRegex, matched against whole file names.
    const std::string mask = wildcardToRegex("*plugin_*.so");
    EXPECT_TRUE(regExMatch(mask, "libplugin_audit.so"));
    EXPECT_FALSE(regExMatch(mask, "libplugin_audit.so.bak"));
    EXPECT_FALSE(regExMatch(mask, "libplugin_auditXso"));
}

TEST(RegExTest, ReplacesWithEcmaScriptReferences)
{
    struct Case {
        const char* pattern;
        const char* text;
        const char* replacement;
        const char* expected;
    };
    for (const Case& c : {Case{"(\\w+)@(\\w+)", "joe@host, ann@box", "$2:$1", "host:joe, box:ann"},
                          {"b", "abc", "[$&]", "a[b]c"},
                          {"b", "abc", "[$`|$']", "a[a|c]c"},
                          {"b", "abc", "$$", "a$c"},
                          {"b", "abc", "\\n", "a\\nc"}, // a backslash is an ordinary character
                          {"(b)", "abc", "$9", "ac"},   // a group that does not exist gives nothing
                          {"(b)", "abc", "$1x$", "abx$c"},
                          {"(b)", "abc", "$01", "abc"},
                          {"x*", "ab", "-", "-a-b-"}}) {
        SCOPED_TRACE(std::string(c.pattern) + " -> " + c.replacement);
        EXPECT_EQ(regExReplace(c.pattern, c.text, c.replacement), c.expected);
        // The standard library's own replacement is the reference for these short texts.
        EXPECT_EQ(regExReplace(c.pattern, c.text, c.replacement),
                  std::regex_replace(std::string(c.text), std::regex(c.pattern), c.replacement));
    }
}

TEST(RegExTest, InvalidPatternsThrowRegexError)
{
    for (const char* pattern : {"(", "[a-", "a{2,1}", "*a", "\\"}) {
        SCOPED_TRACE(pattern);
        EXPECT_THROW(regExMatch(pattern, "a"), std::regex_error);
        EXPECT_THROW(regExReplace(pattern, "a", "b"), std::regex_error);
    }
}

TEST(RegExTest, LongOutsideTextNeitherOverflowsTheStackNorRunsAway)
{
    // std::regex recurses once per character on these and would overflow the stack.
    const std::string longText(4 * 1024 * 1024, 'a');
    EXPECT_TRUE(regExMatch("[ab]*", longText));
    EXPECT_TRUE(regExMatch("a.*", longText));
    EXPECT_EQ(regExReplace("a+", longText + "b", "x"), "xb");
    // Where the matcher's bounded state runs out, the caller gets an error, not a crash.
    EXPECT_THROW(regExMatch("(a|b)*", longText), std::regex_error);
    // A pattern with catastrophic backtracking ends with an error instead of running for ages.
    EXPECT_THROW(regExMatch("(a*)*b", std::string(64, 'a')), std::regex_error);
}
