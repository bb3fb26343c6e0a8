/*
 * Exercises the log sinks. For LogFile it covers the line format and escaping, many threads, file
 * permissions, full disks and refusing links and pipes. For LogFileRotating it covers size limits,
 * stale rotation files and nearly full disks, run through runOnSmallDisk. It also covers
 * LevelFilter's two-level check, LogString's buffer and limit, and LogStdOut's prefixes. A
 * ThreadContext sets the thread number and name fields of the records written inside its scope.
 */
#include <Vorn/Console/AnsiColor.h>
#include <Vorn/Exception.h>
#include <Vorn/Log/LevelFilter.h>
#include <Vorn/Log/LogFile.h>
#include <Vorn/Log/LogFileRotating.h>
#include <Vorn/Log/LogNull.h>
#include <Vorn/Log/LogStdOut.h>
#include <Vorn/Log/LogString.h>
#include <Vorn/Log/ThreadContext.h>

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace Vorn::Log;

namespace {

// Splits on '\n' only, so each line of a log file keeps its trailing '\r'. A final line break adds
// no empty entry.
std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

/// Counts the records that reach it, whatever its level check says.
class CountingLog : public ILog {
public:
    // reached counts every call and kept counts only those its own minimal level allows. Together
    // they show which records a filter passed on and which of those the inner log would keep.
    void log(Level level, const std::string&, const std::string&, DataType, const char*, int) override
    {
        ++reached;
        if (levelEnabled(level)) {
            ++kept;
        }
    }
    int reached = 0;
    int kept = 0;
};

} // namespace

// A record line has tab-separated fields: time, level, thread number, context name, message,
// file(line) and data, then CRLF. The blocks set and drop ThreadContext between records, so each
// field can be seen both filled and empty.
TEST(LogFileTest, WritesTheLineFormat)
{
    Vorn::Test::TempDir dir;
    const auto path = dir / "log.txt";
    // Existing content ending in CRLF; it must still be the first line afterwards, so the file is
    // appended to, not truncated.
    Vorn::Test::writeFile(path, "existing\r\n");
    {
        LogFile log(path.string());
        {
            // Name "PHP" and number 1001 appear only in records written inside this block. Outside
            // it, records show 0 and an empty name.
            ThreadContext context("PHP", 1001);
            log.error("Start failed", "", DataType::None, "/Vorn/Tasks/Queue.cpp", 312);
        }
        log.info("plain");
        {
            ThreadContext context("", 12345);
            log.critical("with data", "{\"a\":1}", DataType::Json);
        }
        log.warning("warn");
        {
            // Nothing passed in breaks the line, shifts a field or reaches the terminal raw.
            ThreadContext context("c\tx", 0);
            // The message holds a line break, a fake timestamp and level, a tab, control bytes and
            // an embedded NUL. Each is written as a backslash escape such as \n, \t or \x00, so
            // the record stays one line of seven fields.
            log.error(std::string("a\n2026-01-01 00:00:00\tCritical\x1b[2J\x07") + '\0' + "!", "d\r\n\x7f",
                      DataType::Text, "f\x1b.cpp", 9);
        }
    }
    const std::string text = Vorn::Test::readFile(path);
    const auto lines = linesOf(text);
    // Six lines: the existing one plus the five records.
    ASSERT_EQ(lines.size(), 6u) << text;
    EXPECT_NE(
        lines[5].find("\tc\\tx\ta\\n2026-01-01 00:00:00\\tCritical\\x1b[2J\\x07\\x00!\tf\\x1b.cpp(9)\td\\r\\n\\x7f\r"),
        std::string::npos)
        << lines[5];
    EXPECT_EQ(lines[0], "existing\r") << "an existing file is appended to";
    const std::string time = "\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}";
    const std::string here = "/tests/Log/LogSinksTest\\.cpp";
    // Level names are padded to the width of Critical and thread numbers to four places, so 1001
    // and 0 line up, while 12345 stays five wide.
    const std::pair<size_t, std::string> expected[] = {
        {1, time + "\tError   \t1001\tPHP\tStart failed\t/Vorn/Tasks/Queue\\.cpp\\(312\\)\t\r"},
        // The shorthands name their caller's file (this module's short form) and line.
        {2, time + "\tInfo    \t0   \t\tplain\t" + here + "\\(\\d+\\)\t\r"},
        {3, time + "\tCritical\t12345\t\twith data\t" + here + "\\(\\d+\\)\t\\{\"a\":1\\}\r"},
        {4, time + "\tWarning \t0   \t\twarn\t" + here + "\\(\\d+\\)\t\r"},
    };
    for (const auto& [index, pattern] : expected) {
        EXPECT_TRUE(std::regex_match(lines[index], std::regex(pattern))) << lines[index];
    }
    // The last record ends in CRLF like the others, so the file ends in a whole line.
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
}

