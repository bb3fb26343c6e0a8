/*
 * Tests that the XML writer turns Element trees into text: layout by the flags given to toString,
 * escaping of characters and names, round trips through Parser, output to streams and files, and
 * replacement of malformed UTF-8. Many outputs are also piped to xmllint through runChild. Each
 * case is therefore checked against an outside reader as well as against an exact expected string.
 * sample builds a new small tree on each call.
 */
#include <gtest/gtest.h>
#include <support/TestSupport.h>
#include <Vorn/Format.h>
#include <Vorn/IO/StringStream.h>
#include <Vorn/Xml.h>

using namespace Vorn::Xml;

namespace {

/// Every output must be XML a standard reader accepts.
void expectWellFormed(const std::string& text)
{
    // xmllint with --noout prints nothing for a good document and reads it from standard input
    // ("-"). A non-zero exit code fails the test, and the message shows the rejected text with
    // xmllint's error output.
    const auto r = Vorn::Test::runChild({"/usr/bin/xmllint", "--noout", "-"}, {}, text);
    EXPECT_EQ(r.exitCode, 0) << text << "\n" << r.err;
}

std::unique_ptr<Element> sample()
{
    // The tree built here is a root r with a child a, which carries attribute x and text hi, and
    // an empty child b.
    auto r = std::make_unique<Element>("r", true);
    Element* a = r->elementGetOrCreate("a");
    a->setAttribute("x", "1");
    a->setCharData("hi");
    r->elementGetOrCreate("b");
    return r;
}

} // namespace

TEST(XmlWriterTest, WritesIndentedDocuments)
{
    const std::string text = sample()->toString(0);
    // With flags 0 the output begins with a declaration naming utf-8. Each child sits on its own
    // line, indented two spaces, and the childless b is written self-closing.
    EXPECT_EQ(text, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<r>\n  <a x=\"1\">hi</a>\n  <b/>\n</r>");
    expectWellFormed(text);

    struct Case {
        int flags;
        std::string expected;
    };
    // Compared with flags 0, the expected texts show what each value changes. 1 drops the
    // declaration, 2 drops the line breaks and indentation, and 3 drops both. 5 also writes the
    // empty b as <b></b>. 9 writes only the children, with no root, declaration or line breaks.
    for (const Case& c : {
             Case{1, "<r>\n  <a x=\"1\">hi</a>\n  <b/>\n</r>"},
             {3, "<r><a x=\"1\">hi</a><b/></r>"},
             {2, "<?xml version=\"1.0\" encoding=\"utf-8\"?><r><a x=\"1\">hi</a><b/></r>"},
             {5, "<r>\n  <a x=\"1\">hi</a>\n  <b></b>\n</r>"},
             {9, "<a x=\"1\">hi</a><b/>"},
         }) {
        // Puts the flags value into any failure message, because the assertions inside the loop
        // are otherwise identical.
        SCOPED_TRACE(c.flags);
        EXPECT_EQ(sample()->toString(c.flags), c.expected);
    }
    Element br("br", true);
    // Under flags 5, b became <b></b>, but an element named br stays self-closing.
    EXPECT_EQ(br.toString(5), "<br/>");
    // The lines in the second argument are written first, each followed by a line break, before
    // the declaration. rfind at position 0 checks only that the output starts with them.
    EXPECT_EQ(sample()->toString(0, {"<!-- one -->", "<!-- two -->"}).rfind("<!-- one -->\n<!-- two -->\n<?xml", 0),
              0u);
}

