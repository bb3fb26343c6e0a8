/*
 * Tests DateTime as a pair of packed date and time words. The tests cover null detection, the
 * validating and unchecked setters, arithmetic in seconds, SQL, pattern and ODBC conversions,
 * ordering, and conversion from system clock time. Most tests are tables of cases, with
 * SCOPED_TRACE naming the input. The clock test runs inside a ZoneScope for Europe/Berlin, and its
 * local-time expectations match that zone's one-hour winter and two-hour summer offsets.
 */
#include <Vorn/DateTime.h>
#include <Vorn/Exception.h>

#include <sqltypes.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <optional>
#include <support/ZoneScope.h>

using namespace Vorn;

namespace {

// formatSql gives an empty string for a null value, which would be invisible in failure output, so
// null is written as "null" instead.
std::string sql(const DateTime& v)
{
    return v.isNull() ? "null" : v.formatSql();
}

} // namespace

TEST(DateTimeTest, NullValueAndFixedValues)
{
    const DateTime null;
    EXPECT_TRUE(null.isNull());
    // Null is decided by comparison, not by a single raw word. The cases below show that any value
    // with a zero time and a date at or before 100-01-01 counts as null, including raw zero and
    // negative years, while a single second of time makes it non-null.
    EXPECT_EQ(null.getRawDate(), 0x00640101);
    EXPECT_EQ(null.getRawTime(), 0);
    EXPECT_EQ(null.formatSql(), "");
    EXPECT_TRUE(null.time().isNull());

    struct Case {
        DateTime value;
        bool isNull;
    };
    for (const Case& c : {Case{DateTime(50, 6, 1, 0, 0, 0), true},
                          {DateTime(50, 6, 1, 0, 0, 1), false},
                          {DateTime(100, 1, 1, 0, 0, 0), true},
                          {DateTime(100, 1, 2, 0, 0, 0), false},
                          {DateTime::fromRaw(0, 0), true},
                          {DateTime::fromRaw(0, 1), false},
                          {DateTime(-5, 1, 1, 0, 0, 0), true},
                          {DateTime(2024, 3, 7, 0, 0, 0), false}}) {
        SCOPED_TRACE(testing::Message() << c.value.year() << "-" << c.value.month() << "-" << c.value.day() << " "
                                        << c.value.getRawTime());
        EXPECT_EQ(c.value.isNull(), c.isNull);
    }

    // setPast and setEternity store fixed bounds whose SQL text is 1000-01-01 and 2038-01-01 at
    // midnight.
    DateTime v(2024, 3, 7, 9, 5, 0);
    v.setPast();
    EXPECT_EQ(v.formatSql(), "1000-01-01 00:00:00");
    v.setEternity();
    EXPECT_EQ(v.formatSql(), "2038-01-01 00:00:00");
    v.setNull();
    EXPECT_TRUE(v.isNull());
}

