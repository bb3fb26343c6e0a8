/*
 * Tests EventLog, which formats log records into TYPE/MESSAGE/FILE/DATA text and passes them as
 * typed events to a writer. The writer is either a supplied callback or, when default-constructed,
 * the system journal and syslog. The first tests capture events through a recording writer to
 * check level-to-type mapping, formatting, source changes, a LevelFilter placed in front, and
 * failing writers. The remaining tests query the journal through JournalExport and the EventLog
 * export, which write matching events to a file and return false when none match. The tests that
 * need a running systemd journal or a private mount namespace skip themselves when these are
 * absent.
 */
#include <Vorn/DateTime.h>
#include <Vorn/Log/EventLog.h>
#include <Vorn/Log/JournalExport.h>
#include <Vorn/Log/LevelFilter.h>

#include <support/TestSupport.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <regex>

using Vorn::Log::EventLog;
using Vorn::Log::JournalExport;
using Vorn::Log::Level;

namespace {

// Holds one call to the writer, with all three of its arguments.
struct Event {
    std::string source;
    EventLog::Type type;
    std::string text;
};

// The writer appends to events by reference, so the vector must outlive the returned log.
std::shared_ptr<EventLog> recordingLog(std::vector<Event>& events)
{
    return std::make_shared<EventLog>(
        [&events](const std::string& source, EventLog::Type type, const std::string& text) {
            events.push_back({source, type, text});
        });
}

// The process ID plus a random number makes source and text unique, so journal queries match only
// this run's entries.
std::string uniqueToken()
{
    std::random_device random;
    return "vorn-event-" + std::to_string(::getpid()) + "-" + std::to_string(random());
}

bool journalRunning()
{
    // The presence of the journal socket is taken as a sign that journald runs.
    return std::filesystem::exists("/run/systemd/journal/socket");
}

} // namespace

TEST(EventLogTest, RecordsBecomeEventsOfTheirType)
{
    std::vector<Event> events;
    auto log = recordingLog(events);
    // Before any setEventSource call, the source is "Application".
    EXPECT_EQ(log->eventSource(), "Application");
    struct Case {
        Level level;
        EventLog::Type type;
    };
    // Critical folds into Error, while Notice, Debug and Trace all become Information.
    const Case cases[] = {
        {Level::Warning, EventLog::Type::Warning},    {Level::Error, EventLog::Type::Error},
        {Level::Critical, EventLog::Type::Error},     {Level::Info, EventLog::Type::Information},
        {Level::Notice, EventLog::Type::Information}, {Level::Debug, EventLog::Type::Information},
        {Level::Trace, EventLog::Type::Information},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.level));
        events.clear();
        log->log(c.level, "message", "{\"a\":1}", Vorn::Log::DataType::Json, "/Vorn/Tasks/Queue.cpp", 42);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].type, c.type);
        // The sections are separated by blank lines, and the file and line are written as "path
        // (line)".
        EXPECT_EQ(events[0].text, "TYPE: " + std::string(Vorn::Log::levelName(c.level)) +
                                      "\n\nMESSAGE: message\n\nFILE: /Vorn/Tasks/Queue.cpp (42)\n\nDATA:\n{\"a\":1}");
    }
    events.clear();
    log->info("no file", {}, Vorn::Log::DataType::None, nullptr, 7);
    // A null file prints "n/a" but keeps the line; empty data leaves the DATA section blank.
    EXPECT_EQ(events.at(0).text, "TYPE: Info\n\nMESSAGE: no file\n\nFILE: n/a (7)\n\nDATA:\n");
    // A text with a format directive is carried as it stands.
    log->report(EventLog::Type::Warning, "100% %s %n");
    // report() sends the text as given, without TYPE or other sections; this is index 1 because
    // events was not cleared after the info call.
    EXPECT_EQ(events.at(1).text, "100% %s %n");
}

TEST(EventLogTest, SourceChangesWithTheNextRecordAndFiltersSitInFront)
{
    std::vector<Event> events;
    auto log = recordingLog(events);
    log->error("first");
    log->setEventSource("VornPlatform");
    log->error("second");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].source, "Application");
    // The new source applies from the next record on, and the earlier event keeps the old one.
    EXPECT_EQ(events[1].source, "VornPlatform");

    Vorn::Log::LevelFilter filter(log, Level::Warning);
    filter.log(Level::Debug, "dropped", {}, Vorn::Log::DataType::None, nullptr, 0);
    filter.log(Level::Error, "kept", {}, Vorn::Log::DataType::None, nullptr, 0);
    // The Debug record stopped at the Warning threshold and never reached the log.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_NE(events[2].text.find("MESSAGE: kept"), std::string::npos);

    // A writer that fails does not fail the record.
    EventLog failing([](const std::string&, EventLog::Type, const std::string&) { throw std::runtime_error("down"); });
    // The writer's exception is swallowed inside error().
    EXPECT_NO_THROW(failing.error("lost"));
}

