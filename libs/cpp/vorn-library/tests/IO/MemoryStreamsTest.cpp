/*
 * Checks the in-memory streams behind IStream: MemoryStream, which is closed until create() gives
 * it a buffer of its own, or reads a caller's text it never writes; StringStream over a
 * std::string, writable or read-only depending on how it is passed; NullStream; and the defaults
 * of AbstractStream. Each test sets a stream up, seeks, reads or writes, and compares positions,
 * lengths, contents and the exact exception texts. Where the two kinds differ, the tests pin the
 * difference: memory overwrites and throws on a bad seek, while a string inserts and clamps.
 */
#include <Vorn/Exception.h>
#include <Vorn/IO/MemoryStream.h>
#include <Vorn/IO/NullStream.h>
#include <Vorn/IO/StringStream.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace Vorn::IO;

namespace {

// Reads until eof() reports true, so a stream ending in a line feed yields no trailing empty line:
// "\n" gives one empty line.
std::vector<std::string> allLines(IStream& stream)
{
    std::vector<std::string> lines;
    while (!stream.eof()) {
        lines.push_back(stream.readLine());
    }
    return lines;
}

} // namespace

TEST(MemoryStreamsTest, CapabilitiesFollowWritability)
{
    MemoryStream closed;
    // Built on a caller's text, this stream can be read but not written.
    MemoryStream borrowed("abc");
    MemoryStream owned;
    // create() opens the stream with a buffer of its own.
    owned.create();
    std::string text = "abcd";
    StringStream writable(text);
    const std::string constText = "abcd";
    // A const string yields a read-only stream, a non-const one a writable stream.
    StringStream readOnly(constText);
    NullStream null;
    // Both texts are temporaries, so only the flag decides which one is read-only.
    StringStream flaggedReadOnly(std::string("abcd"), true);
    StringStream flaggedWritable(std::string("abcd"), false);

    struct Case {
        const char* name;
        IStream& stream;
        int capabilities;
    };
    // Only the streams that cannot be written report a mask below 0xFFFF; closed memory and the
    // null stream still report the full mask.
    for (const Case& c : {Case{"closed memory", closed, 0xFFFF}, Case{"borrowed memory", borrowed, 0xFFFD},
                          Case{"owned memory", owned, 0xFFFF}, Case{"writable string", writable, 0xFFFF},
                          Case{"read-only string", readOnly, 0xFFDD}, Case{"null", null, 0xFFFF},
                          Case{"flagged read-only string", flaggedReadOnly, 0xFFDD},
                          Case{"flagged writable string", flaggedWritable, 0xFFFF}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.stream.capabilities(), c.capabilities);
    }
    // The borrowed text's length leaves out its terminating NUL: 3 for "abc".
    EXPECT_EQ(borrowed.getLength(), 3);
}

TEST(MemoryStreamsTest, ClosedMemoryStreamRefusesUntilCreated)
{
    MemoryStream stream;
    char byte = 0;
    // Reading, writing and truncating all fail before create(), each with an error naming the
    // operation and that the stream is not open.
    EXPECT_THROW(stream.read(&byte, 1), Vorn::InvalidOperationException);
    try {
        stream.write("x", 1);
        FAIL();
    } catch (const Vorn::InvalidOperationException& e) {
        EXPECT_STREQ(e.what(), "Can not write to memory stream. | error=Stream is not opened.");
    }
    try {
        stream.setEof();
        FAIL();
    } catch (const Vorn::InvalidOperationException& e) {
        EXPECT_STREQ(e.what(), "Can not set end of file on memory stream. | error=Stream is not opened.");
    }
    stream.create();
    // After create() the same write succeeds and sets the length.
    EXPECT_EQ(stream.write("xy", 2), 2u);
    EXPECT_EQ(stream.getLength(), 2);
}

TEST(MemoryStreamsTest, ReadOnlyMemoryStreamNeverTouchesTheCallersText)
{
    const char text[] = "abc";
    MemoryStream stream(text);
    try {
        stream.write("x", 1);
        FAIL();
    } catch (const Vorn::InvalidOperationException& e) {
        EXPECT_STREQ(e.what(), "Can not write to memory stream. | error=Stream is readonly.");
    }
    EXPECT_THROW(stream.setEof(), Vorn::InvalidOperationException);
    // create() replaces the borrowed text with a buffer of the stream's own, so the write lands
    // there, the caller's array keeps "abc" and the stream reports the full mask.
    stream.create();
    stream.write("zz", 2);
    EXPECT_STREQ(text, "abc");
    EXPECT_EQ(stream.capabilities(), 0xFFFF);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(stream.data()), 2), "zz");
}

