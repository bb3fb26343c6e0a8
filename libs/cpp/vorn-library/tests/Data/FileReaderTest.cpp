/*
 * Tests FileReader's static save and load for byte strings, and saveWide and loadWide for UTF-16
 * text, in a temporary directory.
 */
#include <Vorn/Data/FileReader.h>
#include <Vorn/Exception.h>

#include "support/TestSupport.h"

#include <gtest/gtest.h>

using Vorn::Data::FileReader;

TEST(FileReaderTest, SavesAndLoadsBytesAsStored)
{
    Vorn::Test::TempDir dir;
    const std::string path = (dir / "data.bin").string();
    // 14 bytes with a leading UTF-8 byte-order mark and embedded NULs. Loading returns them
    // unchanged, so neither is stripped.
    const std::string bytes("\xEF\xBB\xBFzero\0bytes\0", 14);
    FileReader::save(path, std::string(1000, 'x'));
    FileReader::save(path, bytes); // a shorter save leaves only the new content
    EXPECT_EQ(FileReader::load(path), bytes);
    // Only the part of the path before the NUL names the file.
    EXPECT_EQ(FileReader::load(path + std::string("\0ignored", 8)), bytes);

    FileReader::save(path, "");
    EXPECT_EQ(FileReader::load(path), "");
    EXPECT_EQ(FileReader::loadWide(path), u"");
    EXPECT_THROW(FileReader::load((dir / "missing").string()), Vorn::GenericException);
}

TEST(FileReaderTest, SavesAndLoadsUtf16LittleEndian)
{
    Vorn::Test::TempDir dir;
    const std::string path = (dir / "text.txt").string();
    // A byte-order mark, a character outside the basic plane and a NUL all survive the round trip.
    const std::u16string text = u"\uFEFFh\u00E9 \U0001F600\0end";
    FileReader::saveWide(path, text);
    EXPECT_EQ(FileReader::loadWide(path), text);

    // The same bytes as the iconv tool writes for UTF-16LE (it adds no byte-order mark).
    const auto tool =
        Vorn::Test::runChild({"/usr/bin/iconv", "-f", "UTF-8", "-t", "UTF-16LE"}, {}, "h\xC3\xA9 \xF0\x9F\x98\x80");
    FileReader::saveWide(path, u"h\u00E9 \U0001F600");
    EXPECT_EQ(FileReader::load(path), tool.out);

    // Three bytes are not a whole number of UTF-16 units, so loadWide must reject them.
    FileReader::save(path, "abc");
    EXPECT_EQ(FileReader::load(path), "abc");
    try {
        FileReader::loadWide(path);
        FAIL() << "no exception";
    } catch (const Vorn::GenericException& e) {
        EXPECT_EQ(std::string(e.what()),
                  "File \"" + path +
                      "\" can not be loaded into wide string. | error=Size does not match size of wide char");
    }
}