TEST(EventLogTest, QueryWithoutJournalOrEventsIsEmpty)
{
    Vorn::Test::TempDir dir;
    const std::string target = (dir / "export.txt").string();
    const Vorn::DateTime from(2024, 3, 7, 9, 5, 1);
    const Vorn::DateTime to(2024, 3, 8, 9, 5, 1);

    // No journal at all (containers, CI): nothing to export.
    JournalExport none([](sd_journal**) { return -ENOENT; });
    // The opener mimics sd_journal_open reporting a negative errno; the export then returns false.
    EXPECT_FALSE(none.exportEvents("Application", from, to, target));
    // A journal folder without entries answers the query with nothing as well.
    JournalExport emptyFolder(JournalExport::directoryOpener(dir.path().string()));
    EXPECT_FALSE(emptyFolder.exportEvents("System", from, to, target));
    // The machine's own journal over a period before this system existed.
    EXPECT_FALSE(EventLog().exportEvents("Application", Vorn::DateTime(1990, 1, 1, 0, 0, 0),
                                         Vorn::DateTime(1990, 1, 2, 0, 0, 0), target));
    // None of the false exports created the target file.
    EXPECT_FALSE(std::filesystem::exists(target));
}

TEST(EventLogTest, WritesReachTheJournalAndComeBackThroughTheQuery)
{
    if (!journalRunning())
        GTEST_SKIP() << "no systemd journal on this machine (/run/systemd/journal/socket is missing)";
    const std::string source = uniqueToken();
    EventLog log;
    log.setEventSource(source);
    // from is taken before writing, and to is moved 60 later, so the window surely covers both
    // writes.
    const Vorn::DateTime from = Vorn::DateTime::nowUtc();
    log.warning("reached the journal " + source);
    log.info("information is not exported " + source);
    Vorn::DateTime to = Vorn::DateTime::nowUtc();
    to += 60;

    Vorn::Test::TempDir dir;
    const std::string target = (dir / "export.txt").string();
    // Journal entries show up with a delay, so the export is retried every 100 ms for up to 10 s.
    ASSERT_TRUE(Vorn::Test::waitFor([&] { return log.exportEvents(source, from, to, target); },
                                    std::chrono::seconds(10), std::chrono::milliseconds(100)))
        << "the warning did not show up in the journal; is this user allowed to read it?";
    const std::string exported = Vorn::Test::readFile(target);
    EXPECT_NE(exported.find("reached the journal " + source), std::string::npos);
    // The Info record is expected to be left out of the export.
    EXPECT_EQ(exported.find("information is not exported"), std::string::npos);
    // 4 is the syslog priority for warning.
    EXPECT_NE(exported.find("PRIORITY=4\n"), std::string::npos);
    EXPECT_NE(exported.find("SYSLOG_IDENTIFIER=" + source + "\n"), std::string::npos);
    EXPECT_NE(exported.find("__REALTIME_TIMESTAMP="), std::string::npos);
    // A query for the default source name also finds events in this window.
    EXPECT_TRUE(log.exportEvents("Application", from, to, target));
}

TEST(EventLogTest, WritesReachSyslog)
{
    // A child stands in for the syslog daemon at /dev/log in a mount namespace of its own, so the
    // test sees exactly what the C library's syslog sends, whatever this machine runs.
    const std::string probe =
        (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "vorn_syslog_probe").string();
    const std::string source = uniqueToken();
    // The "%" in the text checks that it reaches syslog literally, not as a format directive.
    auto result = Vorn::Test::runChild({probe, source, "reached syslog 100%"});
    // The probe signals with this exit code that it could not get a private mount namespace; the
    // test skips rather than fails.
    if (result.exitCode == 77)
        GTEST_SKIP() << "no private mount namespace for a stand-in syslog socket here: " << result.err;
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // <12> is facility user (8) with priority warning (4); the ident is the event source.
    EXPECT_EQ(result.out.rfind("<12>", 0), 0u) << result.out;
    // The ident is followed by "[" and the process ID in the syslog line.
    EXPECT_NE(result.out.find(" " + source + "["), std::string::npos) << result.out;
    // The probe defines no short form of its file names: its record names the compiler's path.
    EXPECT_TRUE(std::regex_search(
        result.out, std::regex("]: TYPE: Warning\n\nMESSAGE: reached syslog 100%\n\nFILE: [^\n]*/tests/fixtures/"
                               "syslog_probe\\.cpp \\(\\d+\\)\n\nDATA:\n")))
        << result.out;
}