TEST(MemoryStreamsTest, MemoryOverwritesWhereStringInserts)
{
    MemoryStream memory;
    memory.create();
    memory.write("abcd", 4);
    // Writing "xy" at position 1 over "abcd" replaces b and c: the result is "axyd" and the length
    // stays 4.
    memory.seek(1, SeekMode::BEGIN);
    memory.write("xy", 2);
    memory.seek(0, SeekMode::BEGIN);
    EXPECT_EQ(memory.toString(), "axyd");
    EXPECT_EQ(memory.getLength(), 4);

    std::string text = "abcd";
    StringStream string(text);
    string.seek(1, SeekMode::BEGIN);
    // The string stream inserts instead, giving "axybcd", and the position ends just past the
    // inserted bytes, at 3.
    string.write("xy", 2);
    EXPECT_EQ(std::string(string), "axybcd");
    EXPECT_EQ(string.getPosition(), 3);
}

TEST(MemoryStreamsTest, SeekRules)
{
    // Memory: strict, END counts backwards. String: clamped, END counts backwards.
    struct Case {
        int64_t start;
        int64_t offset;
        SeekMode mode;
        int64_t memory; // -1: throws
        int64_t string;
    };
    // Each row starts in "abcd" at start, then seeks; for END the offset counts back from the end,
    // so 1 gives 3. Memory throws and keeps its position when the target leaves 0 to 4; the string
    // clamps it, so 5 from BEGIN gives 4 and -3 from 1 gives 0. An unknown mode puts memory at 0
    // and the string at the offset, 2.
    const Case cases[] = {
        {0, 1, SeekMode::END, 3, 3},
        {0, 0, SeekMode::END, 4, 4},
        {0, 5, SeekMode::BEGIN, -1, 4},
        {1, -3, SeekMode::CURRENT, -1, 0},
        {2, 1, SeekMode::CURRENT, 3, 3},
        {0, -1, SeekMode::END, -1, 4},
        {3, 2, static_cast<SeekMode>(7), 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "start=" << c.start << " offset=" << c.offset
                                        << " mode=" << static_cast<int>(c.mode));
        MemoryStream memory;
        memory.create();
        memory.write("abcd", 4);
        memory.seek(c.start, SeekMode::BEGIN);
        if (c.memory < 0) {
            try {
                memory.seek(c.offset, c.mode);
                FAIL();
            } catch (const Vorn::InvalidOperationException& e) {
                EXPECT_STREQ(e.what(), "Can not seek memory stream. | error=Invalid position.");
            }
            // A refused seek leaves the position where it was.
            EXPECT_EQ(memory.getPosition(), c.start);
        } else {
            memory.seek(c.offset, c.mode);
            EXPECT_EQ(memory.getPosition(), c.memory);
        }
        std::string text = "abcd";
        StringStream string(text);
        string.seek(c.start, SeekMode::BEGIN);
        string.seek(c.offset, c.mode);
        EXPECT_EQ(string.getPosition(), c.string);
    }
}

TEST(MemoryStreamsTest, ReadsAndSetEof)
{
    MemoryStream stream;
    stream.create();
    stream.write("abcdef", 6);
    stream.seek(4, SeekMode::BEGIN);
    char buffer[8] = {};
    // A zero-length read returns 0 at once.
    EXPECT_EQ(stream.read(buffer, 0), 0u);
    // peek copies the two remaining bytes without moving, so the read that follows gets the same
    // "ef".
    EXPECT_EQ(stream.peek(buffer, 8), 2u);
    EXPECT_EQ(stream.read(buffer, 8), 2u);
    EXPECT_EQ(std::string(buffer, 2), "ef");
    // At the end a read returns 0 and eof() turns true.
    EXPECT_EQ(stream.read(buffer, 8), 0u);
    EXPECT_EQ(stream.getPosition(), 6);
    EXPECT_TRUE(stream.eof());

    stream.seek(2, SeekMode::BEGIN);
    // setEof cuts the data at the current position: the length becomes 2, then 0.
    stream.setEof();
    EXPECT_EQ(stream.getLength(), 2);
    stream.seek(0, SeekMode::BEGIN);
    stream.setEof();
    EXPECT_EQ(stream.getLength(), 0);
    // With nothing left the stream holds no buffer, yet it stays open and takes the next write.
    EXPECT_EQ(stream.data(), nullptr);
    EXPECT_EQ(stream.write("q", 1), 1u); // still open
}

TEST(MemoryStreamsTest, ReadOnlyStringStreamRefusesChanges)
{
    const std::string text = "abcd";
    StringStream stream(text);
    try {
        stream.write("x", 1);
        FAIL();
    } catch (const Vorn::InvalidOperationException& e) {
        EXPECT_STREQ(e.what(), "Can not write to stream. | error=Stream is readonly.");
    }
    try {
        stream.setEof();
        FAIL();
    } catch (const Vorn::InvalidOperationException& e) {
        EXPECT_STREQ(e.what(), "Can not set end of file on stream. | error=Stream is readonly.");
    }
    // Both refusals leave the text as it was.
    EXPECT_EQ(std::string(stream), "abcd");
}

