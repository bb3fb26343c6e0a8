/*
 * Tests Date, a calendar date packed as year, month and day into one raw number, with raw 0
 * meaning null. It checks which dates can be built, leap years and month lengths, and conversion
 * to and from Julian Day serial numbers against the standard library's calendar. It also covers
 * day and month arithmetic, SQL text and ODBC DATE_STRUCT conversion, ordering, weekday and the
 * current date. Results out of range give a null Date, while unreadable text and bad setter
 * arguments throw.
 */
#include <Vorn/Date.h>
#include <Vorn/Exception.h>

#include <sqltypes.h>

#include <chrono>
#include <gtest/gtest.h>

using namespace Vorn;

namespace {

// Independent calendar: the standard library's proleptic Gregorian days, shifted to Julian Day Numbers.
int julianDay(int year, int month, int day)
{
    using namespace std::chrono;
    // sys_days counts days from 1970-01-01, whose Julian Day Number is 2440588, so adding it gives
    // the serial that Date uses.
    const sys_days days{std::chrono::year{year} / std::chrono::month{static_cast<unsigned>(month)} /
                        std::chrono::day{static_cast<unsigned>(day)}};
    return static_cast<int>(days.time_since_epoch().count()) + 2440588;
}

std::string sql(const Date& d)
{
    // formatSql gives an empty string for a null date, so null is spelled out to keep it distinct
    // in expectations.
    return d.isNull() ? "null" : d.formatSql();
}

} // namespace

TEST(DateTest, StoresOnlyExistingDates)
{
    struct Case {
        int year, month, day;
        bool valid;
    };
    // The cases cover leap days under the 4/100/400 rule, month ends, zero, negative and too-large
    // fields, and the ends of the year range 1 to 65535.
    for (const Case& c : {Case{2024, 2, 29, true},
                          {2023, 2, 29, false},
                          {1900, 2, 29, false},
                          {2000, 2, 29, true},
                          {2023, 4, 31, false},
                          {2023, 4, 30, true},
                          {2023, 1, 32, false},
                          {2023, 1, 0, false},
                          {2023, 0, 1, false},
                          {2023, 13, 1, false},
                          {0, 1, 1, false},
                          {-5, 1, 1, false},
                          {1, 1, 1, true},
                          {65535, 12, 31, true},
                          {65536, 1, 1, false},
                          {2023, -1, 1, false}}) {
        SCOPED_TRACE(testing::Message() << c.year << "-" << c.month << "-" << c.day);
        const Date d(c.year, c.month, c.day);
        EXPECT_EQ(!d.isNull(), c.valid);
        if (c.valid) {
            // Raw packs the year above bit 16, the month in bits 8 to 15 and the day in bits 0 to
            // 7: 2024-02-29 is 2024 * 65536 + 2 * 256 + 29 = 132645405.
            EXPECT_EQ(d.getRaw(), static_cast<unsigned>(c.year) << 16 | c.month << 8 | c.day);
            EXPECT_EQ(d.getYear(), c.year);
            EXPECT_EQ(d.getMonth(), c.month);
            EXPECT_EQ(d.getDay(), c.day);
        } else {
            // Any invalid field yields the null date, raw 0.
            EXPECT_EQ(d.getRaw(), 0u);
        }
    }
}

TEST(DateTest, LeapYearsAndMonthLengths)
{
    struct Case {
        int year;
        bool leap;
    };
    // The leap rule applies to negative years as plain numbers: -4 and -400 are leap years, -100
    // is not.
    for (const Case& c : {Case{1900, false},
                          {2000, true},
                          {2024, true},
                          {2023, false},
                          {1600, true},
                          {-4, true},
                          {-100, false},
                          {-400, true}}) {
        SCOPED_TRACE(c.year);
        EXPECT_EQ(Date::isLeapYear(c.year), c.leap);
        EXPECT_EQ(Date::getNumDaysInMonth(c.year, 2), c.leap ? 29 : 28);
    }
    EXPECT_EQ(Date::getNumDaysInMonth(2023, 12), 31);
    EXPECT_EQ(Date::getNumDaysInMonth(2023, 11), 30);
    // A month outside 1..12 throws ArgumentException with code 0 instead of returning a length.
    for (int month : {0, 13, -1}) {
        try {
            Date::getNumDaysInMonth(2023, month);
            ADD_FAILURE() << "no exception for month " << month;
        } catch (const ArgumentException& e) {
            EXPECT_STREQ(e.what(), "Date::getNumDaysInMonth(): Invalid month");
            EXPECT_EQ(e.code(), 0);
        }
    }
    // The no-argument form on a null date has no valid month and throws as well.
    EXPECT_THROW(Date().getNumDaysInMonth(), ArgumentException);
}

