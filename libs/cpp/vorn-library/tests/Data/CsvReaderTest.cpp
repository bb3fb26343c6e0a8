/*
 * Tests for CsvReader, which splits text into rows of ';'-separated fields with double-quote
 * quoting. readText reads a string through a StringStream into a new Rows. Python's csv module,
 * run as a child process, serves as the reference for quoted fields. readFile is tested for
 * appending to existing rows and for throwing on a missing file.
 */
#include <Vorn/Data/CsvReader.h>
#include <Vorn/Exception.h>
#include <Vorn/IO/StringStream.h>

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Vorn::Data::CsvReader;
using Rows = CsvReader::Rows;

namespace {

Rows readText(const std::string& text)
{
    const std::string source = text;
    Vorn::IO::StringStream stream(source);
    Rows rows;
    CsvReader().read(stream, rows);
    return rows;
}

} // namespace

TEST(CsvReaderTest, SplitsQuotedAndUnquotedFields)
{
    struct Case {
        const char* name;
        std::string text;
        Rows rows;
    };
    // A closing quote ends the quoted part, and any text after it is appended. Quotes inside an
    // unquoted field are kept. Blanks are never trimmed, and a line that is empty or only blanks
    // is skipped. A line ending in ';' gives an empty last field.
    const std::vector<Case> cases = {
        {"plain fields", "a;b;c\n", {{"a", "b", "c"}}},
        {"quoted separator and doubled quote", "\"x;y\";\"say \"\"hi\"\"\";z", {{"x;y", "say \"hi\"", "z"}}},
        {"line ending in ; has an empty last field", "a;\n;\n", {{"a", ""}, {"", ""}}},
        {"text after a closing quote is appended", "\"ab\"cd;e", {{"abcd", "e"}}},
        {"quote inside an unquoted field stays", "a\"b;c", {{"a\"b", "c"}}},
        {"no trimming inside fields", "  a ; b \t", {{"  a ", " b \t"}}},
        {"empty quoted field", "\"\"", {{""}}},
        {"blank lines are skipped", "a\n\n \t \r\nb\r\n", {{"a"}, {"b"}}},
        {"empty text", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(readText(c.text), c.rows);
    }
}

TEST(CsvReaderTest, OpenQuoteAtTheEndOfALineNamesTheLine)
{
    try {
        readText("a;b\n   \n\"open;x\nc\n");
        FAIL() << "accepted an open quote";
    } catch (const Vorn::GenericException& e) {
        EXPECT_STREQ(e.what(), "CSV reader: Unexpected end of line | line=3");
    }
}

TEST(CsvReaderTest, AgreesWithPythonCsvOnQuotedFields)
{
    const std::string text = "a;\"b;c\";d\n\"x\"\"y\";z\n\"\";;\"q\"\n\"lead\"tail;2\n k ; \"v\" \n";
    // Python gets the same text on stdin. Fields are joined with the control characters \x1f and
    // \x1e, which appear nowhere in the text, so rows and fields can be compared as one string.
    const auto python = Vorn::Test::runChild({"/usr/bin/python3", "-c",
                                              "import csv, sys\n"
                                              "for row in csv.reader(sys.stdin.read().splitlines(), delimiter=';'):\n"
                                              "    sys.stdout.write('\\x1f'.join(row) + '\\x1e')\n"},
                                             {}, text);
    ASSERT_EQ(python.exitCode, 0) << python.err;
    std::string ours;
    for (const auto& row : readText(text)) {
        for (size_t i = 0; i < row.size(); ++i)
            ours += (i ? "\x1f" : "") + row[i];
        ours += "\x1e";
    }
    EXPECT_EQ(ours, python.out);
}

TEST(CsvReaderTest, ReadsFilesAndAppendsRows)
{
    Vorn::Test::TempDir dir;
    // The file uses CR LF line endings, and the quoted field holds the separator.
    Vorn::Test::writeFile(dir / "words.csv", "id;text\r\nhello;\"Hello; world\"\r\n");
    Rows rows = {{"kept"}};
    // readFile appends after the row already in rows instead of clearing it.
    CsvReader().readFile((dir / "words.csv").string(), rows);
    EXPECT_EQ(rows, (Rows{{"kept"}, {"id", "text"}, {"hello", "Hello; world"}}));
    EXPECT_THROW(CsvReader().readFile((dir / "missing.csv").string(), rows), Vorn::GenericException);
}
