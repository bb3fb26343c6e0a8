/*
 * Wraps DateTime's two signed words (date and time of day) with constructors, setters, text and
 * SQL conversions and second-based arithmetic. Date words use Date's layout, so conversions to and
 * from Date copy or rebuild words, and arithmetic goes through Date's serial day numbers. Packing
 * helpers mask each field to its bits, and fitsFields guards them against values that would spill
 * into a neighbouring field. Arithmetic funnels through moveBy, which splits a second count into
 * whole days and a time of day.
 */
#include <Vorn/DateTime.h>

#include <Vorn/detail/ScanInt.h>
#include <Vorn/Exception.h>
#include <Vorn/Format.h>

#include <sqltypes.h>

#include <charconv>
#include <climits>
#include <cstdint>
#include <ctime>

namespace Vorn {

namespace {

constexpr int SecondsPerDay = 86400;
constexpr int32_t PastDateWord = 1000 << 16 | 1 << 8 | 1;
constexpr int32_t EternityDateWord = 2038 << 16 | 1 << 8 | 1;
// The last day a date word with a signed 16-bit year can hold: 32767-12-31.
const int LastSerial = Date::gregorianToSdn(32767, 12, 31);

// Signed byte range, matching the int8_t reads in the month, day and time accessors.
bool fitsByte(int value)
{
    return value >= INT8_MIN && value <= INT8_MAX;
}

bool fitsFields(int year, int month, int day, int hour, int minute, int second)
{
    return year >= INT16_MIN && year <= INT16_MAX && fitsByte(month) && fitsByte(day) && fitsByte(hour) &&
           fitsByte(minute) && fitsByte(second);
}

// Masking keeps a negative field inside its own bits: day -1 is stored as 0xFF and day() reads it
// back as -1.
int32_t packDate(int year, int month, int day)
{
    return static_cast<int32_t>((static_cast<uint32_t>(year) & 0xFFFF) << 16 |
                                (static_cast<uint32_t>(month) & 0xFF) << 8 | (static_cast<uint32_t>(day) & 0xFF));
}

int32_t packTime(int hour, int minute, int second)
{
    return static_cast<int32_t>((static_cast<uint32_t>(hour) & 0xFF) << 16 |
                                (static_cast<uint32_t>(minute) & 0xFF) << 8 | (static_cast<uint32_t>(second) & 0xFF));
}

// Rounds toward negative infinity, unlike '/': floorDiv(-1, 86400) is -1, where -1 / 86400 is 0.
long long floorDiv(long long value, long long divisor)
{
    const long long quotient = value / divisor;
    return (value % divisor != 0 && value < 0) ? quotient - 1 : quotient;
}

void appendNumber(std::string& out, int value)
{
    // Sixteen bytes hold any int, which needs at most eleven characters with its sign.
    char buffer[16];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

void appendTwoDigits(std::string& out, int value)
{
    // Fields are signed bytes, so a negative one such as -5 goes through printf-style formatting
    // and prints as "-5".
    if (value >= 0 && value < 100) {
        out.push_back(static_cast<char>('0' + value / 10));
        out.push_back(static_cast<char>('0' + value % 10));
    } else {
        out += format("%02d", value);
    }
}

} // namespace

DateTime::DateTime(int year, int month, int day, int hour, int minute, int second)
{
    set(year, month, day, hour, minute, second);
}

// A null Date has word 0, which is below NullDateWord, so with the zero time word the result is
// null.
DateTime::DateTime(const Date& date) : m_date(static_cast<int32_t>(date.getRaw())) {}

DateTime::DateTime(const Date& date, const Time& time) : m_date(static_cast<int32_t>(date.getRaw()))
{
    setTime(time);
}

DateTime::DateTime(const std::chrono::system_clock::time_point& point, bool utc)
{
    set(point, utc);
}

DateTime::DateTime(long long seconds)
{
    setFromSeconds(seconds, false);
}

DateTime DateTime::fromRaw(int32_t dateWord, int32_t timeWord)
{
    DateTime value;
    value.m_date = dateWord;
    value.m_time = timeWord;
    return value;
}

DateTime DateTime::now()
{
    return DateTime(std::chrono::system_clock::now(), false);
}

DateTime& DateTime::setNow()
{
    set(std::chrono::system_clock::now(), false);
    return *this;
}

DateTime DateTime::nowUtc()
{
    return DateTime(std::chrono::system_clock::now(), true);
}

DateTime& DateTime::setNowUtc()
{
    set(std::chrono::system_clock::now(), true);
    return *this;
}

// The date word from setNow is kept; only the time drops to midnight.
void DateTime::setToday()
{
    setNow();
    m_time = 0;
}

DateTime DateTime::fromSql(const char* text)
{
    DateTime value;
    value.setFromSql(text);
    return value;
}

DateTime DateTime::fromSql(const std::string& text)
{
    return fromSql(text.c_str());
}

DateTime DateTime::fromSqlDateTime(const TIMESTAMP_STRUCT& value)
{
    DateTime result;
    // TIMESTAMP_STRUCT's unsigned month, day and time fields can exceed a signed byte; such a
    // structure leaves the default null value.
    if (fitsFields(value.year, value.month, value.day, value.hour, value.minute, value.second)) {
        result.m_date = packDate(value.year, value.month, value.day);
        result.m_time = packTime(value.hour, value.minute, value.second);
    }
    return result;
}

TIMESTAMP_STRUCT DateTime::toSqlDateTime() const
{
    TIMESTAMP_STRUCT value{};
    value.year = static_cast<SQLSMALLINT>(year());
    value.month = static_cast<SQLUSMALLINT>(month());
    value.day = static_cast<SQLUSMALLINT>(day());
    value.hour = static_cast<SQLUSMALLINT>(hour());
    value.minute = static_cast<SQLUSMALLINT>(minute());
    value.second = static_cast<SQLUSMALLINT>(second());
    // The value has whole seconds only, so no fraction is ever written.
    value.fraction = 0;
    return value;
}

void DateTime::set(int year, int month, int day, int hour, int minute, int second)
{
    // The fields are not checked against the calendar, but a value that does not fit its bits would
    // silently turn into another one (hour 300 into 44), so it is refused.
    if (!fitsFields(year, month, day, hour, minute, second))
        throw ArgumentException(Vorn::format("Date-time field out of range | value=%d-%d-%d %d:%d:%d", year, month, day,
                                             hour, minute, second));
    m_date = packDate(year, month, day);
    m_time = packTime(hour, minute, second);
}

void DateTime::set(const std::chrono::system_clock::time_point& point, bool utc)
{
    setFromSeconds(std::chrono::duration_cast<std::chrono::seconds>(point.time_since_epoch()).count(), utc);
}

void DateTime::setFromSeconds(long long seconds, bool utc)
{
    // tm_year counts from 1900 and tm_mon from 0. The year is checked before 1900 is added, so the
    // sum always fits the 16-bit year field and set does not throw on it.
    const std::time_t value = static_cast<std::time_t>(seconds);
    std::tm fields{};
    if ((utc ? gmtime_r(&value, &fields) : localtime_r(&value, &fields)) == nullptr ||
        fields.tm_year > INT16_MAX - 1900)
        throw ArgumentException(Vorn::format("Date-time out of range | seconds=%lld", seconds));
    set(fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec);
}

void DateTime::setFromSql(const char* text)
{
    // A null pointer is read as empty text, which scans no numbers and throws with an empty text
    // in the message.
    const char* const safeText = text != nullptr ? text : "";
    int f[6];
    const detail::ScanResult scan = detail::scanInts(safeText, "%d-%d-%d %d:%d:%d", f);
    // Checking the fields here makes bad values report the SQL format message rather than set's
    // field message.
    if (scan.count < 6 || !fitsFields(f[0], f[1], f[2], f[3], f[4], f[5]))
        throw ArgumentException(Vorn::format("Invalid SQL date-time format: %s", safeText));
    set(f[0], f[1], f[2], f[3], f[4], f[5]);
}

void DateTime::setFromSql(const std::string& text)
{
    setFromSql(text.c_str());
}

bool DateTime::setTime(int hour, int minute, int second)
{
    // A valid time's word is laid out as the time word here.
    Time time;
    // On failure m_time is left as it was.
    if (!time.set(hour, minute, second))
        return false;
    m_time = time.getRaw();
    return true;
}

void DateTime::setTime(const Time& time)
{
    m_time = time.isNull() ? 0 : time.getRaw();
}

bool DateTime::setDate(int year, int month, int day)
{
    // The day is not compared with the month: month 2 with day 31 is stored.
    if (year < 100 || year > 2038 || month < 1 || month > 12 || day < 1 || day > 31)
        return false;
    m_date = packDate(year, month, day);
    return true;
}

void DateTime::setDay(int day)
{
    if (!fitsByte(day))
        throw ArgumentException(Vorn::format("Date-time field out of range | day=%d", day));
    // Only the low byte changes, so year and month are kept.
    m_date = static_cast<int32_t>((static_cast<uint32_t>(m_date) & 0xFFFFFF00u) | (static_cast<uint32_t>(day) & 0xFF));
}

void DateTime::setLastDayInMonth()
{
    setDay(Date::getNumDaysInMonth(year(), month()));
}

void DateTime::setNull()
{
    // Exactly the word isNull compares against, together with a zero time word.
    m_date = NullDateWord;
    m_time = 0;
}

void DateTime::setPast()
{
    m_date = PastDateWord;
    m_time = 0;
}

void DateTime::setEternity()
{
    m_date = EternityDateWord;
    m_time = 0;
}

Date DateTime::date() const
{
    // The null value's fields make 0100-01-01, a real date, so this does not give the null Date
    // for it.
    return Date(year(), month(), day());
}

Time DateTime::time() const
{
    return isNull() ? Time() : Time(m_time);
}

int DateTime::getSecondsSinceMidnight() const
{
    // 23:59:59 gives 86399; fields outside their usual ranges are summed just the same.
    return hour() * 3600 + minute() * 60 + second();
}

int DateTime::dayOfWeek() const
{
    return Date::gregorianToSdn(year(), month(), day()) % 7;
}

std::string DateTime::format(const char* pattern) const
{
    std::string out;
    if (isNull() || pattern == nullptr)
        return out;
    // Pattern letters are case-sensitive: M is the month, m the minute. The year is not padded, so
    // year 999 prints as "999".
    for (const char* p = pattern; *p != '\0'; ++p) {
        switch (*p) {
        case 'Y':
            appendNumber(out, year());
            break;
        case 'M':
            appendTwoDigits(out, month());
            break;
        case 'D':
            appendTwoDigits(out, day());
            break;
        case 'H':
            appendTwoDigits(out, hour());
            break;
        case 'm':
            appendTwoDigits(out, minute());
            break;
        case 'S':
            appendTwoDigits(out, second());
            break;
        default:
            out.push_back(*p);
        }
    }
    return out;
}

std::string DateTime::formatSql() const
{
    return format("Y-M-D H:m:S");
}

bool DateTime::isBetween(const DateTime& from, const DateTime& to) const
{
    // Both ends are inclusive, using the defaulted word-by-word ordering.
    return from <= *this && *this <= to;
}

void DateTime::addSeconds(long long seconds)
{
    // Both parts truncate toward zero: 90000 splits into 1 day and 3600 seconds, -90000 into -1
    // day and -3600 seconds; moveBy normalizes the signs.
    moveBy(seconds / SecondsPerDay, seconds % SecondsPerDay);
}

void DateTime::subtractSeconds(long long seconds)
{
    // Split before negating, so that the most negative count does not overflow.
    moveBy(-(seconds / SecondsPerDay), -(seconds % SecondsPerDay));
}

void DateTime::moveBy(long long days, long long seconds)
{
    if (isNull())
        return;
    const Date start = date();
    // 23:00:00 plus 3600 gives 86400, which carries 1 day and leaves 0. 00:30:00 minus 3600 gives
    // -1800, which floors to -1 day and 84600, that is 23:30:00.
    const long long total = getSecondsSinceMidnight() + seconds;
    days += floorDiv(total, SecondsPerDay);
    const int timeOfDay = static_cast<int>(total - floorDiv(total, SecondsPerDay) * SecondsPerDay);

    // An impossible stored date turns into the date word 0 even when no day is crossed; the time
    // is still moved.
    if (start.isNull()) {
        m_date = 0;
    } else if (days != 0) {
        const long long serial = start.getSerialDate() + days;
        // LastSerial limits years to 32767, so Date's unsigned year always reads back the same
        // through DateTime's signed 16-bit year.
        m_date = (serial <= Date::NullSerial || serial > LastSerial)
                     ? 0
                     : static_cast<int32_t>(Date(static_cast<int>(serial)).getRaw());
    }
    // The time word is rebuilt even for a zero move, which brings out-of-range time fields back
    // into 00:00:00 to 23:59:59.
    m_time = packTime(timeOfDay / 3600, timeOfDay % 3600 / 60, timeOfDay % 60);
}

DateTime DateTime::plus(long long seconds) const
{
    // A null value may hold any date word up to NullDateWord; returning a fresh default gives the
    // canonical null instead of a copy.
    if (isNull())
        return DateTime();
    DateTime result = *this;
    result.addSeconds(seconds);
    return result;
}

DateTime DateTime::minus(long long seconds) const
{
    if (isNull())
        return DateTime();
    DateTime result = *this;
    result.subtractSeconds(seconds);
    return result;
}

long long DateTime::operator-(const DateTime& other) const
{
    if (isNull() || other.isNull())
        return 0;
    const long long seconds = getSecondsSinceMidnight() - other.getSecondsSinceMidnight();
    // Date's subtraction gives whole days; a value 1 day later at 00:00 against 23:00 gives 86400
    // - 82800 = 3600 seconds.
    const long long days = date() - other.date();
    return days * SecondsPerDay + seconds;
}

} // namespace Vorn
