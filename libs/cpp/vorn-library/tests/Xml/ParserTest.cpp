/*
 * Tests Parser by turning each parsed tree into a compact dump, or into its error text prefixed
 * with "error: ", and comparing strings. Cases cover tree shapes under different flags, error
 * messages naming the lexer state, the nesting limit, the prolog kept beside the tree, and
 * agreement with xmllint. The xmllint tests write files into a temporary directory or pass text on
 * standard input, then read the child's exit code and output.
 */
#include <gtest/gtest.h>
#include <support/TestSupport.h>
#include <Vorn/Xml.h>

#include <filesystem>

#include "XmlTestDump.h"

using namespace Vorn::Xml;
using Vorn::Test::dumpXml;
using Vorn::Test::messageOf;

namespace {

// Any std::exception from parsing becomes a string, so accepted and rejected input share one
// expected-text column; callers tell them apart by the "error: " prefix.
std::string parse(const std::string& text, int flags = 2, int encoding = 65001)
{
    try {
        Parser parser(flags);
        return dumpXml(*parser.parseString(text, encoding));
    } catch (const std::exception& e) {
        return std::string("error: ") + e.what();
    }
}

} // namespace

TEST(XmlParserTest, ReadsTrees)
{
    struct Case {
        std::string text;
        int flags;
        std::string expected;
    };
    // In the dump, text is in double quotes, CDATA in brackets and comment nodes between '!'
    // marks. The first three cases differ only in flags: the whitespace text is kept as read, cut
    // to one space, or kept only before <a/> and without its newline. Carriage returns become line
    // feeds, end tags match regardless of case, and attribute names are lowered. Comments leave no
    // node, a processing instruction inside an element becomes a comment node, and text outside
    // the root is skipped.
    const std::vector<Case> cases = {
        {"<r>\n  <a/>\n</r>", 2, "<r>\"\n  \"<a></a>\"\n\"</r>"},
        {"<r>\n  <a/>\n</r>", 1, "<r>\" \"<a></a>\" \"</r>"},
        {"<r>\n  <a/>\n</r>", 4, "<r>\"  \"<a></a></r>"},
        {"<r>\r\n<a/>\r</r>", 2, "<r>\"\n\"<a></a>\"\n\"</r>"},
        {"<Root><A x='1' Y=\"2\"/></ROOT>", 2, "<Root><A x=\"1\" y=\"2\"></A></Root>"},
        {"<r>&amp;&LT;&#x41;&#65;&quot;&apos;&gt;</r>", 2, "<r>\"&<AA\"'>\"</r>"},
        {"<r>&#8364;&#x1F600;&nbsp;</r>", 2, "<r>\"\xE2\x82\xAC\xF0\x9F\x98\x80\xC2\xA0\"</r>"},
        {"<r>&#233;&#65;</r>", 2,
         "<r>\"\xC3\xA9"
         "A\"</r>"}, // a long reference then a short one
        {"<!--c--><r>a<!--in-->b</r>", 2, "<r>\"a\"\"b\"</r>"},
        {"<r><![CDATA[x]<y>]]]></r>", 2, "<r>[x]<y>]]</r>"},
        {"<r><![CDATA[]]></r>", 2, "<r>[]</r>"},
        {"<r><?pi a?b?></r>", 2, "<r>!<?pi a?b?>!</r>"},
        {"<r a=\"x\ny\"/>", 2, "<r a=\"xy\"></r>"},
        {"<r a=b c=d/>", 1, "<r a=\"b\" c=\"d\"></r>"},
        {"<r a=\"1\" A=\"2\"/>", 2, "<r a=\"2\"></r>"},
        {"<r/>garbage <<<", 2, "<r></r>"},
        {"text<r>x</r>", 2, "<r>\"x\"</r>"},
        {std::string("<r>a\0b</r>", 10), 2,
         "error: Error while parsing xml on line 0: Expecting the end tag </r>. Token #0 found instead."},
    };
    // SCOPED_TRACE labels each failure with its input, since the table has no case names; the
    // embedded NUL case stops reading at that byte.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse(c.text, c.flags), c.expected);
    }
}