TEST(DateTest, SerialNumbersAreJulianDays)
{
    // Serial 1721426 is 1-01-01, the first storable day; anything below it, including 0 and
    // negatives, is null.
    EXPECT_EQ(Date(1721426).formatSql(), "1-01-01");
    EXPECT_TRUE(Date(1721425).isNull());
    EXPECT_TRUE(Date(0).isNull());
    EXPECT_TRUE(Date(-7).isNull());
    EXPECT_EQ(Date(2451545).getYMD('.'), "2000.01.01");
    // A null date reports NullSerial, and one day past 65535-12-31 leaves the range and is null.
    EXPECT_EQ(Date().getSerialDate(), Date::NullSerial);
    EXPECT_TRUE(Date(Date(65535, 12, 31).getSerialDate() + 1).isNull());

    // Every day of 1890..2110, and a coarse sweep over the whole year range, against the standard calendar.
    auto check = [](int serial) {
        const Date d(serial);
        ASSERT_FALSE(d.isNull()) << serial;
        if (d.getYear() <= 32767) { // the standard calendar's year range
            ASSERT_EQ(julianDay(d.getYear(), d.getMonth(), d.getDay()), serial);
        }
        ASSERT_EQ(d.getSerialDate(), serial);
        ASSERT_EQ(Date::gregorianToSdn(d.getYear(), d.getMonth(), d.getDay()), serial);
    };
    for (int serial = julianDay(1890, 1, 1); serial <= julianDay(2110, 12, 31); ++serial)
        check(serial);
    // Stepping by 9973 days lands on varied days and months across every year up to 65535 while
    // keeping the sweep short.
    for (int serial = 1721426; serial <= Date(65535, 12, 31).getSerialDate(); serial += 9973)
        check(serial);
}

TEST(DateTest, SerialRoutinesOutsideTheDateRange)
{
    // The serial routines reach before year 1: year -1 comes directly before year 1, and serial 1
    // is -4714-11-25. A day earlier, year 0, an invalid day or an overflowing year gives 0.
    EXPECT_EQ(Date::gregorianToSdn(-1, 12, 31), 1721425); // 1 BC: no year 0
    EXPECT_EQ(Date::gregorianToSdn(-4714, 11, 25), 1);
    EXPECT_EQ(Date::gregorianToSdn(-4714, 11, 24), 0);
    EXPECT_EQ(Date::gregorianToSdn(0, 1, 1), 0);
    EXPECT_EQ(Date::gregorianToSdn(2023, 1, 32), 0);
    EXPECT_EQ(Date::gregorianToSdn(2000000000, 1, 1), 0); // would overflow an int
    int y = 1, m = 1, d = 1;
    Date::sdnToGregorian(1721425, &y, &m, &d);
    EXPECT_EQ(y, -1);
    EXPECT_EQ(m, 12);
    EXPECT_EQ(d, 31);
    Date::sdnToGregorian(0, &y, &m, &d);
    // Serial 0 converts to year, month and day all 0.
    EXPECT_EQ(y + m + d, 0);
    Date::sdnToGregorian(2147483647, &y, &m, &d);
    // The largest int serial still converts, to a year far beyond 65535.
    EXPECT_GT(y, 5000000);
}

