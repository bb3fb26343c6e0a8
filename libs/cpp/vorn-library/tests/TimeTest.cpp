/*
 * Tests Vorn::Time, a time of day whose fields are validated and packed as hour << 16 | minute <<
 * 8 | second, with -1 as the null value. The tests cover building from fields, reading from text
 * and from SQL, arithmetic that wraps around midnight, formatting, JSON, and the ODBC TIME_STRUCT
 * conversion. A failed set leaves the time unchanged, while fromSql and fromSqlTime give a null
 * time when the value is out of range.
 */
#include <Vorn/Time.h>

#include <sqltypes.h>

#include <climits>
#include <gtest/gtest.h>
#include <stdexcept>

using namespace Vorn;

namespace {

std::string text(const Time& t)
{
    // Null times are shown as "null", because a null time formats as an empty string.
    return t.isNull() ? "null" : t.format(true);
}

} // namespace

TEST(TimeTest, ValidatesFields)
{
    struct Case {
        int hour, minute, second;
        bool valid;
    };
    // Both ends of each field are tested, plus one step past each end, in both directions.
    for (const Case& c : {Case{0, 0, 0, true},
                          {23, 59, 59, true},
                          {24, 0, 0, false},
                          {0, 60, 0, false},
                          {0, 0, 60, false},
                          {-1, 0, 0, false},
                          {0, -1, 0, false},
                          {0, 0, -1, false},
                          {INT_MIN, 0, 0, false}}) {
        SCOPED_TRACE(testing::Message() << c.hour << ":" << c.minute << ":" << c.second);
        const Time t(c.hour, c.minute, c.second);
        EXPECT_EQ(!t.isNull(), c.valid);
        Time kept(1, 2, 3);
        // set returns whether the fields were valid, and a refused value leaves the earlier
        // 01:02:03 in place.
        EXPECT_EQ(kept.set(c.hour, c.minute, c.second), c.valid);
        if (c.valid) {
            // For example, 07:30:00 packs to 7*65536 + 30*256 = 466432.
            EXPECT_EQ(t.getRaw(), c.hour << 16 | c.minute << 8 | c.second);
            EXPECT_EQ(kept, t);
        } else {
            EXPECT_EQ(kept, Time(1, 2, 3));
        }
    }
    const Time null;
    // A null time gives -1 for its raw value and its hour, an empty format, and 0 seconds;
    // building from raw -1 gives the same null time.
    EXPECT_EQ(null.getRaw(), -1);
    EXPECT_EQ(null.hour(), -1);
    EXPECT_EQ(null.format(true), "");
    EXPECT_EQ(null.toSeconds(), 0);
    EXPECT_EQ(Time(-1), null);
}

TEST(TimeTest, ReadsText)
{
    struct Case {
        const char* text;
        bool ok;
        const char* expected; // after the call, starting from 01:02:03
    };
    // Colon, dot, comma, dash and blanks separate the parts, and text after the last digits is
    // ignored ("7:05abc"). Empty or blank text succeeds and gives a null time, whereas values out
    // of range, too many parts or numbers too large to hold return false and leave the time
    // unchanged.
    for (const Case& c : {Case{" 7 ", true, "07:00:00"},
                          {"7:5", true, "07:05:00"},
                          {"23.59.59", true, "23:59:59"},
                          {"12,30-15", true, "12:30:15"},
                          {"\t08 15\n", true, "08:15:00"},
                          {"7:05abc", true, "07:05:00"},
                          {"", true, "null"},
                          {" \t ", true, "null"},
                          {"24:00", false, "01:02:03"},
                          {"1:2:3:4", false, "01:02:03"},
                          {"a:b:c:d", false, "01:02:03"},
                          {"12:60", false, "01:02:03"},
                          {"99999999999", false, "01:02:03"},
                          {"12:2147483648", false, "01:02:03"}}) {
        SCOPED_TRACE(c.text);
        Time t(1, 2, 3);
        EXPECT_EQ(t.set(std::string(c.text)), c.ok);
        EXPECT_EQ(text(t), c.expected);
    }
    // "7: 5" splits at the space too: three pieces, the middle one empty.
    Time t(1, 2, 3);
    EXPECT_THROW(t.set(std::string("7: 5")), std::invalid_argument);

    // Text that is malformed, as opposed to out of range, throws std::invalid_argument instead of
    // returning false, and the time keeps its earlier value.
    for (const char* bad : {"12::30", "abc", "12:x", "-1"}) {
        SCOPED_TRACE(bad);
        Time kept(1, 2, 3);
        EXPECT_THROW(kept.set(std::string(bad)), std::invalid_argument);
        EXPECT_EQ(kept, Time(1, 2, 3));
    }
    EXPECT_EQ(text(Time::fromSql("09:05:07")), "09:05:07");
    // fromSql gives a null time for an hour out of range instead of throwing.
    EXPECT_TRUE(Time::fromSql("25:00").isNull());
}

