/*
 * Tests for the console command-line parser, driven through declared(), which gives every test a
 * parser with two simple options (h, v) and two value options (c, x). The tests show that
 * setCmdLine stores the arguments without throwing. Syntax errors come out later, as
 * SyntaxErrorException on a read, and come out again on every read. Text passed as one string is
 * split into raw arguments. escapeParam and splitCommandLine are tested as a pair that must
 * round-trip any argument.
 */
#include <Vorn/Console/CmdLine/CmdLine.h>
#include <Vorn/Console/CommandLine.h>

#include <gtest/gtest.h>

using Vorn::Console::CmdLine::CmdLine;
using Vorn::Console::CmdLine::SyntaxErrorException;
using Strings = std::vector<std::string>;

namespace {

// Returns a new parser for each call, so no parsed state carries over from one test to the next.
CmdLine declared(const Strings& args)
{
    CmdLine cmdLine;
    cmdLine.addSimpleOption("h").addSimpleOption("v").addValueOption("c").addValueOption("x");
    cmdLine.setCmdLine(args);
    return cmdLine;
}

} // namespace

TEST(CmdLineTest, ParsesPositionalsThenOptions)
{
    // Trace: "run" and "now" are positionals. "--H" shows that leading dashes are stripped and
    // names are matched without regard to case. "-c" takes the next argument, "-x", as its value.
    // A second "-c second" follows, and "---v" shows that any number of dashes is accepted.
    const CmdLine cmdLine = declared({"run", "now", "--H", "-c", "-x", "-c", "second", "---v"});
    EXPECT_EQ(cmdLine.args(), (Strings{"run", "now"}));
    EXPECT_EQ(cmdLine.argCount(), 2);
    EXPECT_TRUE(cmdLine.isOptionSet("h"));
    EXPECT_TRUE(cmdLine.isOptionSet("H"));
    EXPECT_TRUE(cmdLine.isOptionSet("v"));
    EXPECT_TRUE(cmdLine.isOptionSet("c")) << "a value option that was given counts as set";
    EXPECT_EQ(cmdLine.optionValue("C", "none"), "-x") << "the value may start with a dash; the first value wins";
    // "-x" was taken as the value of c, so x never appears as an option.
    EXPECT_FALSE(cmdLine.isOptionSet("x"));
    EXPECT_EQ(cmdLine.optionValue("x", "default"), "default");
    EXPECT_FALSE(cmdLine.empty());
}