TEST(DateTimeTest, AdditionCarriesIntoTheDate)
{
    struct Case {
        DateTime from;
        long long seconds;
        const char* expected;
    };
    // Seconds carry through days, months and leap years. For example, 2024-02-28 23:59:59 plus 1
    // is Feb 29, and adding 366 days to 2024-01-01 lands on 2025-01-01. Going below year 1 leaves
    // date word 0 while the time still moves. Going past year 32767 gives the null value.
    // LLONG_MIN + 1 is used because negating LLONG_MIN for the subtraction form would overflow.
    for (const Case& c : {Case{DateTime(2024, 2, 28, 23, 59, 59), 1, "2024-02-29 00:00:00"},
                          {DateTime(2024, 3, 1, 0, 0, 0), -1, "2024-02-29 23:59:59"},
                          {DateTime(2024, 3, 1, 0, 0, 0), -86400, "2024-02-29 00:00:00"},
                          {DateTime(2023, 12, 31, 23, 0, 0), 3600, "2024-01-01 00:00:00"},
                          {DateTime(2024, 1, 1, 0, 0, 0), -86401, "2023-12-30 23:59:59"},
                          {DateTime(2024, 1, 1, 12, 0, 0), 366LL * 86400, "2025-01-01 12:00:00"},
                          {DateTime(2024, 1, 1, 12, 0, 0), 0, "2024-01-01 12:00:00"},
                          {DateTime(1, 1, 1, 0, 0, 1), -2, "0-00-00 23:59:59"},
                          {DateTime(32767, 12, 31, 23, 59, 59), 1, "null"},
                          {DateTime(2024, 1, 1, 0, 0, 0), LLONG_MAX, "0-00-00 15:30:07"},
                          {DateTime(2024, 1, 1, 0, 0, 0), LLONG_MIN + 1, "0-00-00 08:29:53"}}) {
        SCOPED_TRACE(testing::Message() << sql(c.from) << " + " << c.seconds);
        EXPECT_EQ(sql(c.from + c.seconds), c.expected);
        DateTime moved = c.from;
        moved += c.seconds;
        EXPECT_EQ(sql(moved), c.expected);
        // Each case also runs through +=, and through - and -= with the negated amount, so all
        // four operators must agree.
        EXPECT_EQ(sql(c.from - -c.seconds), c.expected);
        moved = c.from;
        moved -= -c.seconds;
        EXPECT_EQ(sql(moved), c.expected);
    }
    DateTime most(2024, 1, 1, 0, 0, 0);
    // Subtracting LLONG_MIN itself, which cannot be negated, still ends with date word 0.
    most -= LLONG_MIN;
    EXPECT_EQ(most.getRawDate(), 0);

    // An impossible date is replaced by the date word 0 and is not moved; the time still is.
    DateTime impossible;
    // setDate accepts Feb 31 because it checks the day only against 1..31, not against the month.
    ASSERT_TRUE(impossible.setDate(2023, 2, 31));
    ASSERT_TRUE(impossible.setTime(23, 0, 0));
    impossible += 7200;
    EXPECT_EQ(impossible.getRawDate(), 0);
    EXPECT_EQ(impossible.hour(), 1);

    // A null value is left alone; the operators give the canonical null value.
    DateTime early(50, 6, 1, 0, 0, 0);
    early += 10;
    EXPECT_EQ(early, DateTime(50, 6, 1, 0, 0, 0));
    EXPECT_EQ(DateTime(50, 6, 1, 0, 0, 0) + 10, DateTime());

    // Every integer width and std::chrono::seconds reach the same addition.
    const DateTime base(2024, 3, 7, 9, 5, 0);
    EXPECT_EQ(base + 60, base + 60L);
    EXPECT_EQ(base + 60L, base + 60LL);
    EXPECT_EQ(base + 60LL, base + std::chrono::minutes(1));
    EXPECT_EQ((base - std::chrono::seconds(60)).formatSql(), "2024-03-07 09:04:00");
    DateTime each = base;
    each += int64_t{1};
    each -= std::chrono::seconds(1);
    EXPECT_EQ(each, base);
}

TEST(DateTimeTest, DifferenceInSeconds)
{
    struct Case {
        DateTime a, b;
        long long seconds;
    };
    // 2025 minus 2024 is 366 days because 2024 is a leap year. A null value on either side gives
    // 0. 9999-12-31 minus 1000-01-01 is 3287181 days.
    for (const Case& c : {Case{DateTime(2024, 3, 1, 0, 0, 0), DateTime(2024, 2, 29, 23, 59, 59), 1},
                          {DateTime(2024, 2, 29, 23, 59, 59), DateTime(2024, 3, 1, 0, 0, 0), -1},
                          {DateTime(2025, 1, 1, 0, 0, 0), DateTime(2024, 1, 1, 0, 0, 0), 366LL * 86400},
                          {DateTime(2024, 3, 7, 9, 5, 0), DateTime(), 0},
                          {DateTime(), DateTime(2024, 3, 7, 9, 5, 0), 0},
                          {DateTime(9999, 12, 31, 0, 0, 0), DateTime(1000, 1, 1, 0, 0, 0), 3287181LL * 86400}}) {
        SCOPED_TRACE(testing::Message() << sql(c.a) << " - " << sql(c.b));
        EXPECT_EQ(c.a - c.b, c.seconds);
        // A difference of 0 against a null value cannot rebuild a, so the round trip b + (a - b)
        // == a is checked only for two non-null values.
        if (!c.a.isNull() && !c.b.isNull()) {
            EXPECT_EQ(c.b + (c.a - c.b), c.a);
        }
    }
}

