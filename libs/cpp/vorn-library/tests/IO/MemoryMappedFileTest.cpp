/*
 * Exercises the memory-mapped file types against real files in a temporary folder. File maps fixed
 * windows of an existing file and hands out views that hold their own mapping, so a view outlives
 * both a later window and the File object itself; map and mapReadOnly replace the object's current
 * mapping, and unmap drops only that one. FileExtendable opens or creates a heap file readable and
 * writable by its owner only, reserves address space once through mapView, then grows the file in
 * place with extend up to that reservation. Because the base pointer stays valid, other processes
 * mapping the same file see both writes and growth.
 */
#include <gtest/gtest.h>
#include <support/TestSupport.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <Vorn/Exception.h>
#include <Vorn/IO/MemoryMapped/File.h>
#include <Vorn/IO/MemoryMapped/FileExtendable.h>

#include <cstring>
#include <filesystem>

using namespace Vorn::IO::MemoryMapped;
using Vorn::Test::messageOf;
using Vorn::Test::readFile;
using Vorn::Test::TempDir;
using Vorn::Test::waitFor;
using Vorn::Test::writeFile;

TEST(MemoryMappedFileTest, MapsWritesAndRemaps)
{
    TempDir dir;
    const auto path = dir / "data.bin";
    // Three alignment units of 'a', so a window starting at offset alignment() lies inside the
    // file and still reads 'a'.
    writeFile(path, std::string(3 * File::alignment(), 'a'));
    File file(path.string());
    EXPECT_FALSE(file.mapped());

    auto view = file.map(0, 10);
    ASSERT_EQ(view->size(), 10u);
    std::memcpy(view->data(), "0123456789", 10);
    // Writing through the view leaves the file size as it was.
    EXPECT_EQ(file.getFileSize(), 3u * File::alignment());
    EXPECT_TRUE(file.mapped());

    // A second window replaces the object's mapping, yet the earlier view stays usable.
    auto second = file.mapReadOnly(File::alignment(), 4);
    EXPECT_EQ(second->offset(), static_cast<uint64_t>(File::alignment()));
    EXPECT_EQ(std::string(second->data(), 4), "aaaa");
    // The first view is written after the second window replaced the object's mapping and read
    // after unmap, so each view keeps its own mapping.
    view->data()[0] = 'X';
    file.unmap();
    EXPECT_FALSE(file.mapped());
    EXPECT_EQ(std::string(view->data(), 3), "X12");
    // Dropping the last reference to the writable view is what the file check waits for; by then
    // the bytes written through it are in the file, followed by the untouched 'a'.
    view.reset();
    EXPECT_EQ(readFile(path).substr(0, 11), "X123456789a");
}

TEST(MemoryMappedFileTest, ViewOutlivesTheFileObject)
{
    TempDir dir;
    writeFile(dir / "f", "hello world");
    std::shared_ptr<ViewReadOnly> view;
    {
        File file((dir / "f").string());
        view = file.mapReadOnly(0, 11);
    }
    EXPECT_EQ(std::string(view->data(), view->size()), "hello world");
}

TEST(MemoryMappedFileTest, RefusesBadWindows)
{
    TempDir dir;
    writeFile(dir / "f", std::string(100, 'x'));
    File file((dir / "f").string());
    // Half the alignment is never a multiple of it, so the window start is unaligned and the
    // mapping is refused with a message naming file, offset and length.
    const uint64_t unaligned = File::alignment() / 2;
    const std::string text = messageOf([&] { file.mapReadOnly(unaligned, 10); });
    EXPECT_NE(text.find("Mapping of file \"" + (dir / "f").string() + "\" at offset " + std::to_string(unaligned) +
                        ", length 10 can not be created. | error="),
              std::string::npos)
        << text;
    // A failed map leaves the object unmapped rather than half mapped.
    EXPECT_FALSE(file.mapped());
    // The file holds 100 bytes, so a 200-byte window is refused as well; a missing file gives the
    // same wording.
    EXPECT_NE(messageOf([&] { file.map(0, 200); }).find("length 200 can not be created"), std::string::npos);
    EXPECT_NE(messageOf([&] { File((dir / "missing").string()).map(0, 1); }).find("can not be created"),
              std::string::npos);
}

TEST(MemoryMappedFileExtendableTest, MissingFileBecomesOnePage)
{
    TempDir dir;
    const auto path = dir / "heap";
    // The file does not exist yet: it is created with one 4096-byte page.
    FileExtendable file(path.string(), "");
    EXPECT_EQ(file.lastKnownFileSize(), 4096u);
    EXPECT_EQ(std::filesystem::file_size(path), 4096u);
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // With no view there is no reservation yet, so any growth exceeds it.
    EXPECT_EQ(file.reserverVirtualMemorySize(), 0u);

    // Before a view exists nothing may grow; shrinking is ignored.
    EXPECT_EQ(messageOf([&] { file.extend(8192); }),
              "FileExtendable::extend can not exceed reserved virtual memory size: 0");
    // A size below the current one leaves the file as it is and raises no error.
    file.extend(100);
    EXPECT_EQ(file.lastKnownFileSize(), 4096u);
}