TEST(MemoryStreamsTest, ToStringOfStringStreamDoesNotMoveButDefaultDoes)
{
    const std::string text = "abcd";
    StringStream string(text);
    string.seek(1, SeekMode::BEGIN);
    // A string stream's toString returns the rest from the position without moving, so a second
    // call gives the same "bcd".
    EXPECT_EQ(string.toString(), "bcd");
    EXPECT_EQ(string.toString(), "bcd");

    MemoryStream memory(text.c_str());
    memory.seek(1, SeekMode::BEGIN);
    // The default toString reads the rest, which moves the position to the end, so a second call
    // returns nothing.
    EXPECT_EQ(memory.toString(), "bcd");
    EXPECT_EQ(memory.toString(), "");

    // Copy: the string stream writes its rest in one call and ends at the end.
    std::string target;
    StringStream sink(target);
    // The source is still at position 1, so the copy carries "bcd".
    string.copy(sink);
    EXPECT_EQ(std::string(sink), "bcd");
    EXPECT_TRUE(string.eof());
}

TEST(MemoryStreamsTest, MoveLeavesSourceEmpty)
{
    std::string text = "abc";
    StringStream source(text);
    source.seek(1, SeekMode::BEGIN);
    // The new stream keeps text and position; the source is left with an empty text.
    StringStream moved(std::move(source));
    EXPECT_EQ(moved.getPosition(), 1);
    EXPECT_EQ(std::string(moved), "abc");
    EXPECT_EQ(std::string(source), ""); // NOLINT(bugprone-use-after-move)
}

TEST(MemoryStreamsTest, ReadLineSplitsOnLineFeedOnly)
{
    struct Case {
        std::string input;
        std::vector<std::string> lines;
    };
    // A line longer than one read chunk has to be joined across reads.
    const std::string longLine(300, 'x');
    const std::string chunkEdge = std::string(127, 'y') + "\r\nz"; // CR ends one chunk, LF starts the next
    // A CR is dropped only right before LF; a lone CR, even at the very end, stays in the line.
    const Case cases[] = {
        {"ab\r\ncd\nef", {"ab", "cd", "ef"}},
        {"\n", {""}},
        {longLine + "\nrest", {longLine, "rest"}},
        {chunkEdge, {std::string(127, 'y'), "z"}},
        // A NUL byte and a lone CR belong to the line; nothing after them is lost.
        {std::string("a\0b\rc\nd", 7), {std::string("a\0b\rc", 5), "d"}},
        {"last\r", {"last\r"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.input));
        StringStream stream(c.input);
        EXPECT_EQ(allLines(stream), c.lines);
        // Once the data is used up, readLine returns an empty string.
        EXPECT_EQ(stream.readLine(), "");
    }
}

TEST(MemoryStreamsTest, UnreadMovesBackWithinTheData)
{
    MemoryStream stream("abcdefg");
    char buffer[8];
    stream.read(buffer, 2);
    try {
        // Only two bytes have been read, so unreading three would go before the start and is
        // refused as an invalid argument.
        stream.unread(buffer, 3);
        FAIL();
    } catch (const Vorn::ArgumentException& e) {
        EXPECT_STREQ(e.what(), "Operation argument is invalid");
    }
    stream.read(buffer, 3);
    // After five bytes in all, unreading three moves back to position 2.
    stream.unread(buffer, 3);
    EXPECT_EQ(stream.getPosition(), 2);
}

TEST(MemoryStreamsTest, DefaultsOfTheAbstractStream)
{
    // An empty subclass shows what AbstractStream does without overrides.
    struct Bare : AbstractStream {};
    Bare bare;
    char byte = 0;
    // It reports no capabilities and flush does nothing, while each operation listed below throws
    // NotSupportedException.
    EXPECT_EQ(bare.capabilities(), 0);
    EXPECT_NO_THROW(bare.flush());
    for (auto call : std::vector<std::function<void()>>{[&] { bare.read(&byte, 1); }, [&] { bare.write(&byte, 1); },
                                                        [&] { bare.seek(0, SeekMode::BEGIN); }, [&] { bare.eof(); },
                                                        [&] { bare.setEof(); }, [&] { bare.readLine(); }}) {
        try {
            call();
            FAIL();
        } catch (const Vorn::NotSupportedException& e) {
            EXPECT_STREQ(e.what(), "Operation is not supported");
        }
    }
}
