#include "support/CaptureLog.h"
#include "support/ConsoleLine.h"
#include "support/HostFolder.h"
#include "support/ManualClock.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <Vorn/Log/Level.h>
#include <Vorn/Log/ThreadContext.h>
#include <Vorn/Platform/Caller.h>
#include <Vorn/Platform/InvalidOperationException.h>
#include <Vorn/Strings.h>
#include <VornPlatform/PlatformLog/ConsoleWriter.h>
#include <VornPlatform/PlatformLog/PlatformLog.h>

#include <algorithm>
#include <fcntl.h>
#include <future>
#include <iostream>
#include <regex>
#include <thread>
#include <unistd.h>

namespace {

using Vorn::Log::DataType;
using Vorn::Log::Level;
using VornPlatform::PlatformLog::PlatformLog;

/// A console that is a temporary file, read back after the log's thread has written to it.
class Console {
public:
    Console() : m_file(std::tmpfile()) {}
    ~Console() { std::fclose(m_file); }
    std::FILE* file() const { return m_file; }
    std::string text() const
    {
        std::fflush(m_file);
        std::rewind(m_file);
        std::string text;
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, m_file)) > 0;) {
            text.append(buffer, n);
        }
        return text;
    }

private:
    std::FILE* m_file;
};

/// A log writer that keeps each batch; optionally fails or calls back into the log.
class FakeWriter : public VornPlatform::PlatformLog::LogWriter {
public:
    std::string name() const override { return "Tests.LogWriter"; }
    void writeLog(const std::string& batchJson) override
    {
        if (onWrite) {
            onWrite();
        }
        if (fail) {
            throw std::runtime_error("writer is down");
        }
        batches.push_back(batchJson);
    }
    std::vector<std::string> batches;
    bool fail = false;
    std::function<void()> onWrite;
};

struct PlatformLogTest : ::testing::Test {
    std::shared_ptr<PlatformLog> make(size_t maxQueueSize = 100000, std::shared_ptr<Vorn::TimeSource> clock = nullptr,
                                      size_t maxQueueBytes = VornPlatform::PlatformLog::Config().maxQueueBytes)
    {
        VornPlatform::PlatformLog::Config config;
        config.console = console.file();
        config.maxQueueSize = maxQueueSize;
        config.maxQueueBytes = maxQueueBytes;
        return std::make_shared<PlatformLog>(eventLog, config, std::move(clock));
    }
    /// A log as in service mode: no console echo, plain lines to `journal` while no writer takes
    /// the records, the log's own failures to `errors`.
    std::shared_ptr<PlatformLog> inServiceMode(Console& journal, Console& errors,
                                               std::shared_ptr<Vorn::TimeSource> time = nullptr)
    {
        VornPlatform::PlatformLog::Config config;
        config.consoleOutput = false;
        config.plainOutputWithoutWriter = true;
        config.console = journal.file();
        config.errors = errors.file();
        return std::make_shared<PlatformLog>(eventLog, config, std::move(time));
    }
    /// A log on the test's clock that has written 20 info records, with the clock then 4 s on: the
    /// next one makes 21 records in 4 s, more than 2 a second, so that info records are held back.
    std::shared_ptr<PlatformLog> flooded()
    {
        auto log = make(100000, clock);
        for (int i = 0; i < 20; ++i) {
            log->info("flood");
        }
        log->flush().get();
        clock->advance(std::chrono::seconds(4));
        return log;
    }
    /// The records the log told it dropped, over all its reports in `events`.
    static int64_t reportedDrops(const std::string& events)
    {
        int64_t reported = 0;
        const std::regex report(R"(PlatformLog: queue full, records dropped \| count=(\d+))");
        for (auto it = std::sregex_iterator(events.begin(), events.end(), report); it != std::sregex_iterator(); ++it) {
            reported += std::stoll((*it)[1].str());
        }
        return reported;
    }
    size_t count(const std::string& text, const std::string& what)
    {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) {
            ++n;
        }
        return n;
    }

    std::shared_ptr<Vorn::Test::ManualClock> clock = std::make_shared<Vorn::Test::ManualClock>();
    Console console;
    std::shared_ptr<Vorn::Test::CaptureLog> eventLog = std::make_shared<Vorn::Test::CaptureLog>();
    Vorn::Test::TempDir dir;
};