TEST(XmlParserTest, ReportsErrors)
{
    struct Case {
        std::string text;
        int flags;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"<r.x/>", 2, "(state: LA_S2)"},
        {"<r></r >", 2, "(state: LA_S10)"},
        {"<r a=\"\t\"/>", 2, "(state: LA_S6)"},
        {"<r a=b/>", 2, "(state: LA_S5)"},
        {"<r>&foo;</r>", 2, "Error while parsing xml on line 0: Unknown entity 'foo'! (state: RP_S5)\n"},
        {"\n\n<r>&#0;</r>", 2, "Error while parsing xml on line 2: Invalid character reference '&#0;'"},
        {"<r>&#x110000;</r>", 2, "Invalid character reference"},
        {"<r>&#xD800;</r>", 2, "Invalid character reference"},
        {"<r>&#99999999999999999999;</r>", 2, "Invalid character reference"},
        {"<r></x>", 2, "Matching end tag for <r> not found. Found </x> instead."},
        {"</r>", 2, "Expecting the root tag"},
        {"", 2, "Expecting the root tag"},
        {"<r><![CDATA[x]]", 2, "Expecting the end tag </r>. Token #0 found instead."},
        {"<r><![CDAT[x]]></r>", 2, "(state: LA_S25)"},
        {"<?xml version='1.0'", 2, "Expecting the root tag"},
        {"<r", 2, "Unexpected end of input (state: LA_S2)"},
        {"<r>\x01</r>", 2, "(state: GetToken)"},
        {"<r>a\x01</r>", 2, "(state: LA_S13)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string result = parse(c.text, c.flags);
        // The whole result is printed on failure so that the actual message can be read.
        EXPECT_NE(result.find(c.expected), std::string::npos) << result;
    }
    // The context never reaches before the input nor past it.
    EXPECT_NE(parse("<r.").find("Unexpected character: . (#46) (state: LA_S2)\n...<r => ....\n"), std::string::npos)
        << parse("<r.");
}

TEST(XmlParserTest, NestingIsBounded)
{
    // `levels` elements, each inside the one before; the innermost is empty or a start/end pair.
    const auto nested = [](int levels, bool emptyInnermost) {
        std::string open, close;
        for (int i = 1; i < levels; ++i) {
            open += "<a>";
            close += "</a>";
        }
        return open + (emptyInnermost ? "<b/>" : "<b></b>") + close;
    };
    const std::string refusal = "Elements are nested deeper than 512 levels";
    struct Case {
        int levels;
        bool accepted;
    };
    // 511 and 512 must pass and 513 must fail, pinning the limit at 512 levels; 2000 checks that a
    // much deeper input is refused with the same message.
    for (const Case& c : {Case{511, true}, {512, true}, {513, false}, {2000, false}}) {
        for (const bool emptyInnermost : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.levels << " levels, empty innermost " << emptyInnermost);
            const std::string result = parse(nested(c.levels, emptyInnermost));
            if (c.accepted) {
                // rfind with position 0 only tests whether the result starts with the text.
                EXPECT_EQ(result.rfind("error", 0), std::string::npos) << result.substr(0, 200);
                EXPECT_NE(result.find("<b></b>"), std::string::npos);
            } else {
                EXPECT_EQ(result.rfind("error: ", 0), 0u) << result.substr(0, 200);
                EXPECT_NE(result.find(refusal), std::string::npos) << result.substr(0, 200);
            }
        }
    }
}

TEST(XmlParserTest, KeepsTheProlog)
{
    Vorn::Test::TempDir dir;
    Vorn::Test::writeFile(dir / "doc.xml", "<?xml version=\"1.0\"?>\n<!DOCTYPE r>\n<r/>");
    Parser parser;
    auto root = parser.parseFile((dir / "doc.xml").string(), 65001);
    // The XML declaration and the DOCTYPE come back as separate strings, without the newlines
    // between them.
    EXPECT_EQ(parser.prolog(), (std::vector<std::string>{"<?xml version=\"1.0\"?>", "<!DOCTYPE r>"}));
    // Passing the prolog to toString writes each entry on its own line before the root.
    EXPECT_EQ(root->toString(1, parser.prolog()), "<?xml version=\"1.0\"?>\n<!DOCTYPE r>\n<r/>");
    // A later parse without a prolog leaves the list empty, so nothing is carried over from the
    // earlier parse.
    parser.parseString("<x/>", 65001);
    EXPECT_TRUE(parser.prolog().empty());
}

TEST(XmlParserTest, AgreesWithXmllint)
{
    // Well-formed documents: xmllint's canonical text and ours, written back by our writer,
    // must carry the same content.
    const std::vector<std::string> documents = {
        "<a><b x=\"1 &amp; 2\">t&lt;&#233;</b><c/>tail</a>",
        "<doc>\n  <item id='7'>\xE2\x82\xAC &#x20AC;</item>\n  <![CDATA[<raw & stuff>]]>\n</doc>",
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<list><e a=\"&quot;q&apos;\"/><e>x&gt;y</e></list>",
    };
    Vorn::Test::TempDir dir;
    for (const std::string& document : documents) {
        SCOPED_TRACE(document);
        Vorn::Test::writeFile(dir / "in.xml", document);
        Parser parser;
        // The text is parsed from memory; in.xml exists only for xmllint.
        auto root = parser.parseString(document, 65001);
        Vorn::Test::writeFile(dir / "out.xml", root->toString(0));
        // xmllint --c14n writes a canonical form of both the input and our rewritten tree, so
        // differences in quoting, entity spelling and empty-element form drop out.
        const auto expected = Vorn::Test::runChild({"/usr/bin/xmllint", "--c14n", (dir / "in.xml").string()});
        const auto actual = Vorn::Test::runChild({"/usr/bin/xmllint", "--c14n", (dir / "out.xml").string()});
        ASSERT_EQ(expected.exitCode, 0) << expected.err;
        ASSERT_EQ(actual.exitCode, 0) << actual.err;
        // Our writer indents; compare without the white space between elements.
        auto squeeze = [](std::string s) {
            std::string out;
            for (size_t i = 0; i < s.size(); ++i) {
                // Line feeds are removed, and so is a space that follows a line feed or another
                // space, so indentation vanishes and runs of spaces shrink.
                if (s[i] == '\n' || (s[i] == ' ' && i > 0 && (s[i - 1] == '\n' || s[i - 1] == ' ')))
                    continue;
                out += s[i];
            }
            return out;
        };
        EXPECT_EQ(squeeze(actual.out), squeeze(expected.out));
    }
}

