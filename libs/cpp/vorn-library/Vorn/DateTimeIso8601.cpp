/*
 * Formats DateTime as ISO 8601 text and reads it back. An anonymous reader class walks the text
 * one byte at a time and throws parser exceptions carrying the byte position at the first
 * unexpected byte or field out of range. fromIso8601 reads date, optional time, fraction and zone
 * in that order. It stores the fields as read, then shifts them by the difference between the
 * requested offset and the text's zone.
 */
#include <Vorn/Date.h>
#include <Vorn/DateTime.h>
#include <Vorn/Format.h>
#include <Vorn/Parser/Exceptions.h>

#include <cstdlib>

namespace Vorn {

namespace {

/// The hand-written reader of one ISO 8601 text; positions are byte indexes into it.
class Iso8601Reader {
public:
    // Only a reference is kept, so the text must outlive the reader.
    explicit Iso8601Reader(const std::string& text) : m_text(text) {}

    bool atEnd() const { return m_at >= m_text.size(); }
    // Unchecked; callers test atEnd or call requireMore first.
    char current() const { return m_text[m_at]; }
    void skip() { ++m_at; }

    void requireMore() const
    {
        if (atEnd())
            throw Parser::UnexpectedEofException(static_cast<long long>(m_text.size()));
    }

    /// The expected separator; a different byte is reported with the separator that belongs there.
    void expect(char separator)
    {
        requireMore();
        if (current() != separator)
            throw Parser::UnexpectedCharException(static_cast<long long>(m_at), separator);
        skip();
    }

    // Exactly count digits; with counts of four at most the value stays below 10000.
    int digits(int count)
    {
        int value = 0;
        for (int i = 0; i < count; ++i) {
            requireMore();
            const char c = current();
            if (c < '0' || c > '9')
                throw Parser::UnexpectedCharException(static_cast<long long>(m_at), c);
            value = value * 10 + (c - '0');
            skip();
        }
        return value;
    }

    /// `count` digits of a field that must lie in [low, high].
    int field(int count, int low, int high, const char* name)
    {
        // Taken before the digits, so a range error points at the field's first digit.
        const size_t start = m_at;
        const int value = digits(count);
        if (value < low || value > high)
            throw Parser::ParserException(
                Vorn::format("Date-time field out of range | field=%s | value=%d | position=%zu", name, value, start));
        return value;
    }

    size_t position() const { return m_at; }

    /// One to ten digits of a fraction of a second; they carry nothing the value can hold.
    void fraction()
    {
        digits(1);
        // After the first digit, count is 1 when the second is checked; the eleventh digit meets
        // count 10 and throws.
        for (int count = 1; !atEnd() && current() >= '0' && current() <= '9'; ++count) {
            if (count == 10)
                throw Parser::UnexpectedCharException(static_cast<long long>(m_at), current());
            skip();
        }
    }

    /// The zone's offset from UTC in minutes; 0 when the text ends before a zone.
    int zone()
    {
        if (atEnd())
            return 0;
        const char c = current();
        if (c == 'Z')
            return 0;
        if (c != '+' && c != '-')
            throw Parser::UnexpectedCharException(static_cast<long long>(m_at), c);
        skip();
        const int sign = c == '-' ? -1 : 1;
        const int hours = field(2, 0, 23, "zoneHour");
        int minutes = 0;
        if (!atEnd()) {
            if (current() == ':')
                skip();
            minutes = field(2, 0, 59, "zoneMinute");
        }
        // "-05:30" gives -1 * (5 * 60 + 30) = -330.
        return sign * (hours * 60 + minutes);
    }

private:
    const std::string& m_text;
    size_t m_at = 0;
};

} // namespace

std::string DateTime::formatIso8601(std::chrono::minutes offset) const
{
    const std::string fields =
        Vorn::format("%04d-%02d-%02dT%02d:%02d:%02d", year(), month(), day(), hour(), minute(), second());
    const long long minutes = offset.count();
    if (minutes == 0)
        return fields + "Z";
    // An offset of -90 minutes writes "-01:30".
    const long long magnitude = std::llabs(minutes);
    return fields + (minutes > 0 ? "+" : "-") + Vorn::format("%02lld:%02lld", magnitude / 60, magnitude % 60);
}

DateTime DateTime::fromIso8601(const std::string& text, std::chrono::minutes offset)
{
    Iso8601Reader reader(text);
    const int year = reader.digits(4);
    reader.expect('-');
    const int month = reader.field(2, 1, 12, "month");
    reader.expect('-');
    // The month was checked first, so the index is always 0 to 11.
    static constexpr int monthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const int lastDay = month == 2 && Date::isLeapYear(year) ? 29 : monthDays[month - 1];
    const int day = reader.field(2, 1, lastDay, "day");
    int hour = 0;
    int minute = 0;
    int second = 0;
    reader.requireMore();
    if (reader.current() == 'T') {
        reader.skip();
        hour = reader.field(2, 0, 23, "hour");
        reader.expect(':');
        minute = reader.field(2, 0, 59, "minute");
        reader.requireMore();
        if (reader.current() == ':') {
            reader.skip();
            second = reader.field(2, 0, 59, "second");
            reader.requireMore();
            if (reader.current() == '.' || reader.current() == ',') {
                reader.skip();
                reader.fraction();
            }
        }
    }
    const int zoneMinutes = reader.zone();
    DateTime result;
    // Every field was range-checked, so set cannot throw here.
    result.set(year, month, day, hour, minute, second);
    // Converts the text's zone to the requested offset: 10:00 in zone +02:00 with offset 0 adds (0
    // - 120) * 60 seconds, giving 08:00, and with offset +60 gives 09:00.
    result += static_cast<long long>(offset.count() - zoneMinutes) * 60;
    return result;
}

} // namespace Vorn
