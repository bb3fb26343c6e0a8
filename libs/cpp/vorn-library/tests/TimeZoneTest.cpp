/*
 * Tests the TimeZones table and its TimeZone objects. It checks the offsets, conversion to and
 * from UTC and conversion between zones. The results are checked against Python's zoneinfo, run in
 * a child process, including years past 2037 and local times skipped or repeated by a daylight
 * saving change. It also checks lookup by IANA or Windows name, and the errors for an unknown name
 * or a date that cannot be converted. One table, built on first use, serves every test.
 */
#include <gtest/gtest.h>
#include <support/TestSupport.h>
#include <Vorn/TimeZone.h>
#include <Vorn/TimeZones.h>

#include <sstream>

using namespace Vorn;
using Vorn::Test::messageOf;

namespace {

const TimeZones& zones()
{
    // A function-local static is built once on the first call and shared by every test after it.
    static const TimeZones table;
    return table;
}

} // namespace

TEST(TimeZoneTest, CentralEurope)
{
    const auto zone = zones().get("Europe/Berlin");
    // The biases are offsets from UTC in minutes, and the daylight one is the offset while
    // daylight time is in force.
    EXPECT_EQ(zone->standardBias(), 60);
    EXPECT_EQ(zone->daylightBias(), 120);
    EXPECT_EQ(zone->utc(DateTime(2024, 7, 1, 12, 0, 0)).formatSql(), "2024-07-01 10:00:00");
    EXPECT_EQ(zone->utcOffset(DateTime(2024, 7, 1, 12, 0, 0)).count(), 120);
    EXPECT_EQ(zone->utcOffset(DateTime(2024, 1, 15, 12, 0, 0)).count(), 60);
    EXPECT_EQ(zones().get("UTC")->standardBias(), 0);
    EXPECT_EQ(zones().get("Asia/Tokyo")->daylightBias(), 540); // no daylight time: the standard offset
    // convert reads the time as local to this zone and gives the same instant as local time in the
    // other zone: 12:00 in Berlin in July is 10:00 UTC, which is 06:00 in New York.
    EXPECT_EQ(zone->convert(DateTime(2024, 7, 1, 12, 0, 0), *zones().get("America/New_York")).formatSql(),
              "2024-07-01 06:00:00");
}

TEST(TimeZoneTest, AgreesWithPythonZoneinfo)
{
    // Ordinary times, the hour repeated in autumn (read as the earlier instant, Python's fold=0)
    // and southern and half-hour zones, before and after 2038; both directions.
    struct Case {
        const char* zone;
        DateTime local;
    };
    const std::vector<Case> cases = {
        {"Europe/Berlin", DateTime(2024, 10, 27, 2, 30, 0)},
        {"Europe/Berlin", DateTime(2024, 12, 31, 23, 59, 59)},
        {"America/New_York", DateTime(2024, 11, 3, 1, 30, 0)},
        {"America/New_York", DateTime(2024, 6, 1, 8, 0, 0)},
        {"Australia/Sydney", DateTime(2024, 4, 7, 2, 30, 0)},
        {"Australia/Sydney", DateTime(2024, 1, 10, 9, 0, 0)},
        {"Asia/Kolkata", DateTime(2024, 3, 1, 0, 0, 0)},
        {"Europe/London", DateTime(1990, 7, 1, 12, 0, 0)},
        // Past the changes the zone files list (2037): the zone's rule for later years.
        {"Europe/Berlin", DateTime(2037, 7, 1, 12, 0, 0)},
        {"Europe/Berlin", DateTime(2038, 7, 1, 12, 0, 0)},
        {"Europe/Berlin", DateTime(2038, 1, 15, 12, 0, 0)},
        {"Europe/Berlin", DateTime(2050, 7, 1, 14, 0, 0)},
        {"Europe/Berlin", DateTime(2100, 10, 31, 2, 30, 0)},
        {"Europe/Berlin", DateTime(2100, 12, 24, 18, 0, 0)},
        {"America/New_York", DateTime(2038, 7, 1, 12, 0, 0)},
        {"America/New_York", DateTime(2100, 11, 7, 1, 30, 0)},
        {"Australia/Sydney", DateTime(2038, 1, 10, 9, 0, 0)},
        {"Australia/Sydney", DateTime(2050, 7, 1, 12, 0, 0)},
        {"Australia/Sydney", DateTime(2100, 4, 4, 2, 30, 0)},
        {"Australia/Sydney", DateTime(2100, 12, 1, 0, 0, 0)},
        {"Asia/Tokyo", DateTime(2100, 7, 1, 12, 0, 0)},
    };
    // One print statement per case, built from formatSql output in the same order as the cases, so
    // the child's output lines can be matched to the cases in turn.
    std::ostringstream script;
    script << "from datetime import datetime, timezone\nfrom zoneinfo import ZoneInfo\n";
    for (const Case& c : cases)
        script << "print(datetime.strptime('" << c.local.formatSql()
               << "', '%Y-%m-%d %H:%M:%S').replace(tzinfo=ZoneInfo('" << c.zone
               << "'), fold=0).astimezone(timezone.utc).strftime('%Y-%m-%d %H:%M:%S'))\n";
    const auto python = Vorn::Test::runChild({"/usr/bin/python3", "-c", script.str()});
    // A missing interpreter or a failing script stops the test here and shows the child's error
    // output.
    ASSERT_EQ(python.exitCode, 0) << python.err;
    std::istringstream lines(python.out);
    for (const Case& c : cases) {
        std::string expected;
        std::getline(lines, expected);
        SCOPED_TRACE(std::string(c.zone) + " " + c.local.formatSql());
        const auto zone = zones().get(c.zone);
        EXPECT_EQ(zone->utc(c.local).formatSql(), expected);
        // The opposite direction: converting the UTC result back into the zone must give the
        // original local time.
        EXPECT_EQ(zones().utc()->convert(zone->utc(c.local), *zone).formatSql(), c.local.formatSql());
    }
}