TEST(LogFileTest, ATypedEscapeShowsApartFromTheCharacterItNames)
{
    // Backslashes are doubled as on the console: a caller's "real\nline" (a backslash and an n) and
    // a record holding a line break were the same line in the file.
    Vorn::Test::TempDir dir;
    const auto path = dir / "log.txt";
    {
        LogFile log(path.string());
        log.info("real\\nline");
        log.info("real\nline");
        ThreadContext context("c\\t", 0);
        log.error("C:\\dir", "a\\\tb", DataType::Text, "f\\.cpp", 3);
    }
    const auto lines = linesOf(Vorn::Test::readFile(path));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("\t\treal\\\\nline\t"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("\t\treal\\nline\t"), std::string::npos) << lines[1];
    // A backslash is doubled in the name, message, file and data alike, while a tab still becomes
    // \t. The data a, backslash, tab, b is written as a, two backslashes, \t, b.
    EXPECT_NE(lines[2].find("\tc\\\\t\tC:\\\\dir\tf\\\\.cpp(3)\ta\\\\\\tb\r"), std::string::npos) << lines[2];
}

// Eight threads share one LogFile and each writes 500 records of over 100 bytes. Every line must
// match the full record shape, so no two records mix within a line, and 4000 distinct thread/index
// pairs must appear, so none is lost.
TEST(LogFileTest, RecordsFromManyThreadsAreAllPresentAndWhole)
{
    Vorn::Test::TempDir dir;
    const auto path = dir / "threads.txt";
    auto log = std::make_shared<LogFile>(path.string());
    constexpr int kThreads = 8;
    constexpr int kRecords = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ThreadContext context("worker", t);
            for (int i = 0; i < kRecords; ++i) {
                log->info("record " + std::to_string(t) + "/" + std::to_string(i) + std::string(100, 'x'));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::set<std::string> seen;
    // The thread number is one digit, since t runs from 0 to 7, followed by the three pad spaces.
    const std::regex shape("[^\t]+\tInfo    \t(\\d)   \tworker\trecord (\\d+/\\d+)x{100}\t[^\t]+\\(\\d+\\)\t\r");
    for (const std::string& line : linesOf(Vorn::Test::readFile(path))) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, shape)) << line;
        // The number field set by ThreadContext must equal the t in the message, tying each record
        // to the thread that wrote it.
        EXPECT_EQ(match[1].str(), match[2].str().substr(0, match[2].str().find('/')));
        seen.insert(match[2]);
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kRecords));
}

