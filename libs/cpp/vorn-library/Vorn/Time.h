#pragma once

#include <cstdint>
#include <string>
#include <Vorn/Export.h>
#include <Vorn/SqlDateStructs.h>

namespace Vorn {

/// A time of day at second resolution, packed into one word: hour << 16 | minute << 8 | second.
/// All bits set (-1) is the null time. A plain value: no shared state.
class VORN_API Time {
public:
    Time() = default;
    /// That word, not validated.
    explicit Time(int raw) : m_word(raw) {}
    /// The time, or the null time when a field is out of range.
    Time(int hour, int minute, int second);
    Time(const Time&) = default;
    Time& operator=(const Time&) = default;

    /// Stores the time and returns true, or returns false and leaves the time unchanged.
    bool set(int hour, int minute, int second);
    /// Reads "h", "h:m" or "h:m:s" (any of ": .,-" separates); empty text is the null time.
    /// False for an impossible time or a number too large; a piece that is not a number throws
    /// std::invalid_argument.
    bool set(const std::string& text);

    static Time fromSql(const std::string& text);
    /// The time of the structure, or the null time when a field is out of range.
    static Time fromSqlTime(const TIME_STRUCT& value);
    TIME_STRUCT toSqlTime() const;

    void setNull() { m_word = -1; }
    bool isNull() const { return m_word == -1; }
    int getRaw() const { return m_word; }

    /// -1 for the null time.
    int hour() const { return m_word >> 16; }
    int minute() const { return (m_word >> 8) & 0xFF; }
    int second() const { return m_word & 0xFF; }

    /// "hh:mm:ss" or "hh:mm"; "" for the null time.
    std::string format(bool withSeconds) const;
    /// Seconds since midnight; 0 for the null time.
    int toSeconds() const;
    /// The JSON string of format(true).
    std::string toJson() const;

    /// Moves around the clock, wrapping at midnight; a null time stays null.
    const Time& operator+=(int seconds);
    const Time& operator-=(int seconds);
    Time operator+(int seconds) const;
    Time operator-(int seconds) const;

    bool operator==(const Time&) const = default;

private:
    void setRaw(int hour, int minute, int second);
    void addSeconds(long long seconds);

    int32_t m_word = -1;
};

} // namespace Vorn