TEST(TimeTest, TextRoundTrips)
{
    // A step of 997 seconds samples 87 times spread over the whole day, which avoids testing only
    // round values.
    for (int seconds = 0; seconds < 86400; seconds += 997) {
        const Time t = Time(0, 0, 0) + seconds;
        EXPECT_EQ(Time::fromSql(t.format(true)), t) << t.format(true);
        // The short format drops the seconds, so reading it back gives the same hour and minute
        // with 0 seconds.
        EXPECT_EQ(Time::fromSql(t.format(false)), Time(t.hour(), t.minute(), 0));
        EXPECT_EQ(t.toSeconds(), seconds);
    }
}

TEST(TimeTest, ArithmeticWrapsAroundMidnight)
{
    struct Case {
        Time from;
        int seconds;
        const char* expected;
    };
    // Seconds are taken modulo 86400. For example, INT_MAX = 2147483647 leaves 11647 seconds,
    // which is 03:14:07; INT_MIN leaves 74752 seconds, which is 20:45:52. Adding to a null time
    // gives a null time.
    for (const Case& c : {Case{Time(23, 59, 30), 45, "00:00:15"},
                          {Time(0, 0, 10), -20, "23:59:50"},
                          {Time(12, 0, 0), 86400 * 3 + 1, "12:00:01"},
                          {Time(12, 0, 0), -86400 * 2, "12:00:00"},
                          {Time(0, 0, 0), INT_MAX, "03:14:07"},
                          {Time(0, 0, 0), INT_MIN, "20:45:52"},
                          {Time(), 5, "null"},
                          {Time(), -5, "null"}}) {
        SCOPED_TRACE(testing::Message() << text(c.from) << " + " << c.seconds);
        EXPECT_EQ(text(c.from + c.seconds), c.expected);
        Time moved = c.from;
        moved += c.seconds;
        EXPECT_EQ(text(moved), c.expected);
        // INT_MIN cannot be negated, so the subtraction check is skipped for that case and tested
        // below instead.
        if (c.seconds != INT_MIN) {
            EXPECT_EQ(text(c.from - -c.seconds), c.expected);
            moved = c.from;
            moved -= -c.seconds;
            EXPECT_EQ(text(moved), c.expected);
        }
    }
    // INT_MIN seconds back is 2^31 seconds forward.
    Time t(0, 0, 0);
    t -= INT_MIN;
    // 2^31 = 2147483648 seconds leaves 11648 seconds, one more than the INT_MAX case.
    EXPECT_EQ(text(t), "03:14:08");

    const Time fixed(9, 5, 7);
    // Addition returns a new time and leaves the original unchanged.
    const Time later = fixed + 60;
    EXPECT_EQ(text(fixed), "09:05:07");
    EXPECT_EQ(text(later), "09:06:07");
}

TEST(TimeTest, FormatsAndJson)
{
    EXPECT_EQ(Time(9, 5, 7).format(false), "09:05");
    EXPECT_EQ(Time(9, 5, 7).format(true), "09:05:07");
    EXPECT_EQ(Time(9, 5, 7).toJson(), "\"09:05:07\"");
    // A null time is written as an empty JSON string instead of JSON null.
    EXPECT_EQ(Time().toJson(), "\"\"");
    EXPECT_EQ(Time(23, 59, 59).toSeconds(), 86399);
}

TEST(TimeTest, OdbcTimeStructure)
{
    const TIME_STRUCT s = Time(9, 5, 7).toSqlTime();
    EXPECT_EQ(s.hour, 9);
    EXPECT_EQ(s.minute, 5);
    EXPECT_EQ(s.second, 7);
    EXPECT_EQ(Time::fromSqlTime(s), Time(9, 5, 7));
    // Any field out of range gives a null time, including the largest hour an unsigned 16-bit
    // field can hold.
    for (const TIME_STRUCT& bad :
         {TIME_STRUCT{24, 0, 0}, TIME_STRUCT{0, 60, 0}, TIME_STRUCT{0, 0, 60}, TIME_STRUCT{65535, 0, 0}}) {
        EXPECT_TRUE(Time::fromSqlTime(bad).isNull());
    }
    EXPECT_EQ(Time::fromSqlTime(TIME_STRUCT{23, 59, 59}), Time(23, 59, 59));
}