TEST_F(PlatformLogTest, ConsoleShowsInfoAndMoreSevereInItsLineFormat)
{
    auto log = make();
    {
        Vorn::Log::ThreadContext context("orders", 4711);
        log->info("first", "", DataType::None, "a/b.cpp", 7);
        log->addSubsystem(4711, "Orders");
        log->warning("second", "{\"a\":1}", DataType::None, "a/b.cpp", 8);
    }
    for (const Level level : {Level::Notice, Level::Debug, Level::Trace}) {
        log->log(level, "quiet", "", DataType::None, nullptr, 0);
    }
    log->error("", "", DataType::None, nullptr, 0); // an empty message is no record
    {
        Vorn::Log::ThreadContext context(PlatformLog::logSubsystem);
        log->error("from the log's own writing", "", DataType::None, nullptr, 0);
    }
    log->critical("last");
    log->flush().get();

    const std::string text = console.text();
    const std::string time = R"(\d\d:\d\d:\d\d)";
    const std::regex expected(
        "^" + time + R"( \| INFO     \| Subsystem 4711 \| orders \| first \| a/b\.cpp\(7\) \|\n)" + time +
        R"( \| WARNING  \| Orders       \| orders \| second \| a/b\.cpp\(8\) \| \{"a":1\}\n)" + time +
        R"( \| CRITICAL \| General      \|  \| last \| /vorn-platform/tests/PlatformLog/PlatformLogTest\.cpp\(\d+\) \|\n$)");
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
    EXPECT_EQ(log->metrics().messageCount, 6);
}

TEST_F(PlatformLogTest, NamedSubsystemsAreCountedOnceEachHoldingThePlaceOfItsNamer)
{
    // One count of named subsystems, the host's own included, shared in the callers' parts: an API
    // client holds at most a quarter of them.
    auto log = make();
    const Vorn::Platform::Operation where{"PlatformLog", "addSubsystem", ""};
    const Vorn::Platform::CallerScope host(Vorn::Platform::Caller::inProcess());
    log->addSubsystem(1, "Platform");
    {
        const Vorn::Platform::CallerScope client(Vorn::Platform::Caller::newApiClient());
        for (int id = 100; id < 100 + 250; ++id) {
            log->addSubsystem(id, "Billing", where);
        }
        log->addSubsystem(100, "Renamed", where);
        try {
            log->addSubsystem(1000, "Billing", where);
            ADD_FAILURE() << "a client's 251st name was taken";
        } catch (const Vorn::Platform::InvalidOperationException& refused) {
            EXPECT_STREQ(refused.what(), "Too many log subsystems have a name: a new name for one already named is "
                                         "taken, an empty one gives it back | subsystems=250 | maximum=250 | "
                                         "holder=this API client");
            EXPECT_NE(refused.toJson().find(R"("operation":"addSubsystem")"), std::string::npos) << refused.toJson();
        }
        log->addSubsystem(101, "", where);
        log->addSubsystem(1000, "Billing", where);
    }
    // The host's own fill the rest of the whole: its first name beyond it is refused the same way.
    for (int id = 2; id < 1000 - 250 + 1; ++id) {
        log->addSubsystem(10000 + id, "Own");
    }
    EXPECT_THROW(log->addSubsystem(20000, "One too many"), Vorn::Platform::InvalidOperationException);
    log->addSubsystem(1, "");
    log->addSubsystem(20000, "One too many");
    log->flush().get();
}