TEST(DateTest, DayArithmeticAcrossMonthsAndYears)
{
    struct Case {
        Date from;
        int days;
        const char* expected;
    };
    // Each case goes through +, addDay and +=, and with the amount negated through - and -=.
    // Results before 1-01-01 or after 65535-12-31, from a null date, or from a sum that overflows
    // an int are null.
    for (const Case& c : {Case{Date(2024, 2, 28), 1, "2024-02-29"},
                          {Date(2024, 2, 28), 2, "2024-03-01"},
                          {Date(2023, 2, 28), 1, "2023-03-01"},
                          {Date(2023, 12, 31), 1, "2024-01-01"},
                          {Date(2024, 1, 1), -1, "2023-12-31"},
                          {Date(2024, 3, 1), -1, "2024-02-29"},
                          {Date(2000, 1, 1), 366, "2001-01-01"},
                          {Date(1, 1, 1), -1, "null"},
                          {Date(), 5, "null"},
                          {Date(), -5, "null"},
                          {Date(65535, 12, 31), 1, "null"},
                          {Date(2024, 1, 1), 2147483647, "null"},
                          {Date(2024, 1, 1), -2147483647 - 1, "null"}}) {
        SCOPED_TRACE(testing::Message() << sql(c.from) << " + " << c.days);
        EXPECT_EQ(sql(c.from + c.days), c.expected);
        EXPECT_EQ(sql(c.from.addDay(c.days)), c.expected);
        Date moved = c.from;
        moved += c.days;
        EXPECT_EQ(sql(moved), c.expected);
        // Negating INT_MIN overflows an int, so the subtraction forms are skipped for that case.
        if (c.days != -2147483647 - 1) {
            EXPECT_EQ(sql(c.from - -c.days), c.expected);
            moved = c.from;
            moved -= -c.days;
            EXPECT_EQ(sql(moved), c.expected);
        }
    }

    Date d(2024, 2, 29);
    // Post-increment and post-decrement return the old value, pre-forms the new one; each steps
    // across the leap day.
    EXPECT_EQ(sql(d++), "2024-02-29");
    EXPECT_EQ(sql(d), "2024-03-01");
    EXPECT_EQ(sql(--d), "2024-02-29");
    EXPECT_EQ(sql(d--), "2024-02-29");
    EXPECT_EQ(sql(++d), "2024-02-29");

    EXPECT_EQ(Date(2024, 3, 1) - Date(2024, 2, 28), 2);
    EXPECT_EQ(Date(2023, 3, 1) - Date(2023, 2, 28), 1);
    EXPECT_EQ(Date(2024, 1, 1) - Date(2025, 1, 1), -366);
    // A null date subtracts as serial 1721425, the day before 1-01-01.
    EXPECT_EQ(Date() - Date(2000, 1, 1), 1721425 - 2451545);
}

TEST(DateTest, AddMonthKeepsTheDayOrTakesTheMonthsLast)
{
    struct Case {
        Date from;
        int months;
        const char* expected;
    };
    // A day past the target month's end is cut to that month's last day. For example, 2023-08-31
    // plus 25 months is 2025-09, which has 30 days, so 2025-09-30. Leaving the year range gives
    // null.
    for (const Case& c : {Case{Date(2024, 1, 31), 1, "2024-02-29"},
                          {Date(2024, 3, 31), -1, "2024-02-29"},
                          {Date(2024, 3, 15), -5, "2023-10-15"},
                          {Date(2024, 1, 15), -13, "2022-12-15"},
                          {Date(2023, 12, 31), 2, "2024-02-29"},
                          {Date(2023, 1, 31), 1, "2023-02-28"},
                          {Date(2023, 5, 31), 12, "2024-05-31"},
                          {Date(2023, 5, 31), 0, "2023-05-31"},
                          {Date(2023, 8, 31), 25, "2025-09-30"},
                          {Date(), 1, "null"},
                          {Date(1, 1, 15), -1, "null"},
                          {Date(65535, 12, 15), 1, "null"}}) {
        SCOPED_TRACE(testing::Message() << sql(c.from) << " + " << c.months << " months");
        EXPECT_EQ(sql(c.from.addMonth(c.months)), c.expected);
    }
}