// Each case passes through setCmdLine inside declared() without an error, so the exception must
// come from the later read.
TEST(CmdLineTest, SyntaxErrorsRepeatOnEveryRead)
{
    struct Case {
        Strings args;
        const char* message;
    };
    // The cases are a positional after an option, an unknown name, and a bare dash, which gives an
    // empty name. Next, "=" is not a separator, so "c=x" is one name. Last, a value option at the
    // end has no value, and the message keeps the spelling "C" as given.
    const Case cases[] = {
        {{"-h", "late"}, "Can not parse command line - unexpected argument while parsing options."},
        {{"--Zed"}, "Can not parse command line - unknown option 'Zed'"},
        {{"-"}, "Can not parse command line - unknown option ''"},
        {{"-c=x"}, "Can not parse command line - unknown option 'c=x'"},
        {{"-h", "--C"}, "Can not parse command line - option 'C' requires value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const CmdLine cmdLine = declared(c.args);
        // The second read checks that the stored error is not cleared by the first throw.
        for (int read = 0; read < 2; ++read) {
            try {
                cmdLine.isOptionSet("h");
                FAIL() << "no exception";
            } catch (const SyntaxErrorException& e) {
                EXPECT_STREQ(e.what(), c.message);
            }
        }
    }
    EXPECT_STREQ(SyntaxErrorException().what(), "Syntax error");
}

TEST(CmdLineTest, DuplicateDeclarationsThrow)
{
    CmdLine cmdLine;
    // Duplicates are checked only within one kind, and without regard to case: simple "x" and
    // value "X" live side by side.
    cmdLine.addSimpleOption("x").addValueOption("X");
    // "X" clashes with the simple "x" already declared.
    EXPECT_THROW(cmdLine.addSimpleOption("X"), Vorn::GenericException);
    try {
        cmdLine.addValueOption("x");
        FAIL();
    } catch (const Vorn::GenericException& e) {
        EXPECT_STREQ(e.what(), "Can not add value option 'x' to command line - option already added.");
    }
    // Declared both ways: the simple form is tested first.
    cmdLine.setCmdLine(Strings{"-x"});
    EXPECT_TRUE(cmdLine.isOptionSet("x"));
    // "-x" matched the simple form, so no value was taken and the default is returned.
    EXPECT_EQ(cmdLine.optionValue("x", "d"), "d");

    // A simple option declared with an empty name is matched by a lone "-". Without that
    // declaration, a lone "-" is the error case above.
    CmdLine dashOnly;
    dashOnly.addSimpleOption("");
    dashOnly.setCmdLine(Strings{"-"});
    EXPECT_TRUE(dashOnly.isOptionSet(""));
}

TEST(CmdLineTest, SplitsText)
{
    struct Case {
        const char* text;
        Strings args;
    };
    // A quote groups only when it starts a token; quotes inside a token stay. An unterminated
    // quoted token is dropped, and "" gives an empty argument. Tabs and backslashes are ordinary
    // characters here.
    const Case cases[] = {
        {"  a  b ", {"a", "b"}},
        {"\"with blank\" x", {"with blank", "x"}},
        {"a\"b\"c", {"a\"b\"c"}},
        {"one \"unterminated", {"one"}},
        {"\"\" x", {"", "x"}},
        {"tab\there back\\slash", {"tab\there", "back\\slash"}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CmdLine cmdLine;
        cmdLine.setCmdLine(std::string(c.text));
        EXPECT_EQ(cmdLine.rawArgs(), c.args);
    }
    CmdLine appended;
    appended.setCmdLine(Strings{"first"});
    // The string form appends to the raw arguments already stored, while the vector form on the
    // next line replaces them.
    appended.setCmdLine(std::string("second third"));
    EXPECT_EQ(appended.rawArgs(), (Strings{"first", "second", "third"}));
    appended.setCmdLine(Strings{"only"});
    EXPECT_EQ(appended.rawArgs(), (Strings{"only"}));
    EXPECT_TRUE(CmdLine().empty());
}

TEST(CmdLineTest, EscapesForWindowsCommandLine)
{
    struct Case {
        const char* arg;
        const char* escaped;
    };
    // escapeParam always wraps the argument in quotes and puts a backslash before each embedded
    // quote. Backslashes are doubled only before a quote or the closing quote, so "c:\path\x"
    // keeps them single. For a\\"b, the two backslashes become four and one more escapes the
    // quote, giving "a\\\\\"b".
    const Case cases[] = {
        {"word", "\"word\""},
        {"", "\"\""},
        {"a b", "\"a b\""},
        {"dir\\", "\"dir\\\\\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
        {"c:\\path\\x", "\"c:\\path\\x\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arg);
        EXPECT_EQ(Vorn::Console::CmdLine::escapeParam(c.arg), c.escaped);
    }
}

TEST(CmdLineTest, SplitsCommandLineByWindowsRules)
{
    struct Case {
        const char* text;
        Strings args;
    };
    // Spaces and tabs separate arguments, and a quote toggles grouping even in the middle of a
    // token. Before a quote, 2n backslashes give n backslashes plus a toggle, while 2n+1 give n
    // backslashes and a literal quote. Trace: a\\"b c" gives a\, then the group b c, so a\b c. An
    // unclosed group runs to the end of the text, and shell characters such as ; $ ` have no
    // special meaning.
    const Case cases[] = {
        {"", {}},
        {" \t ", {}},
        {"a  b\tc", {"a", "b", "c"}},
        {R"("a b" c)", {"a b", "c"}},
        {R"(x"a b"y)", {"xa by"}},
        {R"("")", {""}},
        {R"(a\\b c\)", {R"(a\\b)", R"(c\)"}},
        {R"(a\\"b c")", {R"(a\b c)"}},
        {R"(a\\\"b c)", {R"(a\"b)", "c"}},
        {R"("unclosed group)", {"unclosed group"}},
        {R"(x;rm -rf $HOME `id`)", {"x;rm", "-rf", "$HOME", "`id`"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Vorn::Console::splitCommandLine(c.text), c.args);
    }

    // Splitting undoes escaping, so any text reaches a child as one argument.
    const Strings args = {"", "a b", "dir\\", "say \"hi\"", "a\\\\\"b", "c:\\path\\x", "{\"k\":\"v\\\\\"}", "\t"};
    // Each escaped argument is followed by a blank, so the line ends with a separator that the
    // split must ignore.
    std::string line;
    for (const std::string& arg : args) {
        line += Vorn::Console::CmdLine::escapeParam(arg) + " ";
    }
    EXPECT_EQ(Vorn::Console::splitCommandLine(line), args);
}