TEST(TimeZoneTest, SkippedLocalTimeIsTheInstantOfTheChange)
{
    const auto berlin = zones().get("Europe/Berlin");
    // 02:30 does not exist in Berlin on that day, so it becomes 01:00 UTC, the instant of the
    // change. Converting 01:00 UTC back gives 03:00, not 02:30.
    EXPECT_EQ(berlin->utc(DateTime(2024, 3, 31, 2, 30, 0)).formatSql(), "2024-03-31 01:00:00");
    EXPECT_EQ(berlin->fromUtc(DateTime(2024, 3, 31, 1, 0, 0)).formatSql(), "2024-03-31 03:00:00");
    EXPECT_EQ(berlin->utc(DateTime(2050, 3, 27, 2, 30, 0)).formatSql(), "2050-03-27 01:00:00");
    // A skipped time has the offset before the change: one the zone really has.
    struct Case {
        const char* zone;
        DateTime local;
        int offset;
    };
    // Each case gives the expected offset in minutes. A time exactly at the end of the gap, such
    // as 03:00 in Berlin, already has the new offset of 120.
    for (const Case& c : {Case{"Europe/Berlin", DateTime(2024, 3, 31, 2, 30, 0), 60},
                          Case{"Europe/Berlin", DateTime(2024, 3, 31, 2, 0, 0), 60},
                          Case{"America/New_York", DateTime(2024, 3, 10, 2, 59, 59), -300},
                          Case{"Australia/Lord_Howe", DateTime(2024, 10, 6, 2, 15, 0), 630},
                          Case{"Europe/Berlin", DateTime(2050, 3, 27, 2, 30, 0), 60},
                          Case{"Europe/Berlin", DateTime(2050, 3, 27, 3, 0, 0), 120},
                          Case{"America/New_York", DateTime(2038, 7, 1, 12, 0, 0), -240},
                          Case{"Europe/Berlin", DateTime(2024, 3, 31, 3, 0, 0), 120}}) {
        SCOPED_TRACE(std::string(c.zone) + " " + c.local.formatSql());
        EXPECT_EQ(zones().get(c.zone)->utcOffset(c.local).count(), c.offset);
    }
}

TEST(TimeZoneTest, WindowsNamesAndFailures)
{
    // A Windows zone name maps to its IANA zone, and name() gives the IANA name.
    EXPECT_EQ(zones().get("W. Europe Standard Time")->name(), "Europe/Berlin");
    EXPECT_EQ(zones().get("Tokyo Standard Time")->utc(DateTime(2024, 1, 1, 9, 0, 0)).formatSql(),
              "2024-01-01 00:00:00");
    // Lookup is case-sensitive: a name with other capital letters is not found.
    EXPECT_EQ(messageOf([] { zones().get("europe/berlin"); }), "Time zone not found | name=europe/berlin");
    EXPECT_NE(messageOf([] { zones().utc()->utc(DateTime()); }).find("Time zone conversion failed"), std::string::npos);
    // A default DateTime and an impossible date such as 30 February both make the conversion fail
    // with an exception instead of being adjusted.
    EXPECT_NE(messageOf([] { zones().utc()->utc(DateTime(2024, 2, 30, 0, 0, 0)); }).find("Time zone conversion failed"),
              std::string::npos);
    const DateTime noon(2024, 5, 5, 12, 0, 0);
    // convertFromUtcToLocal must give the same result as converting explicitly from the UTC zone
    // to the local zone.
    EXPECT_EQ(zones().convertFromUtcToLocal(noon).formatSql(),
              zones().utc()->convert(noon, *zones().local()).formatSql());
}
