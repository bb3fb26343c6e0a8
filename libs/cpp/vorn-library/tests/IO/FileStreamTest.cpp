/*
 * Tests FileStream through real files in a temporary directory: its open modes, reading, writing,
 * seeking, error messages and descriptor flags. It also tests BufferedInputStream and
 * BufferedOutputStream over RecordingStream, an in-memory stream. RecordingStream logs the size of
 * every inner read and write, counts flushes and can cap how much each write accepts. expectThrows
 * turns an expected GenericException into its message text, so the tests can compare whole error
 * strings.
 */
#include <Vorn/Exception.h>
#include <Vorn/IO/BufferedInputStream.h>
#include <Vorn/IO/BufferedOutputStream.h>
#include <Vorn/IO/FileStream.h>
#include <Vorn/IO/MemoryStream.h>

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

using namespace Vorn::IO;
using Vorn::Test::readFile;
using Vorn::Test::TempDir;
using Vorn::Test::writeFile;

namespace {

// Only GenericException is caught; any other exception propagates. If nothing is thrown, the test
// is marked failed and an empty string is returned, so the caller's comparison fails too.
std::string expectThrows(const std::function<void()>& call)
{
    try {
        call();
    } catch (const Vorn::GenericException& e) {
        return e.what();
    }
    ADD_FAILURE() << "no exception";
    return {};
}

/// An inner stream that records each write and can take at most `limit` bytes per call.
struct RecordingStream : MemoryStream {
    RecordingStream() { create(); }
    int capabilities() const override { return StreamCapability::Write | StreamCapability::Position; }
    // The requested size is logged before the cap applies. With limit 3, a 10-byte request is
    // logged as 10 but takes only 3, which forces callers to repeat for the rest.
    uint64_t write(const void* data, uint64_t size) override
    {
        writes.push_back(size);
        return MemoryStream::write(data, std::min(size, limit));
    }
    uint64_t read(void* buffer, uint64_t size) override
    {
        reads.push_back(size);
        return MemoryStream::read(buffer, size);
    }
    void flush() override { ++flushes; }
    // The text is built from the whole content up to the length, whatever the current position is.
    std::string text() const { return std::string(reinterpret_cast<const char*>(data()), written()); }
    // getLength is not const, hence the cast.
    uint64_t written() const { return const_cast<RecordingStream*>(this)->getLength(); }

    std::vector<uint64_t> writes;
    std::vector<uint64_t> reads;
    // UINT64_MAX means no cap, so writes are taken whole.
    uint64_t limit = UINT64_MAX;
    int flushes = 0;
};

} // namespace

TEST(FileStreamTest, CapabilitiesFollowTheOpenMode)
{
    TempDir dir;
    const std::string path = (dir / "f.bin").string();
    writeFile(path, "0123456789");
    struct Case {
        int mode;
        int capabilities;
    };
    // Each open mode is checked against the exact capability mask it must report. SCOPED_TRACE
    // tags any failure with the mode.
    for (const Case& c : {Case{1, 0x1D}, Case{0x12, 0x1E}, Case{3, 0x1F}, Case{0x13, 0x1F}}) {
        SCOPED_TRACE(c.mode);
        FileStream stream(path, c.mode);
        EXPECT_TRUE(stream.opened());
        EXPECT_EQ(stream.capabilities(), c.capabilities);
        // getName gives only the final path component, while getPath gives the full path as
        // passed.
        EXPECT_EQ(stream.getName(), "f.bin");
        EXPECT_EQ(stream.getPath(), path);
    }
    FileStream closed;
    // A stream that was never opened reports no capabilities.
    EXPECT_EQ(closed.capabilities(), 0);
}

TEST(FileStreamTest, ReadsPeeksAndSeeks)
{
    TempDir dir;
    const std::string path = (dir / "ten").string();
    writeFile(path, "0123456789");
    FileStream stream(path, FileStream::In);
    char buffer[16] = {};
    // Peek leaves the position in place, so the following read returns the same "012".
    EXPECT_EQ(stream.peek(buffer, 3), 3u);
    EXPECT_EQ(std::string(buffer, 3), "012");
    EXPECT_EQ(stream.read(buffer, 3), 3u);
    EXPECT_EQ(std::string(buffer, 3), "012");

    // With 10 bytes in the file, -2 from the end lands at 8.
    stream.seek(-2, SeekMode::END);
    EXPECT_EQ(stream.getPosition(), 8);
    EXPECT_EQ(stream.getLength(), 10);
    EXPECT_EQ(stream.getPosition(), 8); // getLength keeps the position
    stream.seek(0, SeekMode::END);
    EXPECT_EQ(stream.getPosition(), 10);

    writeFile(path, "abcd");
    FileStream shortFile(path, FileStream::In);
    // The file now holds 4 bytes. A 10-byte read returns 4, the next returns 0 and sets eof, and
    // readLine at the end gives an empty string.
    EXPECT_EQ(shortFile.read(buffer, 10), 4u);
    EXPECT_EQ(shortFile.read(buffer, 10), 0u);
    EXPECT_TRUE(shortFile.eof());
    EXPECT_EQ(shortFile.readLine(), "");
}

