/*
 * Tests for IniFile. fromString or open loads text, then nextSection and nextValue walk headers
 * and key=value lines in order, while walk() records what that walk sees. setSection places the
 * reader on a named section, and keyed lookups such as valueString, valueInt and valueStringArray
 * search only the current section without moving the walk position. The tests cover line parsing,
 * length limits, typed conversions and their exceptions, arrays built from repeated keys, and
 * opening and closing files.
 */
#include <Vorn/Data/IniFile.h>
#include <Vorn/Exception.h>

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using Vorn::Data::IniFile;
using namespace std::chrono_literals;

namespace {

// Every section and key/value line a sequential walk sees, one entry per line.
std::vector<std::string> walk(const std::string& text)
{
    IniFile ini;
    ini.fromString(text);
    std::vector<std::string> lines;
    std::string section, key, value;
    // nextSection returns false when no headers are left, and nextValue returns false at the next
    // header line.
    while (ini.nextSection(section)) {
        lines.push_back("[" + section + "]");
        while (ini.nextValue(key, value))
            lines.push_back(key + "=" + value);
    }
    return lines;
}

using Lines = std::vector<std::string>;

} // namespace

TEST(IniFileTest, WalksSectionsAndValues)
{
    struct Case {
        const char* name;
        std::string text;
        Lines lines;
    };
    // Only leading blanks of a value are trimmed, so comments and trailing blanks stay in it. Keys
    // with bytes of 0x80 or more are skipped, though values may hold them. A mark that is not at
    // the start keeps "[b]" from being a header, so that line has no '=' and is skipped, and j=2
    // stays under [a]. "[broken" ends [s] without starting a section, so j=2 is lost.
    const std::vector<Case> cases = {
        {"no section header", "k=1\nj=2\n", {}},
        {"keys before the first header are not walked", "k=1\n[a]\nx=1\n[a.b]\ny=2", {"[a]", "x=1", "[a.b]", "y=2"}},
        {"a byte-order mark at the very start is skipped",
         "\xEF\xBB\xBF[a]\nk=1\n[b]\nj=2\n",
         {"[a]", "k=1", "[b]", "j=2"}},
        {"a byte-order mark elsewhere is an ordinary byte", "[a]\nk=1\n\xEF\xBB\xBF[b]\nj=2\n", {"[a]", "k=1", "j=2"}},
        {"blanks around a two-word name, comment after the bracket",
         "  [  my section  ] ; note\nk=v",
         {"[my section]", "k=v"}},
        {"value keeps blanks, semicolon and comment", "[s]\nk =   value ; comment  \n", {"[s]", "k=value ; comment  "}},
        {"quoted key may hold = and ;, quoted value keeps its quotes",
         "[s]\n\"a=b;c\" = \"x y\"\n",
         {"[s]", "a=b;c=\"x y\""}},
        {"doubled quote in a quoted name", "[\"q\"\"s\"]\n\"a\"\"b\"=1", {"[q\"s]", "a\"b=1"}},
        {"key with a byte of 0x80 or more is skipped", "[s]\nk\xC3\xA9=1\nj=\xC3\xA9\n", {"[s]", "j=\xC3\xA9"}},
        {"line beginning with = has an empty key", "[s]\n=v\n", {"[s]", "=v"}},
        {"comments, empty lines and lines without = are skipped",
         "[s]\n; a=b\n# c=d\n\n   \njunk\nk=1\n",
         {"[s]", "k=1"}},
        {"tabs are blanks around headers, keys and values; a tab in a value is dropped",
         "\t[\ts\t]\n\tk\t=\t1\nm \t= 2\nj=a\tb\n",
         {"[s]", "k=1", "m=2", "j=ab"}},
        {"CR LF, lone CR and lone LF all end lines",
         "[s]\r\nk=1\r\nj=2\rm=3\nn=4",
         {"[s]", "k=1", "j=2", "m=3", "n=4"}},
        {"a NUL byte is dropped, not the end of the text",
         std::string("[s]\nk=a\0b\nj=2\n", 15),
         {"[s]", "k=ab", "j=2"}},
        {"a line beginning with [ ends the section even when it is no header",
         "[s]\nk=1\n[broken\nj=2\n[t]\nm=3",
         {"[s]", "k=1", "[t]", "m=3"}},
        {"repeated keys and sections are all walked", "[a]\nk=1\nk=2\n[a]\nk=3", {"[a]", "k=1", "k=2", "[a]", "k=3"}},
        {"empty value and empty section name", "[]\nk=\n", {"[]", "k="}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(walk(c.text), c.lines);
    }
}

TEST(IniFileTest, LongLinesAreRejectedAndThePositionKept)
{
    IniFile ini;
    // The k line carries a 1022-byte value and the j line a 1023-byte value.
    ini.fromString("[s]\nk=" + std::string(1022, 'x') + "\nj=" + std::string(1023, 'y') + "\nm=1\n");
    std::string section, key, value;
    ASSERT_TRUE(ini.nextSection(section));
    ASSERT_TRUE(ini.nextValue(key, value));
    EXPECT_EQ(value.size(), 1022u);
    try {
        ini.nextValue(key, value);
        FAIL() << "accepted a 1023-byte value";
    } catch (const Vorn::GenericException& e) {
        EXPECT_STREQ(e.what(), "Line too long");
    }
    // The failing line is not consumed, so each later nextValue meets it again.
    EXPECT_THROW(ini.nextValue(key, value), Vorn::GenericException); // still before the same line
    // The keyed lookup still finds m past the long line, even though the walk is stuck before it.
    EXPECT_EQ(ini.valueInt("m", 0), 1);

    // Names: a used name over 1023 bytes is rejected; a long line that is no value line is skipped.
    EXPECT_THROW(walk("[s]\n" + std::string(1024, 'k') + "=1\n"), Vorn::GenericException);
    EXPECT_THROW(walk("[" + std::string(1024, 's') + "]\n"), Vorn::GenericException);
    EXPECT_EQ(walk("[s]\n" + std::string(1023, 'k') + "=1\n").size(), 2u);
    EXPECT_EQ(walk("[s]\n" + std::string(5000, 'w') + "\nk=1\n"), (Lines{"[s]", "k=1"}));
    // The whole value and one element exceed the limits, so reading the array throws.
    ini.fromString("[s]\nk=a," + std::string(1024, 'e') + "\n");
    ASSERT_TRUE(ini.setSection("s"));
    EXPECT_THROW(ini.valueStringArray("k", {}), Vorn::GenericException);
}

TEST(IniFileTest, KeyedLookupsReadTheCurrentSection)
{
    IniFile ini;
    // Each key below tests one conversion, an edge of its range or one failure mode.
    ini.fromString("[first]\nname=one\n[Server]\n"
                   "Port = 8080\nempty=\nflag=YES\noff=on\nratio= 2.5x\nbig=4294967295\nhuge=4294967296\n"
                   "minus=-1\nword=abc\ndelay=5s\nbad=5 s\nlong=99999999999\nages=3000000h\n[next]\nname=two\n");
    EXPECT_EQ(ini.valueString("name", "dflt"), "dflt"); // before any section: the first line is a header
    // Section names match without regard to case: "server" finds [Server], as "port" and "PORT"
    // find Port.
    ASSERT_TRUE(ini.setSection("server"));
    EXPECT_EQ(ini.valueString("port", nullptr), "8080");
    // An empty value counts as missing and gives the default, and a nullptr default gives "".
    EXPECT_EQ(ini.valueString("empty", "dflt"), "dflt");
    EXPECT_EQ(ini.valueString("missing", "dflt"), "dflt");
    EXPECT_EQ(ini.valueString("missing", nullptr), "");
    EXPECT_EQ(ini.valueString("name", "dflt"), "dflt"); // the next section's key is out of reach
    EXPECT_EQ(ini.valueInt("PORT", 0), 8080);
    EXPECT_EQ(ini.valueInt("empty", 7), 7);
    EXPECT_THROW(ini.valueInt("word", 0), std::invalid_argument);
    EXPECT_THROW(ini.valueInt("long", 0), std::out_of_range);
    // Only the leading number of "2.5x" is read.
    EXPECT_FLOAT_EQ(ini.valueFloat("ratio", 0), 2.5f);
    // The accepted range ends at 4294967295: one more throws out_of_range, and "-1" wraps around
    // to that maximum.
    EXPECT_EQ(ini.valueUnsignedLong("big", 0), 4294967295u);
    EXPECT_THROW(ini.valueUnsignedLong("huge", 0), std::out_of_range);
    EXPECT_EQ(ini.valueUnsignedLong("minus", 0), 4294967295u);
    // "YES" reads as true, but "on" reads as false; the default is used only for an empty value.
    EXPECT_TRUE(ini.valueBool("flag", false));
    EXPECT_FALSE(ini.valueBool("off", true));
    EXPECT_TRUE(ini.valueBool("empty", true));
    // "5s" gives 5000 ms, while "5 s" with a blank is rejected with the field and value in the
    // message.
    EXPECT_EQ(ini.valueMilliseconds("delay", 0ms), 5000ms);
    EXPECT_EQ(ini.valueMilliseconds("empty", 7ms), 7ms);
    try {
        ini.valueMilliseconds("bad", 0ms);
        FAIL() << "accepted \"5 s\"";
    } catch (const Vorn::GenericException& e) {
        EXPECT_STREQ(e.what(), "INI: Invalid duration value | field=bad | value=5 s");
    }
    EXPECT_THROW(ini.valueMilliseconds("long", 0ms), std::out_of_range);
    try {
        ini.valueMilliseconds("ages", 0ms);
        FAIL() << "accepted a duration longer than the clocks hold";
    } catch (const Vorn::GenericException& e) {
        // A value that parses but is too long for the duration type is rejected, and the message
        // names the longest accepted value in hours.
        EXPECT_STREQ(e.what(), "INI: Invalid duration value | field=ages | value=3000000h | longest=1281023h");
    }

    // Lookups do not move the position: the walk goes on from the section's first key.
    std::string key, value;
    ASSERT_TRUE(ini.nextValue(key, value));
    // The key comes back in its spelling from the file, not in the case used by the lookups.
    EXPECT_EQ(key, "Port");
    ASSERT_TRUE(ini.nextSection("NEXT"));
    EXPECT_EQ(ini.valueString("name", nullptr), "two");
    // nextSection with a name searches only forward, so a section behind the position is not
    // found, and the position stays on [next].
    EXPECT_FALSE(ini.nextSection("server")); // searching on from here
    EXPECT_EQ(ini.valueString("name", nullptr), "two");
    // setSection(nullptr) goes back to the first section in the text.
    ASSERT_TRUE(ini.setSection(nullptr));
    EXPECT_EQ(ini.valueString("name", nullptr), "one");
}

TEST(IniFileTest, ArraysCollectElementsOfRepeatedKeys)
{
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> elements;
    };
    const std::vector<std::string> dflt = {"default"};
    // Elements are split on commas with blanks trimmed, and a quoted element may hold a comma.
    // Later lines with the same key in the current section append, but the [t] line does not. A
    // character other than a comma after an element ends the list, so "a;b" gives only "a". An
    // empty value yields one empty element before a line end, but the default at the end of the
    // text.
    const std::vector<Case> cases = {
        {"quoted element keeps its comma", "[s]\nk= a , \"b,c\" ,d\n", {"a", "b,c", "d"}},
        {"repeated key appends", "[s]\nk=a,b\nother=x\nk=c\n[t]\nk=z", {"a", "b", "c"}},
        {"empty elements count", "[s]\nk=a,,b\n", {"a", "", "b"}},
        {"list ends at another character", "[s]\nk=a;b\n", {"a"}},
        {"empty value before a line end", "[s]\nk=\n", {""}},
        {"empty value at the end of the text", "[s]\nk=", dflt},
        {"missing key", "[s]\nj=1\n", dflt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IniFile ini;
        ini.fromString(c.text);
        ASSERT_TRUE(ini.setSection("s"));
        EXPECT_EQ(ini.valueStringArray("k", dflt), c.elements);
    }

    IniFile ini;
    // Each element is converted to a double; "x" in w fails, so the whole call throws
    // invalid_argument.
    ini.fromString("[s]\nv=1.5, -2, 1e3\nw=1,x\n");
    ASSERT_TRUE(ini.setSection("s"));
    EXPECT_EQ(ini.valueDoubleArray("v", {}), (std::vector<double>{1.5, -2, 1000}));
    EXPECT_EQ(ini.valueDoubleArray("none", {4}), std::vector<double>{4});
    EXPECT_THROW(ini.valueDoubleArray("w", {}), std::invalid_argument);
}

TEST(IniFileTest, OpensFilesAndEmptyReadersFindNothing)
{
    // A reader with no text loaded finds no section and returns defaults.
    IniFile ini;
    std::string section;
    EXPECT_FALSE(ini.nextSection(section));
    EXPECT_FALSE(ini.setSection(nullptr));
    EXPECT_EQ(ini.valueString("k", "d"), "d");

    Vorn::Test::TempDir dir;
    Vorn::Test::writeFile(dir / "a.ini", "[s]\r\nk=v\r\n");
    ini.open((dir / "a.ini").string());
    ASSERT_TRUE(ini.setSection("s"));
    EXPECT_EQ(ini.valueString("k", nullptr), "v");
    // close drops the loaded text, so the section can no longer be found.
    ini.close();
    EXPECT_FALSE(ini.setSection("s"));

    Vorn::Test::writeFile(dir / "bom.ini", "\xEF\xBB\xBF[bom]\nk=v");
    // A file that begins with a byte-order mark opens with its first header read normally.
    ini.open((dir / "bom.ini").string());
    ASSERT_TRUE(ini.setSection("bom"));
    EXPECT_EQ(ini.valueString("k", nullptr), "v");

    ini.fromString("[s]\nk=1\n");
    // The failed open also drops the text loaded by fromString just before.
    EXPECT_THROW(ini.open((dir / "missing.ini").string()), Vorn::GenericException);
    EXPECT_FALSE(ini.setSection("s"));
}