TEST(DateTimeTest, ValidatingSetters)
{
    struct DateCase {
        int year, month, day;
        bool ok;
    };
    // setDate accepts years 100 through 2038, months 1..12 and days 1..31. On refusal the whole
    // value is left unchanged, time included.
    for (const DateCase& c : {DateCase{2038, 12, 31, true},
                              {2039, 1, 1, false},
                              {99, 1, 1, false},
                              {100, 1, 1, true},
                              {2023, 2, 31, true},
                              {2023, 13, 1, false},
                              {2023, 0, 1, false},
                              {2023, 1, 32, false},
                              {2023, 1, 0, false}}) {
        SCOPED_TRACE(testing::Message() << c.year << "-" << c.month << "-" << c.day);
        DateTime v(2000, 5, 5, 5, 5, 5);
        EXPECT_EQ(v.setDate(c.year, c.month, c.day), c.ok);
        if (c.ok)
            EXPECT_EQ(v, DateTime(c.year, c.month, c.day, 5, 5, 5));
        else
            EXPECT_EQ(v, DateTime(2000, 5, 5, 5, 5, 5));
    }
    struct TimeCase {
        int hour, minute, second;
        bool ok;
    };
    // setTime accepts hours 0..23 and minutes and seconds 0..59. When it refuses, the hour stays
    // 5.
    for (const TimeCase& c : {TimeCase{23, 59, 59, true},
                              {0, 0, 0, true},
                              {24, 0, 0, false},
                              {0, 60, 0, false},
                              {0, 0, 60, false},
                              {-1, 0, 0, false}}) {
        SCOPED_TRACE(testing::Message() << c.hour << ":" << c.minute << ":" << c.second);
        DateTime v(2000, 5, 5, 5, 5, 5);
        EXPECT_EQ(v.setTime(c.hour, c.minute, c.second), c.ok);
        EXPECT_EQ(v.hour(), c.ok ? c.hour : 5);
    }
    DateTime v(2000, 5, 5, 5, 5, 5);
    // Setting the null Time leaves raw time 0. A DateTime built from a Date alone, or with a null
    // Time, is at midnight.
    v.setTime(Time());
    EXPECT_EQ(v.getRawTime(), 0);
    v.setTime(Time(7, 8, 9));
    EXPECT_EQ(v.formatSql(), "2000-05-05 07:08:09");
    EXPECT_EQ(DateTime(Date(2024, 3, 7), Time()).formatSql(), "2024-03-07 00:00:00");
    EXPECT_EQ(DateTime(Date(2024, 3, 7)).formatSql(), "2024-03-07 00:00:00");
    EXPECT_EQ(DateTime(Date(2024, 3, 7), Time(9, 5, 0)).formatSql(), "2024-03-07 09:05:00");
}

TEST(DateTimeTest, DayAndMonthEnd)
{
    // setLastDayInMonth uses the year, so February 2024 gives 29.
    DateTime v(2024, 2, 10, 9, 0, 0);
    v.setLastDayInMonth();
    EXPECT_EQ(v.day(), 29);
    v.setDay(31); // not checked against the month
    EXPECT_EQ(v.day(), 31);
    // The day is stored as given, so date() reports null for Feb 31, and a negative day is kept
    // too.
    EXPECT_TRUE(v.date().isNull());
    v.setDay(-3);
    EXPECT_EQ(v.day(), -3);

    // Month 13 has no last day, so setLastDayInMonth throws and leaves the day at 1.
    DateTime bad(2024, 13, 1, 0, 0, 0);
    EXPECT_THROW(bad.setLastDayInMonth(), ArgumentException);
    EXPECT_EQ(bad.day(), 1);
}