TEST(FileStreamTest, ReadsAndWritesAlternateWithoutSeeking)
{
    TempDir dir;
    const std::string path = (dir / "update").string();
    FileStream stream;
    stream.openCreate(path, FileStream::In | FileStream::Out);
    // "line one\r\n" is 10 bytes and "line two\n" is 9, 19 in all.
    EXPECT_EQ(stream.write("line one\r\nline two\n", 19), 19u);
    stream.seek(0, SeekMode::BEGIN);
    EXPECT_EQ(stream.readLine(), "line one");
    // readLine left the position at 10, so "LINE" overwrites bytes 10 to 13. The next readLine
    // resumes at byte 14 and yields " two", with no seek in between.
    EXPECT_EQ(stream.write("LINE", 4), 4u);
    EXPECT_EQ(stream.readLine(), " two");
    stream.flush();
    EXPECT_EQ(readFile(path), "line one\r\nLINE two\n");
}

TEST(FileStreamTest, FailuresNameTheOperation)
{
    TempDir dir;
    FileStream stream;
    const std::string missing = (dir / "no" / "file").string();
    EXPECT_EQ(expectThrows([&] { stream.open(missing, FileStream::In); }),
              "The file \"" + missing + "\" can not be opened. | error=No such file or directory");
    EXPECT_FALSE(stream.opened());
    EXPECT_EQ(stream.getName(), "");
    EXPECT_EQ(stream.getPath(), "");

    char byte = 0;
    // A zero-byte read on a closed stream returns 0 without throwing; only a real read of 1 byte
    // fails.
    EXPECT_EQ(stream.read(&byte, 0), 0u);
    EXPECT_EQ(expectThrows([&] { stream.read(&byte, 1); }),
              "Can not read from file stream. | error=File is not opened.");
    EXPECT_EQ(expectThrows([&] { stream.write(&byte, 1); }),
              "Can not write to file stream. | error=File is not opened.");
    EXPECT_EQ(expectThrows([&] { stream.flush(); }), "Can not flush file stream. | error=File is not opened");
    EXPECT_EQ(expectThrows([&] { stream.getLength(); }), "Can not get file stream length. | error=File is not opened.");
    EXPECT_EQ(expectThrows([&] { stream.seek(0, SeekMode::BEGIN); }),
              "Can not seek in file stream. | error=File is not opened.");

    const std::string path = (dir / "x").string();
    writeFile(path, "abc");
    FileStream open(path, FileStream::In);
    EXPECT_THROW(open.setEof(), Vorn::NotSupportedException);
    // Only the start of the message is compared: rfind with position 0 returns 0 only for a prefix
    // match.
    EXPECT_EQ(
        expectThrows([&] { open.seek(-5, SeekMode::BEGIN); }).rfind("The seek operation on file stream failed.", 0),
        0u);
}

TEST(FileStreamTest, AFullDeviceIsAWriteFailure)
{
    // /dev/full can be opened, but every write to it fails with ENOSPC. The error must surface
    // from write itself.
    FileStream full("/dev/full", 0x12);
    EXPECT_EQ(expectThrows([&] { full.write("abc", 3); }),
              "The write operation on file stream failed. | error=No space left on device");
}

TEST(FileStreamTest, SecondOpenReplacesTheFirstFile)
{
    TempDir dir;
    const std::string first = (dir / "first").string();
    const std::string second = (dir / "second").string();
    writeFile(first, "first");
    writeFile(second, "second");
    FileStream stream(first, FileStream::In);
    // The reopen moves the stream to the second file. The write of "S" at offset 0 then changes
    // "second" to "Second" and leaves the first file untouched.
    stream.open(second, FileStream::In | FileStream::Out);
    EXPECT_EQ(stream.getName(), "second");
    EXPECT_EQ(stream.capabilities(), 0x1F);
    EXPECT_EQ(stream.toString(), "second");
    stream.seek(0, SeekMode::BEGIN);
    stream.write("S", 1);
    stream.close();
    EXPECT_EQ(readFile(first), "first");
    EXPECT_EQ(readFile(second), "Second");

    // A failing second open leaves nothing open.
    FileStream again(first, FileStream::In);
    // When the second open fails, the stream is left with no file open at all, not the earlier
    // one.
    EXPECT_THROW(again.open((dir / "missing").string(), FileStream::In), Vorn::GenericException);
    EXPECT_FALSE(again.opened());
}