TEST(MemoryMappedFileExtendableTest, GrowsInPlace)
{
    TempDir dir;
    FileExtendable file((dir / "heap").string(), "name");
    // Reserves 400000 bytes of address space for this view while the file itself stays one page.
    auto* base = static_cast<char*>(file.mapView(400000));
    EXPECT_EQ(file.reserverVirtualMemorySize(), 400000u);
    EXPECT_EQ(messageOf([&] { file.mapView(400000); }), "View allready mapped for this instance of FileExtendable");
    base[0] = 'a';
    // The new page reads as zero and is reachable through the same base pointer, since the
    // reservation already covers it.
    file.extend(8192);
    EXPECT_EQ(file.lastKnownFileSize(), 8192u);
    EXPECT_EQ(std::filesystem::file_size(dir / "heap"), 8192u);
    EXPECT_EQ(base[4096], 0);
    base[8191] = 'z';
    // The message prints the reservation in hex: 400000 is 0x61A80.
    EXPECT_EQ(messageOf([&] { file.extend(400001); }),
              "FileExtendable::extend can not exceed reserved virtual memory size: 61A80");
    // Reading the file through the file system finds the bytes written through the view at both
    // ends.
    const std::string content = readFile(dir / "heap");
    EXPECT_EQ(content[0], 'a');
    EXPECT_EQ(content[8191], 'z');
}

TEST(MemoryMappedFileExtendableTest, TwoProcessesSeeWritesAndGrowth)
{
    TempDir dir;
    const std::string path = (dir / "shared").string();
    FileExtendable parent(path, "shared");
    // volatile makes every access to the shared memory a real load or store, since the other
    // process changes it while this one polls.
    auto* base = static_cast<volatile char*>(parent.mapView(65536));
    // A flag page the child waits on, outside the file, shared across the fork.
    auto* flags =
        static_cast<volatile int*>(::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(flags, MAP_FAILED);
    flags[0] = 0;

    // After the fork each process maps the file on its own; the anonymous flag page is the only
    // other memory they share.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int rc = 1;
        try {
            FileExtendable other(path, "shared");
            auto* view = static_cast<volatile char*>(other.mapView(65536));
            // Polls for about ten seconds, 10000 times 1 ms, before giving up.
            for (int i = 0; i < 10000 && flags[0] != 1; ++i)
                ::usleep(1000);
            // The parent grew the file to 3 pages and wrote behind the first one.
            if (flags[0] == 1 && view[5000] == 'p') {
                other.extend(16384);
                view[12000] = 'c';
                rc = 0;
            }
        } catch (...) {
        }
        // Set on every path, failure and exception included, so the parent never waits forever.
        flags[1] = 1;
        ::_exit(rc);
    }
    // The parent grows and writes before raising flags[0], so the child finds both when it wakes.
    parent.extend(12288);
    base[5000] = 'p';
    flags[0] = 1;
    EXPECT_TRUE(waitFor([&] { return flags[1] == 1; }));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The child's extend to 16384 bytes shows in the file size, and its write at 12000 appears in
    // the parent's own view.
    EXPECT_EQ(std::filesystem::file_size(path), 16384u);
    EXPECT_EQ(base[12000], 'c');
    ::munmap(const_cast<int*>(flags), 4096);
}

TEST(MemoryMappedFileExtendableTest, RefusesAnythingButARegularFileOfThisUser)
{
    TempDir dir;
    // A planted link must not turn the file it points to into the heap: the target stays as it was.
    const auto target = dir / "target";
    writeFile(target, "keep");
    std::filesystem::create_symlink(target, dir / "link");
    std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "folder");
    struct Case {
        const char* name;
        const char* message;
    };
    // Each path that is not a regular file is refused, with the message each case expects.
    for (const Case& c : {Case{"link", "can not open the file"}, Case{"dangling", "can not open the file"},
                          Case{"fifo", "is not a regular file"}, Case{"folder", "can not open the file"}}) {
        SCOPED_TRACE(c.name);
        const std::string message = messageOf([&] { FileExtendable((dir / c.name).string(), ""); });
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }
    EXPECT_EQ(readFile(target), "keep");
    // Opening through the dangling link does not create its target.
    EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));

    // Changing a file's owner needs root, so the rest runs only then.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a file of another user can only be made as root";
    }
    const auto foreign = dir / "foreign";
    writeFile(foreign, "theirs");
    // 65534 is taken as a user and group id other than the test's own.
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    const std::string message = messageOf([&] { FileExtendable(foreign.string(), ""); });
    EXPECT_NE(message.find("is not a regular file of this user"), std::string::npos) << message;
    // The refused file keeps its content.
    EXPECT_EQ(readFile(foreign), "theirs");
}