TEST(LogFileTest, ANewFileIsNotReadableByOthers)
{
    Vorn::Test::TempDir dir;
    // Umask 022 removes only write access for group and others, so the 0640 result comes from the
    // mode LogFile requests. The umask is restored right after the constructor, which opens the
    // file.
    const mode_t before = ::umask(022);
    LogFile log((dir / "log.txt").string());
    ::umask(before);
    log.info("kept from others");
    struct stat status {};
    ASSERT_EQ(::stat((dir / "log.txt").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0640u);
}

TEST(LogFileTest, OpenFailureNamesTheFile)
{
    try {
        LogFile log("/nonexistent-folder/x.log");
        FAIL();
    } catch (const Vorn::GenericException& e) {
        // rfind with position 0 tests that the message starts with this text. The system text
        // after error= is not checked.
        EXPECT_EQ(std::string(e.what()).rfind("The file \"/nonexistent-folder/x.log\" can not be opened. | error=", 0),
                  0u);
    }
}

TEST(LogFileRotatingTest, KeepsTheTailFromALineBoundary)
{
    Vorn::Test::TempDir dir;
    const auto path = dir / "rot.txt";
    // maxSize 1000 and keepSize 400. After each record the file stays under 1000 bytes, starts at
    // a timestamp and ends with the newest record.
    LogFileRotating log(path.string(), 1000, 400);
    for (int i = 0; i < 100; ++i) {
        log.info("record " + std::to_string(i));
        const std::string text = Vorn::Test::readFile(path);
        ASSERT_LT(text.size(), 1000u);
        const auto lines = linesOf(text);
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines.back().find("\trecord " + std::to_string(i) + "\t"), std::string::npos)
            << "the newest record survives the rotation";
        // A first line starting with four digits and a dash is a timestamp, so the kept tail was
        // cut at a line boundary.
        EXPECT_TRUE(std::regex_search(lines.front(), std::regex("^\\d{4}-"))) << "the file starts at a line";
    }

    // A record below the minimal level writes nothing but still triggers the size check.
    log.setMinimalLevel(Level::Error);
    const std::string before = Vorn::Test::readFile(path);
    log.info("dropped");
    EXPECT_EQ(Vorn::Test::readFile(path), before);
    {
        // Appends a 1202-byte line outside the log, so the file passes 1000 bytes without the log
        // writing anything.
        std::ofstream grow(path, std::ios::app);
        grow << std::string(1200, 'y') << "\r\n";
    }
    // Debug writes nothing below Error, but the size check still rotates. The 1202-byte line of y
    // is longer than keepSize 400 yet kept whole, so the bound is 1300 rather than 400.
    log.debug("dropped too");
    EXPECT_LE(Vorn::Test::readFile(path).size(), 1300u);
    EXPECT_NE(Vorn::Test::readFile(path).find("yyyy"), std::string::npos);
}

TEST(LogFileRotatingTest, OpeningRemovesOnlyItsOwnStaleRotationFiles)
{
    // A process killed during a rotation leaves the kept tail beside the log; the next one to
    // open the log removes it, and nothing that is not its own stale file.
    Vorn::Test::TempDir dir;
    const auto path = dir / "app.log";
    // Stale names are app.log.rotate- followed by exactly six letters or digits. Each kept name
    // differs in prefix, length or a character, is locked by another descriptor, or is a symlink;
    // the extra directory also matches the pattern.
    const char* stale[] = {"app.log.rotate-AbC123", "app.log.rotate-zz9999"};
    const char* kept[] = {"app.log.rotate-Held00", // a rotation under way in another process
                          "other.log.rotate-AbC123", "app.log.rotate-AbC12",   "app.log.rotate-AbC1234",
                          "app.log.rotate-AbC.23",   "xapp.log.rotate-AbC123", "app.log.rotate-Link00"};
    for (const char* name : stale)
        Vorn::Test::writeFile(dir / name, "tail");
    for (const char* name : kept)
        if (std::string_view(name) != "app.log.rotate-Link00")
            Vorn::Test::writeFile(dir / name, "tail");
    std::filesystem::create_symlink(dir / "other.log.rotate-AbC123", dir / "app.log.rotate-Link00");
    std::filesystem::create_directory(dir / "app.log.rotate-Dir000");
    const int held = ::open((dir / "app.log.rotate-Held00").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // An exclusive flock held on another descriptor marks the rotation as still under way, so the
    // constructor must leave this file. The lock is dropped right after construction.
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    LogFileRotating log(path.string(), 1000, 400);
    ::close(held);
    for (const char* name : stale)
        EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
    for (const char* name : kept)
        EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
    EXPECT_TRUE(std::filesystem::is_directory(dir / "app.log.rotate-Dir000"));

    // Its own rotations leave nothing behind.
    for (int i = 0; i < 50; ++i)
        log.info("record " + std::to_string(i));
    // Fifty records against maxSize 1000 force several rotations. A count of 6 (five kept names
    // with this prefix plus the folder) means no rotation left its temporary file.
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        files += entry.path().filename().string().starts_with("app.log.rotate-") ? 1 : 0;
    EXPECT_EQ(files, 6u) << "only the five files and the folder it left alone";
}

TEST(LogFileRotatingTest, NewestRecordLongerThanTheKeptSizeStaysWhole)
{
    Vorn::Test::TempDir dir;
    const auto path = dir / "big.txt";
    // maxSize 300 and keepSize 100. The 500-byte record passes maxSize alone, and rotation keeps
    // it whole as the only line instead of cutting it to 100 bytes. The next record is still
    // appended.
    LogFileRotating log(path.string(), 300, 100);
    log.info("short");
    log.info(std::string(500, 'z'));
    const auto lines = linesOf(Vorn::Test::readFile(path));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(std::string(500, 'z')), std::string::npos);
    log.info("next");
    EXPECT_NE(Vorn::Test::readFile(path).find("\tnext\t"), std::string::npos);
}