TEST(XmlWriterTest, EscapesWhatXmlCannotCarry)
{
    Element r("r", true);
    // Each of the five characters that are special in an attribute must come out as a reference.
    // The expected text shows the quote as &quot; and the apostrophe as &#39;.
    r.setAttribute("v", "\"'&<>");
    // The expected text shows what the writer does with this mix. The markup characters are
    // escaped and \xC2\xA0 becomes &#160;. The bytes \x01 and \x1F are dropped, and the lone
    // trailing \xC2 becomes the replacement sequence.
    r.addChild(std::make_unique<Text>("a<b&c\xC2\xA0"
                                      "d\x01\x1F"
                                      "e\xC2"));
    // The CDATA text contains the section's end marker, so the writer splits it. One section ends
    // after ]], and a new one holds >y<&, which is left unescaped inside CDATA.
    r.addChild(std::make_unique<CData>("x]]>y<&"));
    // A comment may not contain two hyphens in a row or end with a hyphen. The expected text
    // therefore puts a space between the hyphens and one after the last hyphen.
    r.addChild(std::make_unique<Comment>("a--b-"));
    // An empty text node adds nothing to the output.
    r.addChild(std::make_unique<Text>(""));
    const std::string text = r.toString(1);
    EXPECT_EQ(text, "<r v=\"&quot;&#39;&amp;&lt;&gt;\">a&lt;b&amp;c&#160;de\xEF\xBF\xBD"
                    "<![CDATA[x]]]]><![CDATA[>y<&]]><!--a- -b- --></r>");
    // This content comes back from a parse. It keeps \x01, which the writer drops, but leaves out
    // the lone trailing byte, whose replacement would not match.
    Element clean("r", true);
    clean.addChild(std::make_unique<Text>("a<b&c\xC2\xA0"
                                          "d\x01"));
    clean.addChild(std::make_unique<CData>("x]]>y"));
    clean.addChild(std::make_unique<Comment>("a--b-"));
    clean.setAttribute("v", "\"'&<>");
    expectWellFormed(clean.toString(0));
    // A parse of the output gives the content back.
    Parser parser;
    auto back = parser.parseString(clean.toString(0), 65001);
    // charData of the parsed root joins the text and the CDATA content in order. \x01 and the
    // comment are absent from the result.
    EXPECT_EQ(back->charData(), "a<b&c\xC2\xA0"
                                "dx]]>y");
    EXPECT_EQ(back->attributeString("v", ""), "\"'&<>");

    // Here every byte is handled on its own. Each \xA0 becomes &#160; and the \xC2 between them is
    // kept, so \xC2\xA0 is not read as one UTF-8 sequence.
    EXPECT_EQ(Parser::encodeSpecialChars("\xA0\xC2\xA0", Parser::CharDataContext, 1250), "&#160;\xC2&#160;");
    EXPECT_EQ(Parser::encodeAttribute("a\"b", 65001), "a&quot;b");
    // encodeCDATA escapes < but leaves the quote as it is, while encodeAttribute escapes the
    // quote.
    EXPECT_EQ(Parser::encodeCDATA("a\"b<", 65001), "a\"b&lt;");
}

TEST(XmlWriterTest, WhitespaceInAttributesAndTextComesBackAsWritten)
{
    struct Case {
        std::string attribute;
        std::string text;
    };
    // A reader turns a literal tab, line feed or carriage return in an attribute into a space, and
    // turns a literal CR LF in text into a line feed. These values come back unchanged only if the
    // writer protects them.
    for (const Case& c :
         {Case{"a\tb", "x"}, {"line1\nline2", "p\r\nq"}, {"cr\r\nlf\n\t", "\r"}, {" lead and trail ", "a\tb\nc"}}) {
        SCOPED_TRACE(c.attribute);
        Element r("r", true);
        r.setAttribute("v", c.attribute);
        r.setCharData(c.text);
        const std::string written = r.toString(1);
        expectWellFormed(written);
        Parser parser;
        const auto back = parser.parseString(written, 65001);
        // Streaming written prints the whole output when a value differs.
        EXPECT_EQ(back->attributeString("v", ""), c.attribute) << written;
        EXPECT_EQ(back->charData(), c.text) << written;
        // A standard reader agrees: the references survive its attribute normalisation.
        const auto lint = Vorn::Test::runChild({"/usr/bin/xmllint", "--xpath", "string(/r/@v)", "-"}, {}, written);
        EXPECT_EQ(lint.out, c.attribute + "\n"); // xmllint ends its output with a line feed
    }
}

TEST(XmlWriterTest, NamesTheReaderWouldNotReadAreRefused)
{
    // Each name breaks the XML name rules in a different way. They are empty, contain a space,
    // contain markup, contain a quote and equals sign, contain a slash, or start with a digit or
    // hyphen.
    for (const std::string name : {"", "a b", "a<b", "x=\"1\" admin", "a/b", "1a", "-a"}) {
        SCOPED_TRACE(name);
        Element attribute("r", true);
        attribute.setAttribute(name, "1");
        // Names are checked only when writing. setAttribute and the constructor accept the bad
        // name, and toString fails with the name as given at the end of the message.
        EXPECT_EQ(Vorn::Test::messageOf([&] { attribute.toString(1); }), "XML name cannot be written | name=" + name);
        Element element(name, true);
        EXPECT_EQ(Vorn::Test::messageOf([&] { element.toString(1); }), "XML name cannot be written | name=" + name);
    }
    // A leading underscore is accepted, as are colons, hyphens, underscores and digits after the
    // first character.
    Element fine("ns:a-b_1", true);
    fine.setAttribute("_x:y-z_2", "1");
    EXPECT_EQ(fine.toString(1), "<ns:a-b_1 _x:y-z_2=\"1\"/>");
    expectWellFormed(fine.toString(1));
}