TEST(DateTimeTest, RefusesValuesThatDoNotFitTheirFields)
{
    // Packing them would silently turn them into other values (hour 300 into 44).
    struct Case {
        int year, month, day, hour, minute, second;
    };
    // The limits here and at the end of this test match signed 8-bit month, day, hour, minute and
    // second fields and a signed 16-bit year. Month 128, minute -129, second 1000, year 40000 and
    // year -32769 are refused, while -32768, -128 and 127 are stored.
    for (const Case& c : {Case{2024, 3, 7, 300, 0, 0},
                          {2024, 128, 7, 0, 0, 0},
                          {2024, 3, 7, 0, -129, 0},
                          {40000, 3, 7, 0, 0, 0},
                          {-32769, 3, 7, 0, 0, 0},
                          {2024, 3, 7, 0, 0, 1000}}) {
        SCOPED_TRACE(testing::Message() << c.year << "-" << c.month << "-" << c.day << " " << c.hour << ":" << c.minute
                                        << ":" << c.second);
        // The constructor, set and setFromSql all throw ArgumentException, and both setters leave
        // the old value intact.
        EXPECT_THROW(DateTime(c.year, c.month, c.day, c.hour, c.minute, c.second), ArgumentException);
        DateTime kept(2000, 1, 2, 3, 4, 5);
        EXPECT_THROW(kept.set(c.year, c.month, c.day, c.hour, c.minute, c.second), ArgumentException);
        EXPECT_EQ(kept, DateTime(2000, 1, 2, 3, 4, 5));
        // The same out-of-range fields are written as SQL text, so the parser has to apply the
        // same width check.
        const std::string text = std::to_string(c.year) + "-" + std::to_string(c.month) + "-" + std::to_string(c.day) +
                                 " " + std::to_string(c.hour) + ":" + std::to_string(c.minute) + ":" +
                                 std::to_string(c.second);
        EXPECT_THROW(kept.setFromSql(text), ArgumentException);
        EXPECT_EQ(kept, DateTime(2000, 1, 2, 3, 4, 5));
    }
    DateTime kept(2000, 1, 2, 3, 4, 5);
    EXPECT_THROW(kept.setDay(200), ArgumentException);
    EXPECT_EQ(kept.day(), 2);

    // Fields that fit are stored as they are, even when they make no date or time.
    const DateTime odd(2023, 2, 31, 25, 99, 99);
    EXPECT_EQ(odd.month(), 2);
    EXPECT_EQ(odd.day(), 31);
    EXPECT_EQ(odd.hour(), 25);
    EXPECT_EQ(odd.second(), 99);
    EXPECT_EQ(DateTime::fromSql("2023-02-31 25:99:99"), odd);
    EXPECT_EQ(DateTime(-32768, -128, 127, -128, 127, 0).year(), -32768);
}

TEST(DateTimeTest, SqlTextRoundTrips)
{
    for (const DateTime& v : {DateTime(2024, 3, 7, 9, 5, 0), DateTime(987, 1, 2, 23, 59, 59),
                              DateTime(32767, 12, 31, 0, 0, 1), DateTime(2024, 2, 29, 12, 0, 0)}) {
        SCOPED_TRACE(v.formatSql());
        EXPECT_EQ(DateTime::fromSql(v.formatSql()), v);
        EXPECT_EQ(DateTime::fromSql(v.formatSql().c_str()), v);
    }
    // fromSql accepts unpadded numbers and any whitespace between date and time. It stops after
    // the seconds, so a fraction and trailing text are ignored.
    EXPECT_EQ(DateTime::fromSql("2024-3-7 9:5:0").formatSql(), "2024-03-07 09:05:00");
    EXPECT_EQ(DateTime::fromSql("2024-03-07\t 09:05:00.123 extra").formatSql(), "2024-03-07 09:05:00");

    // Each text lacks a required piece or has an unreadable one: no time, a T separator, empty
    // text, no seconds, no separator, or seconds too large to read. Each throws ArgumentException
    // with code 0 and a message of the fixed prefix followed by the input, and the value stays
    // unchanged.
    for (const char* text : {"2024-03-07", "2024-03-07T09:05:00", "", "2024-03-07 09:05", "garbage",
                             "2024-03-07 09:05:99999999999", "2024-03-0709:05:00"}) {
        SCOPED_TRACE(text);
        DateTime kept(2000, 1, 2, 3, 4, 5);
        try {
            kept.setFromSql(text);
            ADD_FAILURE() << "no exception";
        } catch (const ArgumentException& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Invalid SQL date-time format: ") + text);
            EXPECT_EQ(e.code(), 0);
        }
        EXPECT_EQ(kept, DateTime(2000, 1, 2, 3, 4, 5));
    }
}