namespace {

/// Lines of the file that do not have the seven fields of a record (time to data).
std::string brokenLines(const std::filesystem::path& path)
{
    std::string broken;
    for (const std::string& line : linesOf(Vorn::Test::readFile(path))) {
        // A record has six tabs, so seven fields, and ends in '\r'. Any other line, such as a
        // half-written record, is reported by its first 80 characters.
        if (std::count(line.begin(), line.end(), '\t') != 6 || line.empty() || line.back() != '\r') {
            broken += line.substr(0, 80) + "\n";
        }
    }
    return broken;
}

} // namespace

TEST(LogFileRotatingTest, RotatesOnANearlyFullDiskAndFreesAStuckFile)
{
    // 1 MiB disk, 320 KiB taken by another file: once the log reaches 600 KiB there is no room
    // for a copy of its 300 KiB tail beside it.
    const auto result = Vorn::Test::runOnSmallDisk(1 << 20, [](const std::filesystem::path& disk) {
        Vorn::Test::writeFile(disk / "other", std::string(320 << 10, 'o'));
        const auto path = disk / "rot.txt";
        std::string report;
        {
            LogFileRotating log(path.string(), 600 << 10, 300 << 10);
            // 3000 records of over 400 bytes each come to well over the 1 MiB disk, so rotations
            // must happen while there is no room for a copy of the tail.
            for (int i = 0; i < 3000; ++i) {
                log.info("record " + std::to_string(i) + " " + std::string(400, 'r'));
            }
            if (std::filesystem::file_size(path) >= (600u << 10)) {
                report += "past maxSize\n";
            }
            report += brokenLines(path);
            if (Vorn::Test::readFile(path).find("\trecord 2999 ") == std::string::npos) {
                report += "newest record missing\n";
            }
        }
        // A file left past maxSize on a full disk: the next process's first record rotates it.
        Vorn::Test::fillDisk(path);
        // A new LogFileRotating on the same path, like a restarted process, must bring the file
        // under maxSize on its first record with no space free.
        LogFileRotating log(path.string(), 600 << 10, 300 << 10);
        log.info("after restart");
        if (std::filesystem::file_size(path) >= (600u << 10) ||
            Vorn::Test::readFile(path).find("\tafter restart\t") == std::string::npos) {
            report += "stuck after restart\n";
        }
        return report;
    });
    if (!result) {
        GTEST_SKIP() << "no tmpfs can be mounted here";
    }
    EXPECT_EQ(*result, "");
}

TEST(LogFileRotatingTest, AFullDiskBeforeMaxSizeGivesUpTheOldestRecords)
{
    // The disk fills (another file) long before the log reaches maxSize: new records still get in.
    const auto result = Vorn::Test::runOnSmallDisk(256 << 10, [](const std::filesystem::path& disk) {
        const auto path = disk / "rot.txt";
        // maxSize 1 MiB on a 256 KiB disk: the log is still far below maxSize when the disk fills.
        // Room for new records must come from dropping the oldest ones, and no write may throw.
        LogFileRotating log(path.string(), 1 << 20, 512 << 10);
        for (int i = 0; i < 200; ++i) {
            log.info("old " + std::to_string(i) + " " + std::string(400, 'o'));
        }
        Vorn::Test::fillDisk(disk / "filler");
        for (int i = 0; i < 50; ++i) {
            try {
                log.info("new " + std::to_string(i) + " " + std::string(400, 'n'));
            } catch (const std::exception& e) {
                // Turns any exception into the report, so a refused record fails the test with its
                // index and message.
                return "record " + std::to_string(i) + " refused: " + e.what();
            }
        }
        const std::string text = Vorn::Test::readFile(path);
        std::string report;
        if (text.find("\tnew 49 ") == std::string::npos) {
            report += "newest record missing\n";
        }
        if (text.find("\told 0 ") != std::string::npos) {
            report += "oldest record kept\n";
        }
        return report + brokenLines(path);
    });
    if (!result) {
        GTEST_SKIP() << "no tmpfs can be mounted here";
    }
    EXPECT_EQ(*result, "");
}

