/*
 * Tests the ISO 8601 text conversion of DateTime. formatIso8601 writes the stored fields unchanged
 * and appends the given offset in minutes as a zone designator. fromIso8601 reads a timestamp as
 * an instant and moves it into the caller's offset. The third test checks that bad text raises a
 * Parser exception whose message names the kind of failure, the offending character or field, and
 * its zero-based position.
 */
#include <Vorn/DateTime.h>
#include <Vorn/Parser/Exceptions.h>

#include <gtest/gtest.h>

using std::chrono::minutes;
using Vorn::DateTime;

TEST(DateTimeIso8601Test, WritesTheOffsetWithoutApplyingIt)
{
    // The fields stay fixed and only the offset argument changes, so each case shows that the
    // offset is appended as text and never shifts the clock digits.
    const DateTime value(2024, 3, 7, 9, 5, 0);
    struct Case {
        int offset;
        const char* text;
    };
    // Offset 0 is written as Z. A negative offset under an hour keeps its minus sign, so -30 gives
    // -00:30.
    for (const Case& c : {Case{0, "2024-03-07T09:05:00Z"},
                          {90, "2024-03-07T09:05:00+01:30"},
                          {-90, "2024-03-07T09:05:00-01:30"},
                          {-30, "2024-03-07T09:05:00-00:30"},
                          {600, "2024-03-07T09:05:00+10:00"}}) {
        SCOPED_TRACE(c.offset);
        EXPECT_EQ(value.formatIso8601(minutes(c.offset)), c.text);
    }
}

TEST(DateTimeIso8601Test, ReadsTheInstantIntoTheCallersOffset)
{
    struct Case {
        const char* text;
        int offset;
        const char* sql;
    };
    // Each text is read as an instant and moved to the caller's offset. For example, 10:00+02:00
    // at offset 0 is 08:00, 10:00-0530 is 15:30, and 23:30Z read at offset 60 is 00:30 on the next
    // day. Fractions are dropped, and missing seconds or a missing time become zero. A zone may be
    // left out after a fraction, and text after the zone is ignored.
    for (const Case& c : {Case{"2024-03-07T10:00:00+02:00", 0, "2024-03-07 08:00:00"},
                          {"2024-03-07T10:00:00Z", 0, "2024-03-07 10:00:00"},
                          {"2024-03-07T10:00:00.123Z", 0, "2024-03-07 10:00:00"},
                          {"2024-03-07T10:00:00,1234567890Z", 0, "2024-03-07 10:00:00"},
                          {"2024-03-07T10:00Z", 0, "2024-03-07 10:00:00"},
                          {"2024-03-07Z", 0, "2024-03-07 00:00:00"},
                          {"2024-03-07T10:00:00.5", 0, "2024-03-07 10:00:00"},
                          {"2024-03-07T10:00:00-0530", 0, "2024-03-07 15:30:00"},
                          {"2024-03-07T10:00:00-05", 0, "2024-03-07 15:00:00"},
                          {"2024-03-07T10:00:00Zjunk", 0, "2024-03-07 10:00:00"},
                          {"2024-03-07T23:30:00Z", 60, "2024-03-08 00:30:00"},
                          {"2024-03-07T10:00:00+02:00", 120, "2024-03-07 10:00:00"},
                          {"2024-12-31T23:59:59-01:00", 0, "2025-01-01 00:59:59"}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(DateTime::fromIso8601(c.text, minutes(c.offset)).formatSql(), c.sql);
    }
    const DateTime value(2031, 11, 2, 4, 5, 6);
    // At -150 minutes the formatted text carries the offset -02:30, and reading it back at the
    // same offset restores the same fields.
    EXPECT_EQ(DateTime::fromIso8601(value.formatIso8601(minutes(-150)), minutes(-150)), value);
}

TEST(DateTimeIso8601Test, ReportsWhereTheTextIsWrong)
{
    struct Case {
        const char* text;
        const char* message;
    };
    // There are three message forms: end of data with the input size; an unexpected character with
    // its code and position; and a field out of range with its name, its value and the position
    // where the field starts (month 5, day 8, hour 11, minute 14, second 17, zone 20 and 23). The
    // day is checked against the month and leap year. At most ten fraction digits are read, so the
    // eleventh, at position 30, is refused.
    for (const Case& c : {
             Case{"2024-03-07T10:00:00", "Unexpected end of data | size=19"},
             {"2024-03-07", "Unexpected end of data | size=10"},
             {"2024-03-07T10:00", "Unexpected end of data | size=16"},
             {"2024-03-07T10:00:00.", "Unexpected end of data | size=20"},
             {"2024-03-07T10:00:00+0", "Unexpected end of data | size=21"},
             {"", "Unexpected end of data | size=0"},
             {"2024/03/07T10:00:00Z", "Unexpected character | char=0x2d | position=4"},
             {"2024-03-07T10-00Z", "Unexpected character | char=0x3a | position=13"},
             {"2024-03-07T10:00:00X", "Unexpected character | char=0x58 | position=19"},
             {"2024-03-07T10:00:00.12345678901Z", "Unexpected character | char=0x31 | position=30"},
             {"2024-3-07", "Unexpected character | char=0x2d | position=6"},
             {"2024-03-07T1a:00Z", "Unexpected character | char=0x61 | position=12"},
             {"2024-03-07T10:00:00\xC3\xA9", "Unexpected character | char=0xc3 | position=19"},
             {"2024-13-07T10:00:00Z", "Date-time field out of range | field=month | value=13 | position=5"},
             {"2024-00-07T10:00:00Z", "Date-time field out of range | field=month | value=0 | position=5"},
             {"2023-02-29T10:00:00Z", "Date-time field out of range | field=day | value=29 | position=8"},
             {"2024-04-31T10:00:00Z", "Date-time field out of range | field=day | value=31 | position=8"},
             {"2024-03-00", "Date-time field out of range | field=day | value=0 | position=8"},
             {"2024-03-07T99:00:00Z", "Date-time field out of range | field=hour | value=99 | position=11"},
             {"2024-03-07T10:60:00Z", "Date-time field out of range | field=minute | value=60 | position=14"},
             {"2024-03-07T10:00:61Z", "Date-time field out of range | field=second | value=61 | position=17"},
             {"2024-03-07T10:00:00+99:00", "Date-time field out of range | field=zoneHour | value=99 | position=20"},
             {"2024-03-07T10:00:00+01:99", "Date-time field out of range | field=zoneMinute | value=99 | position=23"},
         }) {
        SCOPED_TRACE(c.text);
        try {
            DateTime::fromIso8601(c.text, minutes(0));
            ADD_FAILURE() << "no exception";
        } catch (const Vorn::Parser::ParserException& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // The check also covers the concrete types: end of input and an unexpected character are
    // separate exception classes, and both are caught above as ParserException.
    EXPECT_THROW(DateTime::fromIso8601("2024-03-07", minutes(0)), Vorn::Parser::UnexpectedEofException);
    EXPECT_THROW(DateTime::fromIso8601("2024-03-07X", minutes(0)), Vorn::Parser::UnexpectedCharException);
    // A zone as far as -23:59 is accepted. On the leap day, 23:59:59 plus 23 h 59 min gives
    // 23:58:59 on March 1.
    EXPECT_EQ(DateTime::fromIso8601("2024-02-29T23:59:59-23:59", minutes(0)).formatSql(), "2024-03-01 23:58:59");
}