TEST(DateTest, SqlTextRoundTrips)
{
    // formatSql writes the year without padding, as in 987-01-02, and fromSql reads every such
    // text back to an equal date.
    for (const Date& d : {Date(2024, 3, 7), Date(1, 1, 1), Date(987, 1, 2), Date(65535, 12, 31), Date(2024, 2, 29)})
        EXPECT_EQ(Date::fromSql(d.formatSql()), d) << d.formatSql();
    EXPECT_EQ(Date::fromSql("987-01-02").getYMD('/'), "987/01/02");

    struct Case {
        const char* text;
        const char* expected;
    };
    // Parsing accepts unpadded fields, leading spaces, a space or + after a dash and any trailing
    // text. A readable layout that names no real date, such as February 30, month -3 or year 0,
    // gives null instead of throwing.
    for (const Case& c : {Case{"2024-3-7", "2024-03-07"},
                          {"  2024- 3-+7", "2024-03-07"},
                          {"2024-03-07 12:30:00", "2024-03-07"},
                          {"2024-03-07trailing", "2024-03-07"},
                          {"2024-02-30", "null"},
                          {"2024--3-7", "null"},
                          {"0-01-01", "null"}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(sql(Date::fromSql(c.text)), c.expected);
    }
    EXPECT_EQ(Date::fromSql(std::string("2024-03-07")).formatSql(), "2024-03-07");
}

TEST(DateTest, UnreadableSqlTextThrowsAndKeepsTheDate)
{
    // A number too large for an int counts as unreadable rather than wrapping around.
    for (const char* text :
         {"2024/03/07", "", "abc", "2024-03", "2024 -03-07", "99999999999-01-01", "2024-03-4294967303", "2024-03-"}) {
        SCOPED_TRACE(text);
        Date d(2020, 5, 6);
        try {
            // Each text throws ArgumentException with code 0 and quotes the text, and the date
            // keeps its earlier value. 4294967303 is 2^32 + 7, so wrapping would have read it as
            // day 7.
            d.setFromSql(text);
            ADD_FAILURE() << "no exception";
        } catch (const ArgumentException& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Invalid SQL date format: ") + text);
            EXPECT_EQ(e.code(), 0);
        }
        EXPECT_EQ(d, Date(2020, 5, 6));
    }
    // A null pointer is refused the same way.
    EXPECT_THROW(Date::fromSql(nullptr), ArgumentException);
}

TEST(DateTest, SetDayChecksTheMonth)
{
    Date d(2024, 2, 10);
    // setDay checks against the date's own month: 29 fits February 2024. Days 0, 30, -1 and 256
    // throw a GenericException that is not an ArgumentException and leave the date unchanged.
    EXPECT_EQ(d.setDay(29).formatSql(), "2024-02-29");
    for (int day : {0, 30, -1, 256}) {
        SCOPED_TRACE(day);
        try {
            d.setDay(day);
            ADD_FAILURE() << "no exception";
        } catch (const ArgumentException&) {
            ADD_FAILURE() << "wrong exception type";
        } catch (const GenericException& e) {
            EXPECT_STREQ(e.what(), "Date::SetDay(): Out of range");
        }
        EXPECT_EQ(d.formatSql(), "2024-02-29");
    }
    Date null;
    // On a null date, day 1 throws ArgumentException but day 0 the plain range error, so the day's
    // range check runs first; the date stays null either way.
    EXPECT_THROW(null.setDay(1), ArgumentException);
    EXPECT_THROW(null.setDay(0), GenericException);
    EXPECT_TRUE(null.isNull());
}

TEST(DateTest, OrderAndDayOfWeek)
{
    // A null date sorts before every real date, and isInRange includes both of its ends.
    EXPECT_LT(Date(), Date(1, 1, 1));
    EXPECT_LT(Date(2023, 12, 31), Date(2024, 1, 1));
    EXPECT_LT(Date(2024, 1, 31), Date(2024, 2, 1));
    EXPECT_GE(Date(2024, 2, 1), Date(2024, 2, 1));
    EXPECT_NE(Date(2024, 2, 1), Date(2024, 2, 2));
    EXPECT_TRUE(Date(2024, 2, 1).isInRange(Date(2024, 2, 1), Date(2024, 2, 1)));
    EXPECT_TRUE(Date(2024, 2, 15).isInRange(Date(2024, 2, 1), Date(2024, 3, 1)));
    EXPECT_FALSE(Date(2024, 3, 2).isInRange(Date(2024, 2, 1), Date(2024, 3, 1)));

    EXPECT_EQ(Date(2024, 1, 1).getDayOfWeek(), Date::Monday);
    EXPECT_EQ(Date(2000, 1, 1).getDayOfWeek(), Date::Saturday);
    EXPECT_EQ(Date(2024, 3, 10).getDayOfWeek(), Date::Sunday);
    // A null date has weekday 0 and formats as an empty string.
    EXPECT_EQ(Date().getDayOfWeek(), 0);
    EXPECT_EQ(Date().formatSql(), "");
}

TEST(DateTest, OdbcDateStructure)
{
    // toSqlDate fills the ODBC DATE_STRUCT fields directly. A null date gives all zeros, and
    // fromSqlDate returns null for a day that does not exist or a negative year.
    const DATE_STRUCT s = Date(2024, 3, 7).toSqlDate();
    EXPECT_EQ(s.year, 2024);
    EXPECT_EQ(s.month, 3);
    EXPECT_EQ(s.day, 7);
    EXPECT_EQ(Date::fromSqlDate(s), Date(2024, 3, 7));
    const DATE_STRUCT null = Date().toSqlDate();
    EXPECT_EQ(null.year + null.month + null.day, 0);
    EXPECT_TRUE(Date::fromSqlDate(DATE_STRUCT{2023, 2, 29}).isNull());
    EXPECT_TRUE(Date::fromSqlDate(DATE_STRUCT{-3, 1, 1}).isNull());
}

TEST(DateTest, NowIsTodaysLocalDate)
{
    const Date today = Date::now();
    EXPECT_FALSE(today.isNull());
    EXPECT_GE(today.getYear(), 2024);
    Date d;
    // setNow runs after now(), so if midnight passes in between it is one day later; the
    // difference is therefore never positive.
    EXPECT_LE(today - d.setNow(), 0);
    // fromRaw rebuilds the same date from its packed raw value.
    EXPECT_EQ(Date::fromRaw(today.getRaw()), today);
}