TEST(XmlWriterTest, DeclarationsAndStreams)
{
    Vorn::IO::StringStream stream;
    Element r("r", true);
    // Code page 1252 gives a declaration without an encoding, while 1250 below names windows-1250.
    // The last argument acts like toString's flags: 2 drops the line break, as in the cases above.
    r.save(stream, 1252, 0);
    stream.seek(0, Vorn::IO::SeekMode::BEGIN);
    EXPECT_EQ(stream.toString(), "<?xml version=\"1.0\"?>\n<r/>");
    expectWellFormed(stream.toString());
    Vorn::IO::StringStream other;
    r.save(other, 1250, 2);
    other.seek(0, Vorn::IO::SeekMode::BEGIN);
    EXPECT_EQ(other.toString(), "<?xml version=\"1.0\" encoding=\"windows-1250\"?><r/>");

    Vorn::Test::TempDir dir;
    const auto path = (dir / "out.xml").string();
    // The file first holds 1000 bytes, far more than the document. A match afterwards therefore
    // shows that save replaces the file's content instead of writing over its start.
    Vorn::Test::writeFile(path, std::string(1000, 'x'));
    sample()->save(path, 65001, 0);
    EXPECT_EQ(Vorn::Test::readFile(path), sample()->toString(0));
    // Large trees reach the stream in several pieces.
    Element big("big", true);
    // Added, not got or created: each of those looks through the children first, which for
    // 20000 of them took a ThreadSanitizer build minutes.
    for (int i = 0; i < 20000; ++i) {
        // format gives the distinct names e0 to e19999.
        auto child = std::make_unique<Element>(Vorn::format("e%d", i), true);
        child->setCharData("value");
        big.addChild(std::move(child));
    }
    Vorn::IO::StringStream large;
    big.save(large, 65001, 0);
    large.seek(0, Vorn::IO::SeekMode::BEGIN);
    // EXPECT_TRUE reports a mismatch without printing both texts, each hundreds of kilobytes long.
    EXPECT_TRUE(large.toString() == big.toString(0));
}

TEST(XmlWriterTest, TextThatIsNoUtf8IsWrittenAsReplacementCharacters)
{
    // The declaration says UTF-8: one malformed byte anywhere would make the whole document
    // unreadable. Each malformed sequence becomes U+FFFD; well-formed characters stay.
    const std::string replacement = "\xEF\xBF\xBD";
    struct Case {
        std::string text;
        std::string written;
    };
    for (const Case& c : {
             Case{"a\xFF"
                  "b",
                  "a" + replacement + "b"},
             {"\xC3", replacement},                   // lead byte at the end
             {"\xE2\x82x", replacement + "x"},        // cut short
             {"\xA0\x80", replacement + replacement}, // continuation bytes alone
             {"\xC0\xAF", replacement + replacement}, // overlong
             {"\xED\xA0\x80", replacement},           // a surrogate
             {"\xF4\x90\x80\x80", replacement},       // above U+10FFFF
             {"\xEF\xBF\xBE", replacement},           // U+FFFE, no XML character
             {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
         }) {
        // PrintToString shows the raw bytes as escapes in the trace.
        SCOPED_TRACE(testing::PrintToString(c.text));
        Element r("r", true);
        // The same bytes go into an attribute, a text, a CDATA section, a comment and a processing
        // instruction. The expected text requires the same replacement in all five places.
        r.setAttribute("v", c.text);
        r.addChild(std::make_unique<Text>(c.text));
        r.addChild(std::make_unique<CData>(c.text));
        r.addChild(std::make_unique<Comment>(c.text));
        r.addChild(std::make_unique<ProcessingInstruction>("<?pi " + c.text + "?>"));
        const std::string written = r.toString(0);
        EXPECT_EQ(written, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<r v=\"" + c.written + "\">" + c.written +
                               "<![CDATA[" + c.written + "]]><!--" + c.written + "--><?pi " + c.written + "?></r>");
        expectWellFormed(written);
    }
    // In another code page every byte is a character: nothing is replaced.
    EXPECT_EQ(Parser::encodeSpecialChars("\xFF\xC3", Parser::CharDataContext, 1250), "\xFF\xC3");
}