TEST(DateTimeTest, FormatsByPattern)
{
    const DateTime v(2024, 3, 7, 9, 5, 0);
    struct Case {
        const char* pattern;
        const char* expected;
    };
    // format replaces D, M, Y, H, m and S with the fields and copies every other character,
    // including quotes and other lowercase letters. A repeated letter repeats the field, so YYYY
    // gives the year four times.
    for (const Case& c : {Case{"D.M.Y H:m", "07.03.2024 09:05"},
                          {"Y-M-D H:m:S", "2024-03-07 09:05:00"},
                          {"\"Y-M-D H:m:S\"", "\"2024-03-07 09:05:00\""},
                          {"YYYY", "2024202420242024"},
                          {"at x, y, d and s", "at x, y, d and s"},
                          {"", ""}}) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(v.format(c.pattern), c.expected);
    }
    // The year is not padded, so 987 stays three digits.
    EXPECT_EQ(DateTime(987, 1, 2, 0, 0, 0).formatSql(), "987-01-02 00:00:00");
    // Out-of-range fields are printed as plain numbers, such as -5 and 100.
    EXPECT_EQ(DateTime(2024, 3, 7, -5, 100, 0).format("H|m"), "-5|100");
    // A null value formats to an empty string whatever the pattern.
    EXPECT_EQ(DateTime().format("D.M.Y"), "");
}

TEST(DateTimeTest, OrderComparesDateThenTime)
{
    // Values are ordered by date word first and time word second. Because the words are signed,
    // year -1 sorts below the default value.
    EXPECT_LT(DateTime(2024, 3, 7, 23, 59, 59), DateTime(2024, 3, 8, 0, 0, 0));
    EXPECT_LT(DateTime(2024, 3, 7, 9, 5, 0), DateTime(2024, 3, 7, 9, 5, 1));
    EXPECT_LT(DateTime(-1, 1, 1, 0, 0, 0), DateTime()); // signed words
    EXPECT_NE(DateTime(2024, 3, 7, 9, 5, 0), DateTime(2024, 3, 7, 9, 5, 1));
    // isBetween includes both ends.
    EXPECT_TRUE(DateTime(2024, 3, 7, 9, 5, 0).isBetween(DateTime(2024, 3, 7, 9, 5, 0), DateTime(2024, 3, 7, 9, 5, 0)));
    EXPECT_FALSE(DateTime(2024, 3, 7, 9, 5, 1).isBetween(DateTime(2024, 3, 7, 0, 0, 0), DateTime(2024, 3, 7, 9, 5, 0)));
}

TEST(DateTimeTest, DateTimeAndWeekdayParts)
{
    const DateTime v(2024, 3, 7, 9, 5, 7);
    EXPECT_EQ(v.date(), Date(2024, 3, 7));
    EXPECT_EQ(v.time(), Time(9, 5, 7));
    // 9*3600 + 5*60 + 7 = 32707 seconds.
    EXPECT_EQ(v.getSecondsSinceMidnight(), 9 * 3600 + 5 * 60 + 7);
    // Weekdays count from Monday as 0, so Thursday 2024-03-07 is 3 and Monday 2024-01-01 is 0. An
    // impossible date or a zero date gives 0.
    EXPECT_EQ(v.dayOfWeek(), 3); // Thursday
    EXPECT_EQ(DateTime(2024, 1, 1, 0, 0, 0).dayOfWeek(), 0);
    EXPECT_TRUE(DateTime(2023, 2, 29, 0, 0, 0).date().isNull());
    EXPECT_EQ(DateTime(0, 0, 0, 0, 0, 1).dayOfWeek(), 0);
}

