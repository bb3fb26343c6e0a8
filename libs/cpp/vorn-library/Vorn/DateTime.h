#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <Vorn/Date.h>
#include <Vorn/Export.h>
#include <Vorn/SqlDateStructs.h>
#include <Vorn/Time.h>

namespace Vorn {

/// A calendar date with a time of day at second resolution, without a zone: two words.
/// The date word is laid out as Date's, its fields read as signed (day, month: 8 bits; year: 16 bits);
/// the time word holds second, minute and hour as signed bytes from the low byte up.
/// The null value is 0100-01-01 00:00:00, and every date up to that day at midnight counts as null.
/// Setters store what they are given as long as each field fits its bits; only the operations
/// documented as validating reject impossible dates and times. A plain value: no shared state.
class VORN_API DateTime {
public:
    /// The date word of 0100-01-01, the null value's date.
    static constexpr int32_t NullDateWord = 0x00640101;

    DateTime() = default;
    /// Throws ArgumentException when a value does not fit its field (year -32768 to 32767, others -128 to 127).
    DateTime(int year, int month, int day, int hour, int minute, int second);
    explicit DateTime(const Date& date);
    /// A null time gives midnight.
    DateTime(const Date& date, const Time& time);
    /// The time point's whole seconds since 1970-01-01 UTC, broken down in UTC or in local time.
    DateTime(const std::chrono::system_clock::time_point& point, bool utc);
    /// Seconds since 1970-01-01 UTC, broken down in local time.
    explicit DateTime(long long seconds);
    DateTime(const DateTime&) = default;
    DateTime& operator=(const DateTime&) = default;

    /// The value of two words read back from storage (getRawDate, getRawTime), taken as they are.
    static DateTime fromRaw(int32_t dateWord, int32_t timeWord);

    static DateTime now();
    DateTime& setNow();
    static DateTime nowUtc();
    DateTime& setNowUtc();
    void setToday();

    /// Throws ArgumentException "Invalid SQL date-time format: %s" unless the text holds six numbers
    /// that fit their fields.
    static DateTime fromSql(const char* text);
    static DateTime fromSql(const std::string& text);
    /// The null value when a field of the structure does not fit; the fraction is dropped.
    static DateTime fromSqlDateTime(const TIMESTAMP_STRUCT& value);
    TIMESTAMP_STRUCT toSqlDateTime() const;

    /// Throws ArgumentException when a value does not fit its field; the date itself is not checked.
    void set(int year, int month, int day, int hour, int minute, int second);
    void set(const std::chrono::system_clock::time_point& point, bool utc);
    void setFromSql(const char* text);
    void setFromSql(const std::string& text);
    /// False, and nothing changes, for a time outside 00:00:00 to 23:59:59.
    bool setTime(int hour, int minute, int second);
    /// A null time gives midnight.
    void setTime(const Time& time);
    /// False, and nothing changes, unless the year is 100 to 2038, the month 1 to 12 and the day 1 to 31.
    bool setDate(int year, int month, int day);
    /// Throws ArgumentException when the day does not fit its field; the day is not checked against the month.
    void setDay(int day);
    /// Throws ArgumentException for a month outside 1 to 12.
    void setLastDayInMonth();
    void setNull();
    void setPast();
    void setEternity();

    int32_t getRawDate() const { return m_date; }
    int32_t getRawTime() const { return m_time; }

    int year() const { return static_cast<int16_t>(static_cast<uint32_t>(m_date) >> 16); }
    int month() const { return static_cast<int8_t>(static_cast<uint32_t>(m_date) >> 8); }
    int day() const { return static_cast<int8_t>(static_cast<uint32_t>(m_date)); }
    int hour() const { return static_cast<int8_t>(static_cast<uint32_t>(m_time) >> 16); }
    int minute() const { return static_cast<int8_t>(static_cast<uint32_t>(m_time) >> 8); }
    int second() const { return static_cast<int8_t>(static_cast<uint32_t>(m_time)); }

    bool isNull() const { return m_date <= NullDateWord && m_time == 0; }
    /// The null date when the fields do not make a date.
    Date date() const;
    /// The null time for a null value.
    Time time() const;
    int getSecondsSinceMidnight() const;
    /// 0 is Monday.
    int dayOfWeek() const;

    /// Copies the pattern, replacing Y with the year and M, D, H, m, S with two-digit month, day, hour,
    /// minute and second; "" for a null value.
    std::string format(const char* pattern) const;
    /// "Y-M-D H:m:S".
    std::string formatSql() const;

    /// ISO 8601 text of the stored fields, marked with the given offset from UTC ("Z" for 0,
    /// else "+hh:mm" or "-hh:mm"); the offset is written, not applied.
    std::string formatIso8601(std::chrono::minutes offset) const;
    /// The instant of an ISO 8601 text (YYYY-MM-DD[Thh:mm[:ss[.f]]][Z|+hh[[:]mm]]) expressed in the
    /// given offset from UTC. Bad text throws Parser::UnexpectedCharException or
    /// Parser::UnexpectedEofException with the byte position or the text's size.
    static DateTime fromIso8601(const std::string& text, std::chrono::minutes offset);

    /// Date words, then time words, as signed numbers.
    auto operator<=>(const DateTime&) const = default;
    bool isBetween(const DateTime& from, const DateTime& to) const;

    /// Moves by seconds, carrying into the date; a null value stays unchanged, an impossible date becomes
    /// the date word 0, and a date moved outside the years 1 to 32767 becomes the date word 0.
    void operator+=(int seconds) { addSeconds(seconds); }
    void operator+=(long seconds) { addSeconds(seconds); }
    void operator+=(long long seconds) { addSeconds(seconds); }
    void operator+=(std::chrono::seconds seconds) { addSeconds(seconds.count()); }
    void operator-=(int seconds) { subtractSeconds(seconds); }
    void operator-=(long seconds) { subtractSeconds(seconds); }
    void operator-=(long long seconds) { subtractSeconds(seconds); }
    void operator-=(std::chrono::seconds seconds) { subtractSeconds(seconds.count()); }

    /// The null value for a null operand.
    DateTime operator+(int seconds) const { return plus(seconds); }
    DateTime operator+(long seconds) const { return plus(seconds); }
    DateTime operator+(long long seconds) const { return plus(seconds); }
    DateTime operator+(std::chrono::seconds seconds) const { return plus(seconds.count()); }
    DateTime operator-(int seconds) const { return minus(seconds); }
    DateTime operator-(long seconds) const { return minus(seconds); }
    DateTime operator-(long long seconds) const { return minus(seconds); }
    DateTime operator-(std::chrono::seconds seconds) const { return minus(seconds.count()); }
    /// The difference in seconds; 0 when either value is null.
    long long operator-(const DateTime& other) const;

private:
    void addSeconds(long long seconds);
    void subtractSeconds(long long seconds);
    void moveBy(long long days, long long seconds);
    DateTime plus(long long seconds) const;
    DateTime minus(long long seconds) const;
    void setFromSeconds(long long seconds, bool utc);

    int32_t m_date = NullDateWord;
    int32_t m_time = 0;
};

} // namespace Vorn