TEST(FileStreamTest, CreateEmptiesAndDescriptorIsCloseOnExec)
{
    TempDir dir;
    const std::string path = (dir / "c").string();
    writeFile(path, "content");
    // The static create empties an existing file.
    FileStream::create(path);
    EXPECT_EQ(readFile(path), "");

    FileStream stream(path, FileStream::In);
    bool anyInheritable = false;
    // The scan goes through this process's descriptors in /proc and picks out those that link to
    // the file. It fails if any of them lacks FD_CLOEXEC. Entries whose link cannot be read are
    // skipped through the error code.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(entry.path(), ec) == std::filesystem::path(path)) {
            const int fd = std::stoi(entry.path().filename().string());
            anyInheritable |= (fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0;
        }
    }
    EXPECT_FALSE(anyInheritable);
}

TEST(FileStreamTest, BufferedInputReadsAheadOnce)
{
    RecordingStream inner;
    inner.write("0123456789", 10);
    inner.seek(0, SeekMode::BEGIN);
    BufferedInputStream stream(inner, 4);
    EXPECT_EQ(stream.bufferMaxSize(), 4u);
    EXPECT_EQ(stream.capabilities(), StreamCapability::Position | StreamCapability::Peek);
    char buffer[16] = {};
    // Each of the first two 3-byte reads causes one inner read, and that inner read is 4 bytes:
    // the size of the buffer, not of the request.
    EXPECT_EQ(stream.read(buffer, 3), 3u);
    EXPECT_EQ(inner.reads, (std::vector<uint64_t>{4}));
    EXPECT_EQ(stream.read(buffer, 3), 3u);
    EXPECT_EQ(std::string(buffer, 3), "345");
    EXPECT_EQ(inner.reads, (std::vector<uint64_t>{4, 4}));
    // Eight bytes are asked for, but only "6789" is left in the source, so peek returns 4.
    EXPECT_EQ(stream.peek(buffer, 8), 4u);
    EXPECT_EQ(std::string(buffer, 4), "6789");
    // advancePos skips "67" without copying, which leaves "89" for the read.
    stream.advancePos(2);
    EXPECT_EQ(stream.read(buffer, 8), 2u);
    EXPECT_EQ(std::string(buffer, 2), "89");
    EXPECT_EQ(stream.read(buffer, 8), 0u);
}

TEST(FileStreamTest, BufferedOutputPassesLargeWritesThrough)
{
    RecordingStream inner;
    BufferedOutputStream stream(inner, 4);
    // Three bytes fit in the 4-byte buffer, so nothing reaches the inner stream yet.
    EXPECT_EQ(stream.write("abc", 3), 3u);
    EXPECT_TRUE(inner.writes.empty());
    // "abcd" fills the buffer and goes out as one 4-byte write. Then 8 of the remaining 9 bytes go
    // straight through, and "m" stays buffered.
    EXPECT_EQ(stream.write("defghijklm", 10), 10u);
    EXPECT_EQ(inner.writes, (std::vector<uint64_t>{4, 8}));
    // The position counts bytes that are still buffered, 3 + 10 = 13.
    EXPECT_EQ(stream.getPosition(), 13);
    stream.flush();
    // The flush writes the single buffered "m" and forwards one flush to the inner stream.
    EXPECT_EQ(inner.writes, (std::vector<uint64_t>{4, 8, 1}));
    EXPECT_EQ(inner.flushes, 1);
    EXPECT_EQ(inner.text(), "abcdefghijklm");
}

TEST(FileStreamTest, BufferedOutputLosesNoBytes)
{
    // Short inner writes are repeated for the rest.
    RecordingStream shortWriter;
    // Every inner write takes at most 3 bytes, so the buffered stream must call again until all 12
    // bytes are out.
    shortWriter.limit = 3;
    {
        BufferedOutputStream stream(shortWriter, 4);
        stream.write("0123456789", 10);
        stream.write("ab", 2);
        // The destructor flushes what is still buffered.
    }
    EXPECT_EQ(shortWriter.text(), "0123456789ab");

    // An inner stream that takes nothing is an error, not silent loss.
    RecordingStream stuck;
    // With limit 0, each inner write takes nothing. The flush then throws instead of looping or
    // dropping the byte.
    stuck.limit = 0;
    BufferedOutputStream stream(stuck, 2);
    stream.write("a", 1);
    EXPECT_THROW(stream.flush(), Vorn::GenericException);
    // Once the inner stream takes data again, the kept byte goes out exactly once.
    stuck.limit = UINT64_MAX;
    stream.flush();
    stream.flush();
    EXPECT_EQ(stuck.text(), "a");
    // A buffer size of 0 is rejected at construction.
    EXPECT_THROW(BufferedOutputStream(stuck, 0), Vorn::ArgumentException);
}

TEST(FileStreamTest, BufferedOutputOverAFile)
{
    TempDir dir;
    const std::string path = (dir / "out").string();
    FileStream file(path, 0x12);
    {
        // 1000 lines of 11 bytes each give 11000 bytes. The 16384-byte buffer holds the tail, and
        // the destructor at the end of the block writes it out before the file is closed.
        BufferedOutputStream stream(file, 16384);
        for (int i = 0; i < 1000; ++i) {
            stream.write("0123456789\n", 11);
        }
    }
    file.close();
    EXPECT_EQ(readFile(path).size(), 11000u);
}