TEST(DateTimeTest, OdbcTimestampStructure)
{
    // toSqlDateTime copies the six fields and sets the fraction to 0. fromSqlDateTime drops any
    // fraction.
    const TIMESTAMP_STRUCT s = DateTime(2024, 3, 7, 9, 5, 7).toSqlDateTime();
    EXPECT_EQ(s.year, 2024);
    EXPECT_EQ(s.month, 3);
    EXPECT_EQ(s.day, 7);
    EXPECT_EQ(s.hour, 9);
    EXPECT_EQ(s.minute, 5);
    EXPECT_EQ(s.second, 7);
    EXPECT_EQ(s.fraction, 0u);
    EXPECT_EQ(DateTime::fromSqlDateTime(s), DateTime(2024, 3, 7, 9, 5, 7));
    EXPECT_EQ(DateTime::fromSqlDateTime(TIMESTAMP_STRUCT{2024, 3, 7, 9, 5, 7, 999999999}),
              DateTime(2024, 3, 7, 9, 5, 7));
    // A field the packed value cannot hold gives the null value instead of a wrapped one.
    EXPECT_TRUE(DateTime::fromSqlDateTime(TIMESTAMP_STRUCT{2024, 300, 7, 9, 5, 7, 0}).isNull());
    EXPECT_TRUE(DateTime::fromSqlDateTime(TIMESTAMP_STRUCT{2024, 3, 7, 300, 5, 7, 0}).isNull());
}

TEST(DateTimeTest, BreaksDownClockTimeInUtcAndLocalTime)
{
    using namespace std::chrono;
    Vorn::Test::ZoneScope zone("Europe/Berlin");
    struct Case {
        long long seconds;
        bool utc;
        const char* expected;
    };
    // Counts are seconds since 1970. 1709802300 is 09:05 UTC and 10:05 in Berlin winter time,
    // 1719828000 is noon in Berlin summer time, and negative counts reach back to 1900.
    for (const Case& c : {Case{1709802300, true, "2024-03-07 09:05:00"},
                          {1709802300, false, "2024-03-07 10:05:00"},
                          {1719828000, false, "2024-07-01 12:00:00"},
                          {-1, true, "1969-12-31 23:59:59"},
                          {-2208988800, true, "1900-01-01 00:00:00"},
                          {0, false, "1970-01-01 01:00:00"}}) {
        SCOPED_TRACE(c.seconds);
        const system_clock::time_point point{seconds(c.seconds)};
        EXPECT_EQ(DateTime(point, c.utc).formatSql(), c.expected);
        if (!c.utc) {
            // The integer constructor gives local time, so it matches only the non-UTC cases.
            EXPECT_EQ(DateTime(c.seconds).formatSql(), c.expected);
        }
    }
    // Whole seconds truncate toward zero, also before 1970.
    EXPECT_EQ(DateTime(system_clock::time_point{milliseconds(-500)}, true).formatSql(), "1970-01-01 00:00:00");
    EXPECT_EQ(DateTime(system_clock::time_point{milliseconds(1999)}, true).formatSql(), "1970-01-01 00:00:01");
    // Past the 16-bit year the value cannot be stored.
    EXPECT_THROW(DateTime(40000LL * 366 * 86400), ArgumentException);

    const DateTime utcNow = DateTime::nowUtc();
    const DateTime localNow = DateTime::now();
    // now minus nowUtc is the local offset in seconds. Berlin is one or two hours ahead, and ten
    // seconds of slack on each side allows for the two clock reads.
    const long long offset = localNow - utcNow;
    EXPECT_TRUE(offset > 3590 && offset < 7210) << offset;
    DateTime today;
    // setToday sets the date with a zero time. setNow and setNowUtc return the value, so calls can
    // be chained on them.
    today.setToday();
    EXPECT_EQ(today.getRawTime(), 0);
    EXPECT_EQ(today.date(), DateTime().setNow().date());
    EXPECT_FALSE(DateTime().setNowUtc().isNull());
}