TEST(LogFileTest, AWriteCutShortByAFullDiskLeavesNoPartOfItsLine)
{
    // A 20000-byte record on a full 64 KiB disk must throw, naming the path and the system error.
    // Once space is freed the next record follows "first" directly: two lines and no fragment of
    // the failed one.
    const auto result = Vorn::Test::runOnSmallDisk(64 << 10, [](const std::filesystem::path& disk) {
        const auto path = disk / "log.txt";
        LogFile log(path.string());
        log.info("first");
        Vorn::Test::fillDisk(disk / "filler");
        std::string report;
        try {
            log.info(std::string(20000, 'x'));
            report += "no error on a full disk\n";
        } catch (const Vorn::GenericException& e) {
            const std::string expected = "The write operation on file stream failed. | path=" + path.string() +
                                         " | error=No space left on device";
            if (e.what() != expected) {
                report += std::string(e.what()) + "\n";
            }
        }
        std::filesystem::remove(disk / "filler");
        log.info("second");
        const auto lines = linesOf(Vorn::Test::readFile(path));
        if (lines.size() != 2 || lines[1].find("\tsecond\t") == std::string::npos) {
            report += "lines: " + std::to_string(lines.size()) + "\n";
        }
        return report + brokenLines(path);
    });
    if (!result) {
        GTEST_SKIP() << "no tmpfs can be mounted here";
    }
    EXPECT_EQ(*result, "");
}

TEST(LogFileTest, ReopensItsFileWhenItIsRemovedOrMovedAside)
{
    Vorn::Test::TempDir dir;
    const auto path = dir / "log.txt";
    // After the remove, "two" recreates the file at the path. After the rename, "three" opens a
    // new file again, so the moved file holds "two" and the current one only "three".
    LogFile log(path.string());
    log.info("one");
    std::filesystem::remove(path);
    log.info("two");
    std::filesystem::rename(path, dir / "log.txt.1");
    log.info("three");
    const std::string current = Vorn::Test::readFile(path);
    const std::string moved = Vorn::Test::readFile(dir / "log.txt.1");
    EXPECT_NE(moved.find("\ttwo\t"), std::string::npos) << moved;
    EXPECT_NE(current.find("\tthree\t"), std::string::npos) << current;
    EXPECT_EQ(linesOf(current).size(), 1u) << current;
}

TEST(LogFileRotatingTest, RejectsKeepSizeNotBelowMaxSize)
{
    Vorn::Test::TempDir dir;
    try {
        // keepSize equal to maxSize is refused at construction.
        LogFileRotating log((dir / "x").string(), 1000, 1000);
        FAIL();
    } catch (const Vorn::InvalidOperationException& e) {
        EXPECT_STREQ(e.what(), "Can not create instance of rotating file log. Invalid parameters.");
    }
}

TEST(LevelFilterTest, OwnMinimumForwardsAndInnerLogDecides)
{
    auto inner = std::make_shared<CountingLog>();
    inner->setMinimalLevel(Level::Error);
    // The filter's minimum is Warning and the inner minimum is Error. levelEnabled needs both, but
    // warning() is passed on whenever the filter's own minimum allows it, so the inner log is
    // reached twice and keeps only the Error.
    LevelFilter filter(inner, Level::Warning);
    EXPECT_FALSE(filter.levelEnabled(Level::Warning));
    EXPECT_TRUE(filter.levelEnabled(Level::Critical));
    EXPECT_FALSE(filter.levelEnabled(Level::Info));
    filter.warning("w");
    filter.info("i");
    filter.error("e");
    EXPECT_EQ(inner->reached, 2) << "Warning and Error pass the filter's own minimum";
    EXPECT_EQ(inner->kept, 1);
}