TEST_F(PlatformLogTest, ConsoleLinesShowEveryControlCharacterAsText)
{
    // The console (plain for the journal, or coloured on a terminal) is read by an operator: nothing
    // a record carries may forge a record line, move the cursor, recolour, ring or hide its rest.
    VornPlatform::PlatformLog::ConsoleWriter writer(console.file());
    VornPlatform::PlatformLog::LogRecord record;
    record.level = Level::Error;
    record.message = std::string("a\x1b[2Jb\x07\x08\x0b\x0c\x7f|\r\n23:59:59 | ERROR    |\t|\xc2\x9b"
                                 "31m|\xc2\x80|\xe2\x80\xa8|\xe2\x80\xa9|\xc2\xa0\xc3\xa9\xe2\x82\xac|") +
                     '\0' + "|end";
    record.context = "ctx\x1b]0;title\x07";
    record.filename = "f\x1b.cpp";
    record.line = 3;
    record.data = "{\"a\":\"x\\ny\"}\n\x1b[1A\r";
    writer.writePlain(record);
    writer.write(record);

    const std::string text = console.text();
    const std::string shown =
        R"( | ctx\x1b]0;title\x07 | a\x1b[2Jb\x07\x08\x0b\x0c\x7f|\r\n23:59:59 | ERROR    |\t|\u009b31m|\u0080|)"
        R"(\u2028|\u2029|)"
        "\xc2\xa0\xc3\xa9\xe2\x82\xac"
        R"(|\x00|end | f\x1b.cpp(3) | {"a":"x\\ny"}\n\x1b[1A\r)"
        "\n";
    const size_t first = text.find(shown);
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_NE(text.find(shown, first + 1), std::string::npos) << text;
    // One line each, and no byte a terminal acts on beyond the colours the writer sets itself.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
    for (const std::string& control :
         std::vector<std::string>{"\x07", "\x7f", "\r", std::string(1, '\0'), "\xc2\x9b", "\xe2\x80\xa8", "\x1b[2J"}) {
        EXPECT_EQ(text.find(control), std::string::npos) << text;
    }
}

TEST_F(PlatformLogTest, EachConsoleLineReadsBackAsExactlyItsRecord)
{
    // A text that only looks escaped, or holds the bars that part the fields, reads back as the
    // record's own: one line, one record, each field its own.
    VornPlatform::PlatformLog::ConsoleWriter writer(console.file());
    writer.setSubsystemName(7, "Orders | EU\\");
    struct Case {
        const char* name;
        Level level;
        int subsystem;
        std::string context;
        std::string message;
        std::string filename;
        std::string data;
    };
    const Case cases[] = {
        {"forged", Level::Info, 0, "", "real\\nline | ERROR | forged", "", ""},
        {"genuine", Level::Error, 0, "", "real\nline", "forged.cpp", "ERROR | forged"},
        {"bars and backslashes in every field", Level::Warning, 7, "client | 7\\", "a | key=\\ | x(3) | ", "f|(1).cpp",
         "d | \\n | e\\"},
        {"a message ending like a source", Level::Critical, 0, "ctx", "Sentence | file=f.cpp(3)", "g.cpp", ""},
        {"an empty message", Level::Info, 4711, "", "", "", "\\|"},
        // A line break, a backslash and n, and a NUL in a caller's file name, each its own.
        {"a file name that only looks escaped", Level::Info, 0, "", "m", std::string("a\nb\\nc") + '\0' + ".cpp", ""},
    };
    std::vector<std::string> lines;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VornPlatform::PlatformLog::LogRecord record;
        record.level = c.level;
        record.subsystem = c.subsystem;
        record.context = c.context;
        record.message = c.message;
        record.filename = c.filename;
        record.line = 3;
        record.data = c.data;
        std::string line = writer.formatLine(record);
        ASSERT_EQ(line.back(), '\n');
        line.pop_back();
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        const auto read = VornPlatform::Test::readConsoleLine(line);
        ASSERT_TRUE(read) << line;
        EXPECT_EQ(read->level, Vorn::toUpper(Vorn::Log::levelName(c.level))) << line;
        EXPECT_EQ(read->subsystem, c.subsystem == 7   ? "Orders | EU\\"
                                   : c.subsystem == 0 ? "General"
                                                      : "Subsystem 4711");
        EXPECT_EQ(read->context, c.context) << line;
        EXPECT_EQ(read->message, c.message) << line;
        EXPECT_EQ(read->source, c.filename + "(3)") << line;
        EXPECT_EQ(read->data, c.data) << line;
        lines.push_back(line.substr(line.find(" | ")));
    }
    // What the forged text pretends and what a record with a line break and fields of its own holds.
    EXPECT_NE(lines[0], lines[1]);
}

