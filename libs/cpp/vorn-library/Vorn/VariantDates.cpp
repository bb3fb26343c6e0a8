// The Variant members that carry calendar values: dates, times and date-times are stored as
// their packed words.
#include <Vorn/Date.h>
#include <Vorn/DateTime.h>
#include <Vorn/Json/Writer.h>
#include <Vorn/Time.h>
#include <Vorn/Variant.h>
#include <Vorn/VariantInvalidOperationException.h>

namespace Vorn {

// Delegates to the default constructor and then to operator=, so a null date takes the clear()
// branch and no Date type is stored for it.
Variant::Variant(const Date& date) : Variant()
{
    *this = date;
}

Variant::Variant(const Time& time) : Variant()
{
    *this = time;
}

Variant::Variant(const DateTime& dateTime) : Variant()
{
    *this = dateTime;
}

Variant& Variant::operator=(const Date& date)
{
    // A null date is not stored as Type::Date: the Variant is cleared, and converting it back goes
    // through the Type::Null case and yields a default-built Date.
    if (date.isNull()) {
        clear();
        return *this;
    }
    setScalarType(Type::Date);
    m_value.words[0] = date.getRaw();
    return *this;
}

Variant& Variant::operator=(const Time& time)
{
    if (time.isNull()) {
        clear();
        return *this;
    }
    setScalarType(Type::Time);
    // The raw time is kept in 32 bits; time() and operator Time() cast it back to int, so a raw
    // value that fits in int32 comes back unchanged.
    m_value.words[0] = static_cast<uint32_t>(time.getRaw());
    return *this;
}

Variant& Variant::operator=(const DateTime& dateTime)
{
    if (dateTime.isNull()) {
        clear();
        return *this;
    }
    // Word 0 holds the raw date and word 1 the raw time; both readers pass them to
    // DateTime::fromRaw in that order.
    setScalarType(Type::Timestamp);
    m_value.words[0] = static_cast<uint32_t>(dateTime.getRawDate());
    m_value.words[1] = static_cast<uint32_t>(dateTime.getRawTime());
    return *this;
}

Variant::operator Date() const
{
    // Null gives a default-built Date, Date gives its stored word, and String is parsed with
    // setFromSql; any other type throws, Time and Timestamp included.
    switch (m_type) {
    case Type::Null:
        return Date();
    case Type::Date:
        return Date::fromRaw(m_value.words[0]);
    case Type::String: {
        Date date;
        date.setFromSql(std::string(static_cast<const ExtValueString*>(m_value.ext)->text()));
        return date;
    }
    default:
        throw VariantInvalidOperationException("Vorn::Variant::operator class Vorn::Date", *this);
    }
}

Variant::operator Time() const
{
    switch (m_type) {
    case Type::Null:
        return Time();
    case Type::Time:
        return Time(static_cast<int>(m_value.words[0]));
    case Type::String: {
        Time time;
        // Unlike the Date and DateTime cases, the text goes through Time::set rather than
        // setFromSql.
        time.set(std::string(static_cast<const ExtValueString*>(m_value.ext)->text()));
        return time;
    }
    default:
        throw VariantInvalidOperationException("Vorn::Variant::operator class Vorn::Time", *this);
    }
}

Variant::operator DateTime() const
{
    switch (m_type) {
    case Type::Null:
        return DateTime();
    case Type::Timestamp:
        return DateTime::fromRaw(static_cast<int32_t>(m_value.words[0]), static_cast<int32_t>(m_value.words[1]));
    case Type::String: {
        DateTime dateTime;
        dateTime.setFromSql(std::string(static_cast<const ExtValueString*>(m_value.ext)->text()));
        return dateTime;
    }
    default:
        throw VariantInvalidOperationException("Vorn::Variant::operator class Vorn::DateTime", *this);
    }
}

Date Variant::date() const
{
    // Stricter than operator Date(): only Type::Date is accepted, so a Null or String value throws
    // here instead of converting.
    if (m_type != Type::Date)
        throw VariantInvalidOperationException("Vorn::Variant::date", *this);
    return Date::fromRaw(m_value.words[0]);
}

Time Variant::time() const
{
    if (m_type != Type::Time)
        throw VariantInvalidOperationException("Vorn::Variant::time", *this);
    return Time(static_cast<int>(m_value.words[0]));
}

DateTime Variant::dateTime() const
{
    if (m_type != Type::Timestamp)
        throw VariantInvalidOperationException("Vorn::Variant::dateTime", *this);
    return DateTime::fromRaw(static_cast<int32_t>(m_value.words[0]), static_cast<int32_t>(m_value.words[1]));
}

namespace Json {

std::string encode(const Date& date)
{
    if (date.isNull())
        return _encodedNull;
    // A date becomes its SQL text in double quotes, which makes a JSON string; a null date becomes
    // _encodedNull.
    return '"' + date.formatSql() + '"';
}

std::string encode(const DateTime& value)
{
    if (value.isNull())
        return _encodedNull;
    // The quotes are part of the format pattern, so the result is already a JSON string.
    return value.format("\"Y-M-D H:m:S\"");
}

} // namespace Json

} // namespace Vorn