TEST(XmlParserTest, ProcessingInstructionsInsideElementsAreNoText)
{
    struct Case {
        std::string text;
        std::string charData; // of the root
        std::string written;  // by our writer, compact and without a declaration
    };
    const std::vector<Case> cases = {
        {"<r><?pi x?>t</r>", "t", "<r><?pi x?>t</r>"},
        {"<r>a<?pi?>b<c><?x-y a?b?>d</c></r>", "abd", "<r>a<?pi?>b<c><?x-y a?b?>d</c></r>"},
        // Not a processing instruction a standard reader takes: written as the comment it is kept as.
        {"<r><?xml version=\"1.0\"?>t</r>", "t", "<r><!--<?xml version=\"1.0\"?>-->t</r>"},
        {"<r><? x?>t</r>", "t", "<r><!--<? x?>-->t</r>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Parser parser;
        const auto root = parser.parseString(c.text, 65001);
        EXPECT_EQ(root->charData(), c.charData);
        const std::string written = root->toString(3);
        EXPECT_EQ(written, c.written);
        // xmllint reads the written text from standard input and prints the string value of r
        // followed by a newline. It must match charData, so the processing instructions and the
        // comments add no text.
        const auto lint = Vorn::Test::runChild({"/usr/bin/xmllint", "--xpath", "string(/r)", "-"}, {}, written);
        EXPECT_EQ(lint.exitCode, 0) << lint.err;
        EXPECT_EQ(lint.out, c.charData + "\n");
    }
}

TEST(XmlParserTest, AcceptsWhatXmllintAcceptsButWhereItsOwnRulesSayOtherwise)
{
    struct Case {
        std::string text;
        bool accepted;       // by our reader
        bool xmllintDiffers; // a rule of this reader that a strict XML reader does not share
    };
    const std::vector<Case> cases = {
        {"<r a=\"1\" b='2'><?pi x?><!-- c --><![CDATA[<]]>t&amp;&#x20AC;</r>", true, false},
        {"<r a=\"1\" A=\"2\"/>", true, false}, // two names for XML; one (the last value) here
        {"<a><b></a></b>", false, false},
        {"<r>a & b</r>", false, false},
        {"<r a=\"1\"b=\"2\"/>", false, false},
        {"<r><!-- a -- b --></r>", false, false},
        {"<r a=\"1/>", false, false},
        {"<r>", false, false},
        // The reader's own rules: end tags and attribute names without regard to letter case (a
        // repeated attribute takes the last value), names of ASCII letters, digits, "-", "_" and
        // ":" in any order, "&nbsp;" and entity names in any case, "<" in attribute values, any
        // declaration inside an element, bytes as they are, nothing read before or after the root.
        {"<R><r></R></r>", true, true},
        {"<r a=\"1\" a=\"2\"/>", true, true},
        {"<1a/>", true, true},
        {"<r>&nbsp;&AMP;</r>", true, true},
        {"<r a=\"<\"/>", true, true},
        {"<r><?xml version=\"1.0\"?></r>", true, true},
        {"<r>\xff</r>", true, true},
        {"text<r/>", true, true},
        {"<r/><r/>", true, true},
        {"<r></r >", false, true},
        {"<r>a>b</r>", false, true},
        {"<\xC3\xA9/>", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string result = parse(c.text);
        // A result that does not start with "error: " counts as accepted.
        EXPECT_EQ(result.rfind("error: ", 0) != 0, c.accepted) << result;
        const auto lint = Vorn::Test::runChild({"/usr/bin/xmllint", "--noout", "-"}, {}, c.text);
        // xmllint accepts exactly when our acceptance differs from xmllintDiffers; for example,
        // "<r></r >" is refused here and accepted by xmllint.
        EXPECT_EQ(lint.exitCode == 0, c.accepted != c.xmllintDiffers) << lint.err;
    }
}