TEST_F(PlatformLogTest, FileModeWritesEveryLevelAndASecondFileGetsEverythingStillQueued)
{
    auto log = make();
    {
        Vorn::Log::ThreadContext context("boot", 1001);
        log->notice("before the file", "", DataType::None, "x.cpp", 3);
    }
    const std::string first = (dir / "first.txt").string();
    const std::string second = (dir / "second.txt").string();
    log->fileLogMode(first);
    log->trace("traced");
    log->flush().get();
    const std::string firstText = Vorn::Test::readFile(first);
    EXPECT_TRUE(
        std::regex_search(firstText, std::regex(R"(\tNotice  \t1001\tboot\tbefore the file\tx\.cpp\(3\)\t\r\n)")))
        << firstText;
    EXPECT_TRUE(std::regex_search(
        firstText,
        std::regex(
            R"(\tTrace   \t0   \t\ttraced\t/vorn-platform/tests/PlatformLog/PlatformLogTest\.cpp\(\d+\)\t\r\n)")))
        << firstText;

    log->fileLogMode(second);
    log->flush().get();
    const std::string secondText = Vorn::Test::readFile(second);
    EXPECT_NE(secondText.find("before the file"), std::string::npos);
    EXPECT_NE(secondText.find("traced"), std::string::npos);
    // The first file got each record once.
    EXPECT_EQ(count(Vorn::Test::readFile(first), "before the file"), 1u);
}

// In service mode standard output is the journal: it takes the records while no writer does, and
// the stop's end once the writer's step has stopped.
TEST_F(PlatformLogTest, TheShutdownFileTakesTheWholeStopBesideTheRunTimeSink)
{
    for (const bool withWriter : {true, false}) {
        SCOPED_TRACE(withWriter ? "log writer" : "journal");
        Console journal;
        VornPlatform::PlatformLog::Config config;
        config.consoleOutput = false;
        config.plainOutputWithoutWriter = true;
        config.console = journal.file();
        auto log = std::make_shared<PlatformLog>(eventLog, config);
        log->setMinimalLevel(Level::Info);
        auto writer = withWriter ? std::make_shared<FakeWriter>() : nullptr;
        log->logWriterServiceMode(writer);
        log->info("running");
        // A boot that fails after the hand-over: the journal tells why, with a writer too.
        log->errorAlsoToStandardOutput("failed to start");
        log->flush().get();
        const std::string file = (dir / (withWriter ? "writer.txt" : "journal.txt")).string();
        log->shutdownLogMode(file);
        // A level raised while the stop runs (a data-store change committed just then).
        log->setMinimalLevel(Level::Critical);
        log->info("stopping");
        log->flush().get();
        log->releaseLogWriter();
        log->info("stopped");
        log->flush().get();

        const std::string shutdown = Vorn::Test::readFile(file);
        EXPECT_EQ(shutdown.find("running"), std::string::npos) << shutdown;
        EXPECT_TRUE(VornPlatform::Test::inOrder(shutdown, {"\tstopping\t", "\tstopped\t"})) << shutdown;
        std::string written;
        for (const std::string& batch : writer ? writer->batches : std::vector<std::string>{}) {
            written += batch;
        }
        const std::string lines = journal.text();
        if (withWriter) {
            EXPECT_TRUE(VornPlatform::Test::inOrder(written, {"\"running\"", "\"stopping\""})) << written;
            EXPECT_EQ(written.find("stopped"), std::string::npos) << written;
            EXPECT_EQ(lines.find("| stopping |"), std::string::npos) << lines;
        } else {
            EXPECT_TRUE(VornPlatform::Test::inOrder(lines, {"| running |", "| stopping |"})) << lines;
        }
        EXPECT_NE(lines.find("| stopped |"), std::string::npos) << lines;
        EXPECT_EQ(count(lines, "| failed to start |"), 1U) << lines;
    }
}

