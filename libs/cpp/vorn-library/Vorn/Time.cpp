/*
 * Holds a time of day packed into one 32-bit word (hour, minute, second), or a null state, and
 * moves it between text, ODBC TIME_STRUCT, seconds and JSON. Setters that check ranges write
 * through setRaw, and out-of-range input leaves the time as it was. Arithmetic goes through
 * addSeconds, which wraps around midnight and leaves a null time null.
 */
#include <Vorn/Time.h>

#include <Vorn/detail/ScanInt.h>
#include <Vorn/Format.h>

#include <sqltypes.h>

#include <stdexcept>
#include <string_view>

namespace Vorn {

namespace {

constexpr int SecondsPerDay = 86400;

bool isTimeOfDay(int hour, int minute, int second)
{
    // Casting to unsigned turns a negative value into a huge one, so one comparison rejects both
    // sides: -1 becomes 4294967295, which is above 23.
    return static_cast<unsigned>(hour) <= 23 && static_cast<unsigned>(minute) <= 59 &&
           static_cast<unsigned>(second) <= 59;
}

} // namespace

Time::Time(int hour, int minute, int second)
{
    set(hour, minute, second);
}

bool Time::set(int hour, int minute, int second)
{
    if (!isTimeOfDay(hour, minute, second))
        return false;
    setRaw(hour, minute, second);
    return true;
}

bool Time::set(const std::string& text)
{
    constexpr std::string_view whiteSpace = " \t\n\v\f\r";
    std::string_view trimmed = text;
    const auto first = trimmed.find_first_not_of(whiteSpace);
    // Blank or empty text gives a null time and counts as success.
    if (first == std::string_view::npos) {
        setNull();
        return true;
    }
    trimmed = trimmed.substr(first, trimmed.find_last_not_of(whiteSpace) - first + 1);

    // Split at every separator, keeping empty pieces; more than three pieces is no time at all.
    std::string_view pieces[3];
    int count = 0;
    for (std::size_t start = 0;;) {
        // Reached only when a fourth piece would follow: "1:2:3" breaks after its third piece,
        // while "1:2:3:4" returns here.
        if (count == 3)
            return false;
        const std::size_t end = trimmed.find_first_of(": .,-", start);
        pieces[count++] = trimmed.substr(start, end == std::string_view::npos ? end : end - start);
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }

    // Missing pieces stay 0: "7:30" gives {7, 30, 0}, and "7" gives 07:00:00.
    int fields[3] = {0, 0, 0};
    for (int i = 0; i < count; ++i) {
        std::size_t pos = 0;
        switch (detail::scanInt(pieces[i], pos, fields[i])) {
        case detail::ScanStatus::Ok:
            break;
        case detail::ScanStatus::NoNumber:
            throw std::invalid_argument(Vorn::format("Time: not a number | text=%s", text.c_str()));
        case detail::ScanStatus::OutOfRange:
            // Far beyond any hour, minute or second: an impossible time like any other.
            return false;
        }
    }
    return set(fields[0], fields[1], fields[2]);
}

Time Time::fromSql(const std::string& text)
{
    Time time;
    // A text that names no time leaves the default-constructed value. A piece that is no number
    // throws std::invalid_argument out of here.
    time.set(text);
    return time;
}

Time Time::fromSqlTime(const TIME_STRUCT& value)
{
    Time time;
    // The TIME_STRUCT fields are unsigned, so only the upper bounds need checking.
    if (value.second < 60 && value.minute < 60 && value.hour <= 23)
        time.setRaw(value.hour, value.minute, value.second);
    return time;
}

TIME_STRUCT Time::toSqlTime() const
{
    TIME_STRUCT value{};
    value.hour = static_cast<SQLUSMALLINT>(hour());
    value.minute = static_cast<SQLUSMALLINT>(minute());
    value.second = static_cast<SQLUSMALLINT>(second());
    return value;
}

std::string Time::format(bool withSeconds) const
{
    if (isNull())
        return {};
    if (withSeconds)
        return Vorn::format("%02d:%02d:%02d", hour(), minute(), second());
    return Vorn::format("%02d:%02d", hour(), minute());
}

int Time::toSeconds() const
{
    // A null time counts as 0 seconds, the same as midnight.
    if (isNull())
        return 0;
    return hour() * 3600 + minute() * 60 + second();
}

std::string Time::toJson() const
{
    // Digits and colons only: nothing to escape.
    return '"' + format(true) + '"';
}

const Time& Time::operator+=(int seconds)
{
    addSeconds(seconds);
    return *this;
}

const Time& Time::operator-=(int seconds)
{
    // Widened before negating, so negating INT_MIN cannot overflow an int.
    addSeconds(-static_cast<long long>(seconds));
    return *this;
}

Time Time::operator+(int seconds) const
{
    Time result = *this;
    result.addSeconds(seconds);
    return result;
}

Time Time::operator-(int seconds) const
{
    Time result = *this;
    result.addSeconds(-static_cast<long long>(seconds));
    return result;
}

void Time::addSeconds(long long seconds)
{
    if (isNull())
        return;
    // C++ % keeps the sign of the left side, hence the correction. 00:00:05 minus 10 gives -5,
    // then 86395, which is 23:59:55. 23:59:50 plus 20 gives 86410 % 86400 = 10, which is 00:00:10.
    long long total = (static_cast<long long>(toSeconds()) + seconds) % SecondsPerDay;
    if (total < 0)
        total += SecondsPerDay;
    const int t = static_cast<int>(total);
    setRaw(t / 3600, t % 3600 / 60, t % 60);
}

void Time::setRaw(int hour, int minute, int second)
{
    // The hour goes in bits 16 and up, the minute in bits 8 to 15 and the second in bits 0 to 7,
    // so 07:30:15 is 0x071E0F.
    m_word = static_cast<int32_t>(static_cast<uint32_t>(hour) << 16 | (static_cast<uint32_t>(minute) & 0xFF) << 8 |
                                  (static_cast<uint32_t>(second) & 0xFF));
}

} // namespace Vorn
