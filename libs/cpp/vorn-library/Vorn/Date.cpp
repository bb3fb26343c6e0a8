/*
 * Stores a calendar date packed into one word (year in the high 16 bits, month and day one byte
 * each), with 0 meaning a null date. Invalid input from any setter leaves that null word instead
 * of throwing, apart from setDay and setFromSql. Arithmetic goes through a signed day count:
 * date2Offset turns the packed fields into a serial via gregorianToSdn, and offset2Date turns a
 * serial back via sdnToGregorian and set. The ODBC DATE_STRUCT and "YYYY-MM-DD" text conversions
 * sit on the same fields.
 */
#include <Vorn/Date.h>

#include <Vorn/detail/ScanInt.h>
#include <Vorn/Exception.h>
#include <Vorn/Format.h>

#include <sqltypes.h>

#include <algorithm>
#include <climits>
#include <ctime>

namespace Vorn {

namespace {

constexpr int MaxYear = 65535;
constexpr int DaysInMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

} // namespace

Date::Date(int year, int month, int day)
{
    set(year, month, day);
}

Date::Date(int serial)
{
    offset2Date(serial);
}

Date Date::fromRaw(unsigned int word)
{
    // The word is stored unchecked, so a caller can build a date that set would reject.
    Date date;
    date.m_word = word;
    return date;
}

Date Date::now()
{
    Date date;
    date.setNow();
    return date;
}

Date& Date::setNow()
{
    const std::time_t seconds = std::time(nullptr);
    std::tm fields{};
    // A failed local-time conversion yields a null date; tm_year counts from 1900 and tm_mon from
    // 0, hence the offsets.
    if (localtime_r(&seconds, &fields) == nullptr)
        m_word = 0;
    else
        set(fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday);
    return *this;
}

Date Date::fromSql(const char* text)
{
    Date date;
    date.setFromSql(text);
    return date;
}

Date Date::fromSql(const std::string& text)
{
    return fromSql(text.c_str());
}

Date Date::fromSqlDate(const DATE_STRUCT& value)
{
    return Date(value.year, value.month, value.day);
}

void Date::set(int year, int month, int day)
{
    // The day > 28 test short-circuits, so the month-length lookup only runs for days 29 to 31. An
    // impossible date such as 2023-02-30 becomes null rather than throwing.
    if (month < 1 || month > 12 || year < 1 || year > MaxYear || day < 1 ||
        (day > 28 && day > getNumDaysInMonth(year, month))) {
        m_word = 0;
        return;
    }
    m_word = static_cast<uint32_t>(year) << 16 | static_cast<uint32_t>(month) << 8 | static_cast<uint32_t>(day);
}

Date& Date::setDay(int day)
{
    if (day < 1 || day > getNumDaysInMonth())
        throw GenericException("Date::SetDay(): Out of range");
    // Keeps the year and month bits and replaces only the low day byte.
    m_word = (m_word & 0xFFFFFF00u) | static_cast<uint32_t>(day);
    return *this;
}

void Date::setFromSql(const char* text)
{
    // A null pointer is scanned as empty text, which then fails the three-field check and throws.
    const char* const safeText = text != nullptr ? text : "";
    int fields[3];
    const detail::ScanResult scan = detail::scanInts(safeText, "%d-%d-%d", fields);
    // A number too large for an int is as unreadable as a missing one.
    if (scan.count < 3)
        throw ArgumentException(format("Invalid SQL date format: %s", safeText));
    set(fields[0], fields[1], fields[2]);
}

void Date::setFromSql(const std::string& text)
{
    setFromSql(text.c_str());
}

int Date::getNumDaysInMonth(int year, int month)
{
    if (month < 1 || month > 12)
        throw ArgumentException("Date::getNumDaysInMonth(): Invalid month");
    // A year is leap when divisible by 400, or by 4 but not by 100: 2000 gives 29 days in February
    // and 1900 gives 28.
    if (month == 2 && isLeapYear(year))
        return 29;
    return DaysInMonth[month - 1];
}

int Date::getNumDaysInMonth() const
{
    return getNumDaysInMonth(getYear(), getMonth());
}

bool Date::isLeapYear(int year)
{
    return year % 400 == 0 || (year % 4 == 0 && year % 100 != 0);
}

int Date::getSerialDate() const
{
    return date2Offset();
}

int Date::date2Offset() const
{
    if (isNull())
        return NullSerial;
    return gregorianToSdn(getYear(), getMonth(), getDay());
}

void Date::offset2Date(long long serial)
{
    // Beyond INT_MAX no date of the 16-bit year range can result anyway.
    if (serial <= NullSerial || serial > INT_MAX) {
        m_word = 0;
        return;
    }
    int year = 0;
    int month = 0;
    int day = 0;
    // A serial of 0 or below comes back as 0/0/0, which set then turns into a null date.
    sdnToGregorian(static_cast<int>(serial), &year, &month, &day);
    set(year, month, day);
}

Date::EDay Date::getDayOfWeek() const
{
    // The serial taken modulo 7 picks the weekday: 2000-01-01 has serial 2451545, giving 5.
    return static_cast<EDay>(gregorianToSdn(getYear(), getMonth(), getDay()) % 7);
}

std::string Date::getYMD(char separator) const
{
    if (isNull())
        return {};
    return format("%d%c%02d%c%02d", getYear(), separator, getMonth(), separator, getDay());
}

std::string Date::formatSql() const
{
    return getYMD('-');
}

DATE_STRUCT Date::toSqlDate() const
{
    DATE_STRUCT value{};
    value.year = static_cast<SQLSMALLINT>(getYear());
    value.month = static_cast<SQLUSMALLINT>(getMonth());
    value.day = static_cast<SQLUSMALLINT>(getDay());
    return value;
}

bool Date::isInRange(const Date& from, const Date& to) const
{
    return from <= *this && *this <= to;
}

void Date::operator+=(int days)
{
    if (isNull())
        return;
    offset2Date(static_cast<long long>(date2Offset()) + days);
}

void Date::operator-=(int days)
{
    if (isNull())
        return;
    offset2Date(static_cast<long long>(date2Offset()) - days);
}

Date& Date::operator++()
{
    *this += 1;
    return *this;
}

Date& Date::operator--()
{
    *this -= 1;
    return *this;
}

Date Date::operator++(int)
{
    const Date before = *this;
    *this += 1;
    return before;
}

Date Date::operator--(int)
{
    const Date before = *this;
    *this -= 1;
    return before;
}

Date Date::operator+(int days) const
{
    Date result = *this;
    result += days;
    return result;
}

Date Date::operator-(int days) const
{
    Date result = *this;
    result -= days;
    return result;
}

Date Date::addDay(int days) const
{
    return *this + days;
}

int Date::operator-(const Date& other) const
{
    return date2Offset() - other.date2Offset();
}

Date Date::addMonth(int months) const
{
    if (isNull())
        return Date();
    // With C++ truncating division, months = -13 gives -1 month and -1 year. An underflow wraps to
    // December of the year before and an overflow to January of the next.
    int month = getMonth() + months % 12;
    int year = getYear() + months / 12;
    if (month < 1) {
        month += 12;
        --year;
    } else if (month > 12) {
        month -= 12;
        ++year;
    }
    // The day is clamped to the target month's length, so 2023-01-31 plus one month gives
    // 2023-02-28.
    const int day = std::min(getDay(), getNumDaysInMonth(year, month));
    return Date(year, month, day);
}

int Date::gregorianToSdn(int year, int month, int day)
{
    // Returns 0 for year 0 and for dates before -4714-11-25, the day the count starts.
    if (year == 0 || year < -4714 || month < 1 || month > 12 || day < 1 || day > 31)
        return 0;
    if (year == -4714 && (month < 11 || (month == 11 && day < 25)))
        return 0;
    // 64-bit so that years near INT_MAX give "outside the domain" instead of overflowing.
    long long y = year > 0 ? static_cast<long long>(year) + 4800 : static_cast<long long>(year) + 4801;
    long long m = 0;
    if (month > 2) {
        m = month - 3;
    } else {
        m = month + 9;
        --y;
    }
    const long long serial = (y / 100) * 146097 / 4 + (y % 100) * 1461 / 4 + (m * 153 + 2) / 5 + day - 32045;
    return serial > INT_MAX ? 0 : static_cast<int>(serial);
}

void Date::sdnToGregorian(int serial, int* year, int* month, int* day)
{
    if (serial <= 0) {
        *year = *month = *day = 0;
        return;
    }
    // This is the exact inverse of gregorianToSdn. It splits the count into 400-year blocks of
    // 146097 days, then 4-year blocks of 1461 days, then month lengths in 153-day steps starting
    // from March.
    long long t = (static_cast<long long>(serial) + 32045) * 4 - 1;
    const long long century = t / 146097;
    t = ((t % 146097) / 4) * 4 + 3;
    long long y = century * 100 + t / 1461;
    const long long dayOfYear = (t % 1461) / 4 + 1;
    t = dayOfYear * 5 - 3;
    long long m = t / 153;
    const long long d = (t % 153) / 5 + 1;
    if (m < 10) {
        m += 3;
    } else {
        m -= 9;
        ++y;
    }
    y -= 4800;
    // Undoes the skipped year 0, so that a computed 0 becomes year -1.
    if (y <= 0)
        --y;
    *year = static_cast<int>(y);
    *month = static_cast<int>(m);
    *day = static_cast<int>(d);
}

} // namespace Vorn