// A writer that never returns holds neither the log's thread nor the stop: the shutdown file and
// the journal go on, and the release gives up on it at its limit.
TEST_F(PlatformLogTest, AWriterThatHangsIsLeftBehindAtTheReleaseLimit)
{
    Console journal;
    Console errors;
    auto log = inServiceMode(journal, errors);
    auto writer = std::make_shared<FakeWriter>();
    auto entered = std::make_shared<std::promise<void>>();
    std::promise<void> release;
    writer->onWrite = [entered, released = release.get_future().share()] {
        entered->set_value();
        released.wait();
    };
    log->logWriterServiceMode(writer);
    log->info("running");
    ASSERT_EQ(entered->get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);

    const std::string file = (dir / "shutdown.txt").string();
    auto stop = std::async(std::launch::async, [&] {
        log->shutdownLogMode(file);
        log->info("stopping");
        log->releaseLogWriter(std::chrono::milliseconds(200));
        log->info("stopped");
        log->flush().get();
    });
    ASSERT_EQ(stop.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the stop waited for the writer";
    release.set_value();

    EXPECT_TRUE(VornPlatform::Test::inOrder(Vorn::Test::readFile(file), {"\tstopping\t", "\tstopped\t"}));
    EXPECT_NE(journal.text().find("| stopped"), std::string::npos) << journal.text();
    EXPECT_NE(errors.text().find("PlatformLog: The log writer did not take the log within the stop limit and is left "
                                 "behind; the shutdown log file holds the records | writer=Tests.LogWriter | "
                                 "limitMs=200"),
              std::string::npos)
        << errors.text();
}

TEST_F(PlatformLogTest, RecordsBypassAWriterThatTakesNothingAndNoneIsLost)
{
    // Stuck after a few seconds of taking nothing, or at once when more records wait for it than
    // the log keeps for a writer: what waits and what follows go to the journal, told once each
    // way, and memory stays bounded.
    for (const bool byTime : {true, false}) {
        SCOPED_TRACE(byTime ? "taking nothing for a while" : "too many waiting");
        Console journal;
        Console errors;
        auto log = inServiceMode(journal, errors, clock);
        auto writer = std::make_shared<FakeWriter>();
        auto entered = std::make_shared<std::promise<void>>();
        std::promise<void> release;
        // Its first call hangs until released.
        writer->onWrite = [entered, released = release.get_future().share(),
                           first = std::make_shared<std::atomic<bool>>(true)] {
            if (first->exchange(false)) {
                entered->set_value();
                released.wait();
            }
        };
        log->logWriterServiceMode(writer);
        log->info("taken");
        ASSERT_EQ(entered->get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
        log->info("VornPlatform booted");
        const int many = byTime ? 2 : static_cast<int>(PlatformLog::writerWaitingLimit) + 500;
        for (int i = 0; i < many; ++i) {
            log->warning("record " + std::to_string(i));
        }
        if (byTime) {
            clock->advance(PlatformLog::writerStuckAfter);
        }
        // A stuck writer is not waited for.
        auto flushed = std::async(std::launch::async, [&] { log->flush().get(); });
        ASSERT_EQ(flushed.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        log->info("while stuck");
        log->flush().get();
        const std::string sent = journal.text();
        EXPECT_TRUE(VornPlatform::Test::inOrder(
            sent, {"| VornPlatform booted", "| record 0", "| record " + std::to_string(many - 1), "| while stuck"}))
            << sent.substr(0, 2000);
        EXPECT_EQ(sent.find("| taken"), std::string::npos);
        const std::string told = errors.text();
        EXPECT_EQ(count(told, "PlatformLog: The log writer has taken no records for a while; records go on as without "
                              "a log writer until it takes them again | writer=Tests.LogWriter"),
                  1u)
            << told;

        // Its call ends: it takes what comes from then on, and says so once.
        release.set_value();
        ASSERT_TRUE(Vorn::Test::waitFor([&] {
            log->flush().get();
            return errors.text().find("PlatformLog: The log writer takes records again") != std::string::npos;
        }));
        log->info("taken again");
        log->flush().get();
        EXPECT_NE(writer->batches.back().find("taken again"), std::string::npos);
        EXPECT_EQ(journal.text().find("taken again"), std::string::npos);
        EXPECT_EQ(count(errors.text(), "takes records again"), 1u) << errors.text();
        EXPECT_EQ(log->droppedCount(), 0);
    }
}

TEST_F(PlatformLogTest, LogWriterGetsBatchesOfAHundredInOrder)
{
    auto log = make();
    log->setMinimalLevel(Level::Info); // no Debug line of the mode switch among the records
    auto writer = std::make_shared<FakeWriter>();
    {
        Vorn::Log::ThreadContext context("ctx \"q\"", 1001);
        for (int i = 0; i < 250; ++i) {
            log->log(Level::Warning, "record " + std::to_string(i), "{\"a\":1}", DataType::Json, "f.cpp", i);
        }
    }
    log->logWriterServiceMode(writer);
    log->flush().get(); // the switch wrote to the former sink; the writer gets the queue now
    ASSERT_EQ(writer->batches.size(), 3u);
    EXPECT_EQ(count(writer->batches[0], "\"message\":"), 100u);
    EXPECT_EQ(count(writer->batches[1], "\"message\":"), 100u);
    EXPECT_EQ(count(writer->batches[2], "\"message\":"), 50u);
    EXPECT_NE(writer->batches[1].find("\"record 100\""), std::string::npos);
    const std::regex first(
        R"(^\{"messages":\[\{"timestamp":"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}","level":1,"message":"record 0",)"
        R"("data":"\{\\"a\\":1\}","dataType":3,"filename":"f\.cpp","line":0,"subsystem":1001,"context":"ctx \\"q\\""\},)");
    EXPECT_TRUE(std::regex_search(writer->batches[0], first)) << writer->batches[0].substr(0, 300);
    log->flush().get();
    EXPECT_EQ(log->metrics().writeQueueSize, 0);
}

TEST_F(PlatformLogTest, FailingOrMissingWriterReleasesTheQueueAndReportsEachFailure)
{
    auto log = make();
    auto writer = std::make_shared<FakeWriter>();
    writer->fail = true;
    for (int i = 0; i < 150; ++i) {
        log->info("record");
    }
    log->logWriterServiceMode(writer);
    log->flush().get();
    const auto errors = eventLog->records();
    ASSERT_EQ(errors.size(), 2u); // one per batch
    EXPECT_EQ(errors[0].level, Level::Error);
    EXPECT_EQ(errors[0].message, "writer is down");

    log->logWriterServiceMode(nullptr);
    log->info("after");
    log->flush().get();
    EXPECT_EQ(log->metrics().writeQueueSize, 0);
    EXPECT_NE(console.text().find("after"), std::string::npos);
}

TEST_F(PlatformLogTest, WriterCallingBackIntoTheLogDoesNotDeadlock)
{
    auto log = make();
    auto writer = std::make_shared<FakeWriter>();
    writer->onWrite = [&] {
        // On the log's own thread: these must run at once rather than wait for that thread.
        log->addSubsystem(77, "Writer");
        log->flush().get();
        log->info("logged by the writer"); // dropped: it would come back in every batch
    };
    log->info("one");
    auto done = std::async(std::launch::async, [&] {
        log->logWriterServiceMode(writer);
        log->info("two");
        log->flush().get();
        log->info("three");
        log->flush().get();
    });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    ASSERT_EQ(writer->batches.size(), 2u);
    EXPECT_NE(writer->batches[0].find("\"two\""), std::string::npos);
    EXPECT_NE(writer->batches[1].find("\"three\""), std::string::npos);
    EXPECT_EQ(writer->batches[1].find("logged by the writer"), std::string::npos);
}

TEST_F(PlatformLogTest, WhatAWriterLogsFromItsOwnThreadsIsNotFedBackIntoEveryBatch)
{
    auto log = make();
    log->setMinimalLevel(Level::Info);
    auto writer = std::make_shared<FakeWriter>();
    writer->onWrite = [&] { std::thread([&] { log->info("logged by the writer's thread"); }).join(); };
    log->logWriterServiceMode(writer);
    log->info("one");
    for (int i = 0; i < 4; ++i) {
        log->flush().get();
    }
    // Its own record reaches it once; what it logs about that batch goes no further.
    ASSERT_EQ(writer->batches.size(), 2u);
    EXPECT_NE(writer->batches[0].find("\"one\""), std::string::npos);
    EXPECT_EQ(count(writer->batches[1], "logged by the writer's thread"), 1u);
    EXPECT_EQ(writer->batches[1].find("\"one\""), std::string::npos);

    // Records of other threads keep going to it.
    log->info("two");
    log->flush().get();
    ASSERT_EQ(writer->batches.size(), 3u);
    EXPECT_NE(writer->batches[2].find("\"two\""), std::string::npos);
}

TEST_F(PlatformLogTest, QueueIsBoundedAndCountsRecordsNoSinkReceived)
{
    // Ten records fit either bound; records of 100,000 bytes meet the byte bound first.
    struct Case {
        const char* bound;
        size_t maxQueueSize;
        size_t maxQueueBytes;
        size_t padding;
    };
    for (const Case& c : {Case{"records", 10, VornPlatform::PlatformLog::Config().maxQueueBytes, 0},
                          Case{"bytes", 100000, 1050000, 100000}}) {
        SCOPED_TRACE(c.bound);
        auto log = make(c.maxQueueSize, nullptr, c.maxQueueBytes);
        log->setMinimalLevel(Level::Info);
        const std::string padding(c.padding, '.');
        for (int i = 0; i < 15; ++i) {
            log->info("record " + std::to_string(i) + ";" + padding);
            // Each is queued before the next comes, so that none waits for the log's thread.
            log->flush().get();
        }
        const std::string file = (dir / (std::string("boot-") + c.bound + ".txt")).string();
        log->fileLogMode(file);
        log->flush().get();
        EXPECT_EQ(log->droppedCount(), 5);
        const std::string text = Vorn::Test::readFile(file);
        EXPECT_EQ(text.find("record 4;"), std::string::npos);
        EXPECT_NE(text.find("record 5;"), std::string::npos);
        EXPECT_NE(text.find("record 14;"), std::string::npos);
        EXPECT_EQ(reportedDrops(eventLog->getAndClear()), 5);

        // Records already in the file make room silently.
        for (int i = 0; i < 30; ++i) {
            log->info("more" + padding);
            if (i % 5 == 0) {
                log->flush().get();
            }
        }
        log->flush().get();
        EXPECT_EQ(log->droppedCount(), 5);
        EXPECT_LE(log->metrics().writeQueueSize, 10);
    }
}

/// A console nobody reads until startReading(): once the pipe is full, the log's thread blocks on
/// it, as on a terminal or journal that falls behind.
class BlockedConsole {
public:
    BlockedConsole()
    {
        int fds[2];
        if (::pipe(fds) != 0) {
            throw std::runtime_error("pipe failed");
        }
        m_readFd = fds[0];
        m_file = ::fdopen(fds[1], "w");
    }
    ~BlockedConsole()
    {
        if (m_file != nullptr) {
            std::fclose(m_file);
        }
        if (m_reader.joinable()) {
            m_reader.join();
        }
        ::close(m_readFd);
    }
    std::FILE* file() const { return m_file; }
    /// Reads it to its end from now on, counting the lines.
    void startReading()
    {
        m_reader = std::thread([this] {
            const std::string report = "queue full, records dropped";
            std::string tail;
            char buffer[65536];
            for (ssize_t n; (n = ::read(m_readFd, buffer, sizeof buffer)) > 0;) {
                m_lines += static_cast<size_t>(std::count(buffer, buffer + n, '\n'));
                std::string text = tail + std::string(buffer, static_cast<size_t>(n));
                for (size_t at = text.find(report); at != std::string::npos; at = text.find(report, at + 1)) {
                    ++m_reports;
                }
                tail = text.substr(text.size() - std::min(text.size(), report.size() - 1));
            }
        });
    }
    /// Closes the console (its writer is gone) and returns the lines of records read once all
    /// arrived, the log's own reports of dropped records aside.
    size_t linesAfterClose()
    {
        std::fclose(m_file);
        m_file = nullptr;
        m_reader.join();
        return m_lines - m_reports;
    }
    /// How many reports of dropped records the console showed (after linesAfterClose()).
    size_t reports() const { return m_reports; }

private:
    int m_readFd = -1;
    std::FILE* m_file = nullptr;
    std::thread m_reader;
    size_t m_lines = 0;
    size_t m_reports = 0;
};

TEST_F(PlatformLogTest, ABurstAgainstABlockedConsoleKeepsToTheByteBoundAndCountsWhatItDrops)
{
    const size_t defaultBound = VornPlatform::PlatformLog::Config().maxQueueBytes;
    // Lines of NUL bytes, as a worker printed them, are six times as long on the console; at the
    // default bound plain ones keep the console's drain short.
    struct Case {
        size_t bound;
        int perThread;
        char fill;
    };
    for (const Case& c : {Case{size_t{1} << 20, 300, '\0'}, Case{defaultBound, 5000, 'x'}}) {
        SCOPED_TRACE(c.bound);
        constexpr int threads = 4;
        BlockedConsole blocked;
        VornPlatform::PlatformLog::Config config;
        config.console = blocked.file();
        config.maxQueueBytes = c.bound;
        auto log = std::make_shared<PlatformLog>(eventLog, config);
        const std::string line(8191, c.fill);
        // What the console's pipe holds, and the record being written, besides what waits.
        const auto pipeRecords = static_cast<int64_t>(
            static_cast<size_t>(::fcntl(::fileno(blocked.file()), F_GETPIPE_SZ)) / line.size() + 2);
        const auto before = static_cast<int64_t>(Vorn::Test::residentBytes());
        std::vector<std::thread> burst;
        for (int t = 0; t < threads; ++t) {
            burst.emplace_back([&] {
                for (int i = 0; i < c.perThread; ++i) {
                    log->warning(line);
                }
            });
        }
        for (std::thread& thread : burst) {
            thread.join();
        }
        const int64_t grown = static_cast<int64_t>(Vorn::Test::residentBytes()) - before;

        blocked.startReading();
        const auto drainStart = std::chrono::steady_clock::now();
        log->flush().get();
        const auto drainMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - drainStart);
        const int64_t dropped = log->droppedCount();
        log.reset();
        const auto shown = static_cast<int64_t>(blocked.linesAfterClose());
        std::cout << "bound " << (c.bound >> 10) << " KiB: grew " << (grown >> 20) << " MiB, shown " << shown
                  << ", dropped " << dropped << ", drained in " << drainMs.count() << " ms\n";

        // Beyond the bound's worth only what the pipe and the record being written held got through.
        const int64_t logged = int64_t{threads} * c.perThread;
        const auto boundRecords = static_cast<int64_t>(c.bound / line.size());
        EXPECT_LE(shown, boundRecords + pipeRecords);
        EXPECT_GE(shown, static_cast<int64_t>(c.bound / (line.size() + 4096)));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        // (Under a sanitizer the resident size holds its quarantine of freed memory, or its shadow.)
        EXPECT_LE(grown, static_cast<int64_t>(c.bound + (size_t{32} << 20)));
#endif
        // Every record not shown is counted, and so are the few the queue let go once shown.
        EXPECT_GE(dropped, logged - shown);
        EXPECT_LE(dropped, logged - shown + pipeRecords);
        EXPECT_EQ(reportedDrops(eventLog->getAndClear()), dropped);
        EXPECT_GE(blocked.reports(), 1u); // on the console too: the event log may be nowhere
    }
}

TEST_F(PlatformLogTest, InfoFloodIsThrottledUntilAWarning)
{
    auto log = flooded();
    for (int i = 0; i < 3; ++i) {
        log->info("flood");
    }
    log->warning("attention");
    log->flush().get();
    const std::string text = console.text();
    EXPECT_EQ(count(text, "| flood |"), 20u);
    EXPECT_TRUE(std::regex_search(
        text,
        std::regex(
            R"(Too many records\. Records throttled: 3\n\d\d:\d\d:\d\d \| WARNING  \| General      \|  \| attention \| [^|\n]+\.cpp\(\d+\) \|\n$)")))
        << text;
}

TEST_F(PlatformLogTest, HeldBackCountIsWrittenWhenTheLogCloses)
{
    {
        auto log = flooded();
        for (int i = 0; i < 5; ++i) {
            log->info("flood");
        }
        log->flush().get();
    }
    EXPECT_TRUE(std::regex_search(console.text(), std::regex(R"(Too many records\. Records throttled: 5\n$)")))
        << console.text();
}

TEST_F(PlatformLogTest, StopLinesAreNeverHeldBack)
{
    // With the throttle off a flood goes through whole, and a notice still open ends first.
    auto log = flooded();
    log->info("held back");
    log->setConsoleThrottled(false);
    for (const char* line : {"stopping", "Stopping Tasks", "stopped"}) {
        log->info(line);
    }
    log->flush().get();
    const std::string text = console.text();
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(Records throttled: 1\n[^\n]*\| stopping \|[^\n]*\n)"
                                                   R"([^\n]*\| Stopping Tasks \|[^\n]*\n[^\n]*\| stopped \|)")))
        << text;
}

} // namespace
