#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <Vorn/Export.h>
#include <Vorn/SqlDateStructs.h>

namespace Vorn {

/// A calendar date without time of day or zone, packed into one word: year << 16 | month << 8 | day.
/// The word 0 is the null date, and no operation stores any other impossible date.
/// Years run from 1 to 65535. Day arithmetic uses Julian Day Numbers of the proleptic Gregorian calendar.
/// A plain value: no shared state.
class VORN_API Date {
public:
    enum EDay { Monday = 0, Tuesday = 1, Wednesday = 2, Thursday = 3, Friday = 4, Saturday = 5, Sunday = 6 };

    /// The serial number of the day before 0001-01-01; it stands for the null date in day arithmetic.
    static constexpr int NullSerial = 1721425;

    Date() = default;
    Date(int year, int month, int day);
    /// The date of a serial day number; null at or below NullSerial or after the year 65535.
    explicit Date(int serial);
    Date(const Date&) = default;
    Date& operator=(const Date&) = default;

    /// The date of a word read back from storage (getRaw), taken as it is.
    static Date fromRaw(unsigned int word);

    static Date now();
    Date& setNow();

    /// Throws ArgumentException "Invalid SQL date format: %s" when the text does not hold three numbers.
    static Date fromSql(const char* text);
    static Date fromSql(const std::string& text);
    static Date fromSqlDate(const DATE_STRUCT& value);

    /// Stores the date, or the null date when it does not exist. Nothing is reported.
    void set(int year, int month, int day);
    /// Throws GenericException "Date::SetDay(): Out of range" for a day outside this month.
    Date& setDay(int day);
    /// Reads "year-month-day"; a well-formed but impossible date gives the null date.
    void setFromSql(const char* text);
    void setFromSql(const std::string& text);
    void setNull() { m_word = 0; }

    unsigned int getRaw() const { return m_word; }
    bool isNull() const { return m_word == 0; }
    int getYear() const { return static_cast<int>(m_word >> 16); }
    int getMonth() const { return static_cast<int>((m_word >> 8) & 0xFF); }
    int getDay() const { return static_cast<int>(m_word & 0xFF); }

    /// Throws ArgumentException "Date::getNumDaysInMonth(): Invalid month" for a month outside 1 to 12.
    static int getNumDaysInMonth(int year, int month);
    int getNumDaysInMonth() const;
    static bool isLeapYear(int year);

    /// NullSerial for the null date.
    int getSerialDate() const;
    EDay getDayOfWeek() const;
    /// year, separator, two-digit month, separator, two-digit day; "" for the null date.
    std::string getYMD(char separator) const;
    std::string formatSql() const;
    DATE_STRUCT toSqlDate() const;

    /// Unsigned word order: chronological, the null date first.
    auto operator<=>(const Date&) const = default;
    bool isInRange(const Date& from, const Date& to) const;

    /// A null date stays null; a result outside 0001-01-01 to 65535-12-31 gives the null date.
    void operator+=(int days);
    void operator-=(int days);
    Date& operator++();
    Date& operator--();
    Date operator++(int);
    Date operator--(int);
    Date operator+(int days) const;
    Date operator-(int days) const;
    Date addDay(int days) const;
    /// Days between the two dates, a null date counting as NullSerial.
    int operator-(const Date& other) const;
    /// Moves by months, keeping the day where the target month has it and taking its last day otherwise.
    Date addMonth(int months) const;

    /// The serial day number of a proleptic Gregorian date (no year 0: -1 is 1 BC); 0 outside its domain.
    static int gregorianToSdn(int year, int month, int day);
    /// The calendar fields of a serial day number; 0, 0, 0 at or below 0.
    static void sdnToGregorian(int serial, int* year, int* month, int* day);

private:
    void offset2Date(long long serial);
    int date2Offset() const;

    uint32_t m_word = 0;
};

} // namespace Vorn