TEST(LogStringTest, CollectsRecordsAndTheMostSevereLevel)
{
    LogString log;
    log.error("bad", "details");
    log.info("fine");
    EXPECT_EQ(log.maxUsedLevel(), Level::Error);
    const std::string text = log.getAndClear();
    // LogString writes time, the level name without padding and the message, with data after a
    // "Data:" line. getAndClear empties the text and resets maxUsedLevel to Trace.
    EXPECT_TRUE(std::regex_match(text, std::regex("[^\t\n]+\tError\tbad\nData:\ndetails\n[^\t\n]+\tInfo\tfine\n")))
        << text;
    EXPECT_EQ(log.maxUsedLevel(), Level::Trace);
    EXPECT_EQ(log.get(), "");
    log.setMinimalLevel(Level::Warning);
    log.notice("dropped");
    EXPECT_EQ(log.get(), "");
    EXPECT_EQ(LogString::lineSeparator(), "\n");

    LogNull null;
    EXPECT_TRUE(null.levelEnabled(Level::Critical));
    EXPECT_FALSE(null.levelEnabled(Level::Error));
}

TEST(LogStringTest, KeepsAtMostItsSizeAndCountsTheRest)
{
    LogString log;
    // With a 100-byte limit only records 0 and 1 fit. The other 998 Debug records and the Warning
    // are counted, giving count=999 on the Warning line that reports the drop.
    log.setMaxSize(100);
    for (int i = 0; i < 1000; ++i) {
        log.debug("record " + std::to_string(i));
    }
    log.warning("late warning"); // dropped, but its level counts
    EXPECT_EQ(log.maxUsedLevel(), Level::Warning);
    const std::string text = log.getAndClear();
    EXPECT_TRUE(std::regex_match(
        text, std::regex(R"(([^\t\n]+\tDebug\trecord \d\n){2}[^\t\n]+\tWarning\tLog limit reached, records dropped )"
                         R"(\| count=999 \| limit=100\n)")))
        << text;
    // Cleared, it keeps records again.
    log.info("again");
    EXPECT_TRUE(std::regex_match(log.get(), std::regex("[^\t\n]+\tInfo\tagain\n"))) << log.get();
}

TEST(LogStdOutTest, PrefixesErrorsAndColoursOnlyTerminals)
{
    EXPECT_EQ(Vorn::Console::AnsiColor::escape(7), "\x1b[0m");
    EXPECT_EQ(Vorn::Console::AnsiColor::escape(8), "\x1b[90m");
    EXPECT_EQ(Vorn::Console::AnsiColor::escape(12), "\x1b[91m");
    EXPECT_EQ(Vorn::Console::AnsiColor::escape(13), "\x1b[95m");
    EXPECT_EQ(Vorn::Console::AnsiColor::escape(0x1E), "\x1b[93;44m");
    EXPECT_EQ(Vorn::Console::AnsiColor::escape(4), "\x1b[31m");

    Vorn::Test::TempDir dir;
    const auto path = dir / "out.txt";
    // Stdout is redirected to a file with dup2 so the sink's output can be read back, and is
    // flushed on each side of the swap so buffered output lands in the right place. A file is not
    // a terminal, so no colour sequences appear: Error and Critical get a prefix, data is not
    // printed, and message bytes pass through unchanged.
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(file, STDOUT_FILENO);
    {
        LogStdOut log;
        log.error("broken", "data not shown");
        log.critical("worse");
        log.warning("careful");
        log.info("h\xC3\xA9llo");
    }
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(file);
    EXPECT_EQ(Vorn::Test::readFile(path), "ERROR: broken\nCRITICAL: worse\ncareful\nh\xC3\xA9llo\n");
}

TEST(LogFileTest, NeverWritesThroughALinkOrIntoAPipe)
{
    Vorn::Test::TempDir dir;
    const auto victim = dir / "victim.txt";
    Vorn::Test::writeFile(victim, "keep");
    std::filesystem::create_symlink(victim, dir / "log.txt");
    std::filesystem::create_symlink(dir / "missing.txt", dir / "dangling.txt");
    ASSERT_EQ(::mkfifo((dir / "fifo.txt").c_str(), 0600), 0);
    // A symlink to an existing file, a dangling symlink and a FIFO are each refused by the
    // constructor. The target keeps its text and the dangling link's target is not created.
    for (const char* name : {"log.txt", "dangling.txt", "fifo.txt"}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(LogFile((dir / name).string()), Vorn::GenericException);
    }
    EXPECT_EQ(Vorn::Test::readFile(victim), "keep");
    EXPECT_FALSE(std::filesystem::exists(dir / "missing.txt"));
}
