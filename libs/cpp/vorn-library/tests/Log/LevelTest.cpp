/*
 * Tests the Level helpers (the levelGreater ordering, and the parseLevel and levelName round trip)
 * and ILog's minimal level and shorthand methods. RecordingLog is an ILog that stores each call it
 * receives, and kBySeverity is the reference order for all the tests.
 */
#include <Vorn/Exception.h>
#include <Vorn/Log/ILog.h>
#include <Vorn/Log/Level.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

using namespace Vorn::Log;

namespace {

// Has no level check of its own, so it keeps every call and lets the tests see exactly what each
// shorthand forwards.
class RecordingLog : public ILog {
public:
    void log(Level level, const std::string& message, const std::string& data, DataType dataType, const char* file,
             int line) override
    {
        records.push_back({level, message, data, dataType, file, line});
    }
    struct Record {
        Level level;
        std::string message, data;
        DataType dataType;
        // Kept as the raw pointer passed in and compared with EXPECT_STREQ. The tests pass string
        // literals, which outlive the records.
        const char* file;
        int line;
    };
    std::vector<Record> records;
};

// From least to most severe.
const std::vector<Level> kBySeverity = {Level::Trace,   Level::Debug, Level::Notice,  Level::Info,
                                        Level::Warning, Level::Error, Level::Critical};

} // namespace

// Compares every pair by its index in kBySeverity, an order that puts Notice below Info; the two
// direct checks restate that pair. Values outside the table, here 7 and -1, must throw
// std::out_of_range.
TEST(LevelTest, SeverityFollowsTheRankTableNotTheNumbers)
{
    for (size_t a = 0; a < kBySeverity.size(); ++a)
        for (size_t b = 0; b < kBySeverity.size(); ++b)
            EXPECT_EQ(levelGreater(kBySeverity[a], kBySeverity[b]), a > b) << a << " vs " << b;
    EXPECT_TRUE(levelGreater(Level::Info, Level::Notice));
    EXPECT_FALSE(levelGreater(Level::Notice, Level::Info));
    EXPECT_THROW(levelGreater(static_cast<Level>(7), Level::Info), std::out_of_range);
    EXPECT_THROW(levelGreater(Level::Info, static_cast<Level>(-1)), std::out_of_range);
}

TEST(LevelTest, ParsesAndNamesLevels)
{
    struct Case {
        const char* text;
        Level level;
    };
    // Names match in any mix of upper and lower case but must be whole.
    for (const Case& c : {Case{"Info", Level::Info},
                          {"WARNING", Level::Warning},
                          {"error", Level::Error},
                          {"nOtIcE", Level::Notice},
                          {"Debug", Level::Debug},
                          {"trace", Level::Trace},
                          {"Critical", Level::Critical}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseLevel(c.text), c.level);
    }
    // Abbreviations, leading or trailing blanks, the empty text, longer words and non-ASCII bytes
    // are each refused. The message ends with the exact input.
    for (const char* bad : {"warn", " Info", "Info ", "", "Informational",
                            "Tr\xc3\xa1"
                            "ce"}) {
        SCOPED_TRACE(bad);
        try {
            parseLevel(bad);
            // Reached only when parseLevel returns instead of throwing.
            ADD_FAILURE() << "accepted";
        } catch (const Vorn::GenericException& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Unknown log level: ") + bad);
        }
    }
    for (Level level : kBySeverity)
        EXPECT_EQ(parseLevel(levelName(level)), level);
    // Out-of-range values are named "Unknown" instead of throwing, unlike in levelGreater.
    EXPECT_EQ(levelName(static_cast<Level>(7)), "Unknown");
    EXPECT_EQ(levelName(static_cast<Level>(-1)), "Unknown");
}

// With no minimal level set, every level is enabled. After Warning is set, only indices 4 to 6 of
// kBySeverity (Warning, Error, Critical) are.
TEST(LevelTest, MinimalLevelEnablesItAndMoreSevere)
{
    RecordingLog log;
    for (Level level : kBySeverity)
        EXPECT_TRUE(log.levelEnabled(level));
    log.setMinimalLevel(Level::Warning);
    EXPECT_EQ(log.minimalLevel(), Level::Warning);
    for (size_t i = 0; i < kBySeverity.size(); ++i)
        EXPECT_EQ(log.levelEnabled(kBySeverity[i]), i >= 4) << levelName(kBySeverity[i]);
}

// The minimal level Critical disables the six lower levels, yet all seven shorthands reach log(),
// so the check is left to the log implementation. The first record also shows that data, type,
// file and line pass through unchanged.
TEST(LevelTest, ShorthandsForwardWithoutALevelCheck)
{
    RecordingLog log;
    log.setMinimalLevel(Level::Critical);
    log.trace("t", "d", DataType::Json, "f.cpp", 7);
    log.debug("d");
    log.notice("n");
    log.info("i");
    log.warning("w");
    log.error("e");
    log.critical("c");
    ASSERT_EQ(log.records.size(), 7u);
    const std::vector<Level> expected = {Level::Trace,   Level::Debug, Level::Notice,  Level::Info,
                                         Level::Warning, Level::Error, Level::Critical};
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(log.records[i].level, expected[i]);
    EXPECT_EQ(log.records[0].data, "d");
    EXPECT_EQ(log.records[0].dataType, DataType::Json);
    EXPECT_STREQ(log.records[0].file, "f.cpp");
    EXPECT_EQ(log.records[0].line, 7);
}
