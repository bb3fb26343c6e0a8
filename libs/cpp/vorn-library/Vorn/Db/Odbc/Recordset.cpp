#include <Vorn/Date.h>
#include <Vorn/DateTime.h>
#include <Vorn/Db/DbException.h>
#include <Vorn/Db/detail/NumberText.h>
#include <Vorn/Db/Odbc/Connection.h>
#include <Vorn/Db/Odbc/detail/Succeeded.h>
#include <Vorn/Db/Odbc/Recordset.h>
#include <Vorn/Format.h>
#include <Vorn/LongBinary.h>
#include <Vorn/Time.h>
#include <Vorn/Utf8.h>
#include <Vorn/Variant.h>

#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <optional>
#include <string_view>
#include <tuple>

namespace Vorn::Db::Odbc {

namespace {

/// Chunk size for values whose total length the driver does not tell.
constexpr SQLLEN Chunk = 64 * 1024;

} // namespace

Recordset::Recordset() = default;
Recordset::Recordset(Db::Connection* connection) : Db::Recordset(connection) {}
Recordset::Recordset(Db::Connection& connection) : Db::Recordset(connection) {}
Recordset::Recordset(const std::shared_ptr<Db::Connection>& connection) : Db::Recordset(connection.get()) {}

Recordset::~Recordset()
{
    if (m_statement != nullptr)
        SQLFreeHandle(SQL_HANDLE_STMT, m_statement);
    m_statement = nullptr;
    clearColumns();
}

Connection& Recordset::odbc()
{
    return static_cast<Connection&>(*m_db);
}

void Recordset::throwStatementError()
{
    odbc().throwDriverException(m_statement, SQL_HANDLE_STMT, "");
}

void Recordset::next()
{
    m_readAsText.assign(m_readAsText.size(), std::nullopt);
    SQLRETURN rc = SQLFetch(m_statement);
    if (detail::succeeded(rc))
        return;
    if (rc == SQL_NO_DATA) {
        m_eof = true;
        return;
    }
    try {
        throwStatementError();
    } catch (...) {
        onClose();
        throw;
    }
}

void Recordset::onOpen()
{
    SQLSMALLINT count = 0;
    SQLRETURN rc = SQLNumResultCols(m_statement, &count);
    if (!detail::succeeded(rc)) {
        try {
            throwStatementError();
        } catch (...) {
            onClose();
            throw;
        }
    }
    m_columns.clear();
    m_columns.resize(static_cast<size_t>(count));
    m_readAsText.assign(static_cast<size_t>(count), std::nullopt);
}

void Recordset::onInitColumn(int index)
{
    SQLWCHAR name[256] = {};
    SQLSMALLINT nameLength = 0;
    SQLSMALLINT dataType = 0;
    SQLULEN size = 0;
    SQLSMALLINT digits = 0;
    SQLSMALLINT nullable = 0;
    SQLRETURN rc =
        SQLDescribeColW(m_statement, static_cast<SQLUSMALLINT>(index + 1), name,
                        static_cast<SQLSMALLINT>(std::size(name)), &nameLength, &dataType, &size, &digits, &nullable);
    if (!detail::succeeded(rc))
        throwStatementError();
    auto column = std::make_shared<Column>();
    column->type = dataType;
    const size_t length =
        std::min<size_t>(static_cast<size_t>(std::max<SQLSMALLINT>(nameLength, 0)), std::size(name) - 1);
    column->name = narrow(reinterpret_cast<const char16_t*>(name), length);
    m_columns[static_cast<size_t>(index)] = std::move(column);
}

void Recordset::onClose()
{
    if (m_statement != nullptr)
        SQLFreeHandle(SQL_HANDLE_STMT, m_statement);
    m_statement = nullptr;
    m_readAsText.clear();
}

namespace {

/// A value of the column that the Variant type cannot carry: an error naming the column and the
/// value as the driver gave it, never another value and never null.
[[noreturn]] void throwOutOfRange(const char* what, const char* type, const std::string& column, std::string_view value)
{
    throw DbException(Vorn::format("%s out of the range of the %s type | column=%s | value=%.*s", what, type,
                                   column.c_str(), static_cast<int>(value.size()), value.data()),
                      0);
}

/// Moves past the fraction of a second (".digits") at `at`, if any. The DateTime and Time types
/// hold whole seconds: a fraction is dropped, never rounded into the next second.
size_t afterFraction(std::string_view text, size_t at)
{
    if (at < text.size() && text[at] == '.') {
        ++at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9')
            ++at;
    }
    return at;
}

/// Reads `count` digits at `at` as a number; false when they are not all digits.
bool digitsAt(std::string_view text, size_t at, size_t count, int& out)
{
    if (at + count > text.size())
        return false;
    const auto result = std::from_chars(text.data() + at, text.data() + at + count, out);
    return result.ec == std::errc() && result.ptr == text.data() + at + count && text[at] != '-' && text[at] != '+';
}

/// The date that begins an ODBC date or timestamp text ("yyyy-mm-dd", the year of any length);
/// `next` receives the position after it. False when the text holds no such date, or one of
/// another era (" BC" at its end) or an infinite one.
bool dateAtStart(std::string_view text, SQL_DATE_STRUCT& date, size_t& next)
{
    if (text.ends_with(" BC") || text.find("infinity") != std::string_view::npos)
        return false;
    const size_t firstDash = text.find('-', 1);
    int year = 0, month = 0, day = 0;
    if (firstDash == std::string_view::npos || !digitsAt(text, 0, firstDash, year) || year > SHRT_MAX ||
        text.size() < firstDash + 6 || text[firstDash + 3] != '-' || !digitsAt(text, firstDash + 1, 2, month) ||
        !digitsAt(text, firstDash + 4, 2, day))
        return false;
    date.year = static_cast<SQLSMALLINT>(year);
    date.month = static_cast<SQLUSMALLINT>(month);
    date.day = static_cast<SQLUSMALLINT>(day);
    next = firstDash + 6;
    return true;
}

bool isCalendarDate(int year, int month, int day)
{
    return year > 0 && month >= 1 && month <= 12 && day >= 1 &&
           (day < 29 || day <= Date::getNumDaysInMonth(year, month));
}

/// The date of an ODBC date text; a time after it (" " or "T") is ignored. Whatever is no date
/// of the Date type (psqlODBC's 0000-00-00 for an infinite date, a year beyond it, 2024-02-30)
/// throws.
Date dateFromText(std::string_view text, const std::string& column)
{
    SQL_DATE_STRUCT date{};
    size_t next = 0;
    if (!dateAtStart(text, date, next) || (next < text.size() && text[next] != ' ' && text[next] != 'T') ||
        !isCalendarDate(date.year, date.month, date.day))
        throwOutOfRange("Date", "Date", column, text);
    return Date::fromRaw(static_cast<unsigned>(date.year) << 16 | date.month << 8 | date.day);
}

/// Whether the DateTime type holds the timestamp: not one before year 1 (before Christ,
/// "-infinity"), not one that is no calendar time, and not one at midnight up to 0100-01-01,
/// which the type cannot tell from its null value.
bool holdsAsDateTime(const SQL_TIMESTAMP_STRUCT& timestamp)
{
    return isCalendarDate(timestamp.year, timestamp.month, timestamp.day) && timestamp.hour <= 23 &&
           timestamp.minute <= 59 && timestamp.second <= 59 &&
           (timestamp.hour != 0 || timestamp.minute != 0 || timestamp.second != 0 ||
            std::make_tuple(timestamp.year, timestamp.month, timestamp.day) > std::make_tuple(100, 1, 1));
}

/// The timestamp of an ODBC timestamp text, "yyyy-mm-dd hh:mm:ss" with an optional fraction (the
/// driver's own form), the fraction dropped; whatever else it holds, and a timestamp the DateTime
/// type does not hold, throws with the text.
SQL_TIMESTAMP_STRUCT timestampFromText(std::string_view text, const std::string& column)
{
    SQL_DATE_STRUCT date{};
    size_t at = 0;
    int hour = 0, minute = 0, second = 0;
    if (!dateAtStart(text, date, at) || at + 9 > text.size() || (text[at] != ' ' && text[at] != 'T') ||
        !digitsAt(text, at + 1, 2, hour) || text[at + 3] != ':' || !digitsAt(text, at + 4, 2, minute) ||
        text[at + 6] != ':' || !digitsAt(text, at + 7, 2, second))
        throwOutOfRange("Timestamp", "DateTime", column, text);
    at = afterFraction(text, at + 9);
    SQL_TIMESTAMP_STRUCT timestamp{};
    timestamp.year = date.year;
    timestamp.month = date.month;
    timestamp.day = date.day;
    timestamp.hour = static_cast<SQLUSMALLINT>(hour);
    timestamp.minute = static_cast<SQLUSMALLINT>(minute);
    timestamp.second = static_cast<SQLUSMALLINT>(second);
    if (at != text.size() || !holdsAsDateTime(timestamp))
        throwOutOfRange("Timestamp", "DateTime", column, text);
    return timestamp;
}

/// The DateTime of a timestamp the driver gave as its structure, its fraction dropped; one the
/// type does not hold throws.
DateTime dateTimeOf(const SQL_TIMESTAMP_STRUCT& timestamp, const std::string& column)
{
    const auto text = [&] {
        std::string whole = Vorn::format("%d-%02d-%02d %02d:%02d:%02d", static_cast<int>(timestamp.year),
                                         static_cast<int>(timestamp.month), static_cast<int>(timestamp.day),
                                         static_cast<int>(timestamp.hour), static_cast<int>(timestamp.minute),
                                         static_cast<int>(timestamp.second));
        if (timestamp.fraction != 0) {
            whole += Vorn::format(".%09u", static_cast<unsigned>(timestamp.fraction));
            whole.erase(whole.find_last_not_of('0') + 1);
        }
        return whole;
    };
    if (!holdsAsDateTime(timestamp))
        throwOutOfRange("Timestamp", "DateTime", column, text());
    return DateTime::fromRaw(
        static_cast<int32_t>(static_cast<uint32_t>(timestamp.year) << 16 | timestamp.month << 8 | timestamp.day),
        timestamp.hour << 16 | timestamp.minute << 8 | timestamp.second);
}

/// The Time of a time the driver gave; beyond 23:59:59 (PostgreSQL's 24:00:00) throws.
Vorn::Time timeOf(const SQL_TIME_STRUCT& time, const std::string& column)
{
    if (time.hour > 23 || time.minute > 59 || time.second > 59)
        throwOutOfRange("Time", "Time", column,
                        Vorn::format("%02d:%02d:%02d", static_cast<int>(time.hour), static_cast<int>(time.minute),
                                     static_cast<int>(time.second)));
    return Vorn::Time(time.hour << 16 | time.minute << 8 | time.second);
}

/// The time of an ODBC time text, "hh:mm:ss" with an optional fraction (psqlODBC's form), the
/// fraction dropped; whatever else it holds throws with the text.
SQL_TIME_STRUCT timeFromText(std::string_view text, const std::string& column)
{
    int hour = 0, minute = 0, second = 0;
    if (!digitsAt(text, 0, 2, hour) || text.size() < 8 || text[2] != ':' || !digitsAt(text, 3, 2, minute) ||
        text[5] != ':' || !digitsAt(text, 6, 2, second) || afterFraction(text, 8) != text.size() || hour > 23 ||
        minute > 59 || second > 59)
        throwOutOfRange("Time", "Time", column, text);
    SQL_TIME_STRUCT time{};
    time.hour = static_cast<SQLUSMALLINT>(hour);
    time.minute = static_cast<SQLUSMALLINT>(minute);
    time.second = static_cast<SQLUSMALLINT>(second);
    return time;
}

/// An integer read at full width, as the column's Variant type where it fits and as an int64
/// where it does not: a value the narrower type cannot hold is never cut to its low bits.
Variant integerOfColumnType(Variant::Type type, int64_t integer)
{
    switch (type) {
    case Variant::Type::Byte:
        if (integer >= 0 && integer <= UCHAR_MAX)
            return Variant(static_cast<unsigned char>(integer));
        break;
    case Variant::Type::Short:
        if (integer >= SHRT_MIN && integer <= SHRT_MAX)
            return Variant(static_cast<short>(integer));
        break;
    case Variant::Type::Int64:
        break;
    default:
        if (integer >= INT32_MIN && integer <= INT32_MAX)
            return Variant(static_cast<int32_t>(integer));
        break;
    }
    return Variant(integer);
}

/// The value of a number column from the driver's text, in a type that holds it as stored: an
/// integer as the column's type where it fits (a double column's where a double holds it, else
/// int64); a real number (SQLite keeps one in an integer column too) as a double where the double
/// reads back as the text; a number no Variant type holds whole (a wide NUMERIC) as its text.
/// Text that is no number (SQLite keeps any text in any column) throws.
Variant numberOfColumnType(Variant::Type type, std::string_view text, const std::string& column)
{
    if (const std::optional<int64_t> integer = Db::detail::integerOfText(text)) {
        if (type != Variant::Type::Double)
            return integerOfColumnType(type, *integer);
        // A double column's "-0" (PostgreSQL writes a float8 negative zero so) is the double -0.0,
        // which the integer 0 would lose.
        if (*integer == 0 && text.starts_with('-'))
            return Variant(-0.0);
        if (Db::detail::doubleHolds(*integer))
            return Variant(static_cast<double>(*integer));
        return Variant(*integer);
    }
    if (const std::optional<double> real = Db::detail::exactDoubleOfText(text))
        return Variant(*real);
    if (Db::detail::isNumberText(text))
        return Variant(std::string(text));
    // psqlODBC reports a money column as a double one and gives its text with the currency
    // symbol ("-$1,234.56"); that form alone is read, and only in a double column.
    if (type == Variant::Type::Double)
        if (const std::optional<std::string> amount = Db::detail::numberOfMoneyText(text))
            return numberOfColumnType(type, *amount, column);
    throw DbException(Vorn::format("Value of a number column is no number | column=%s | value=%.*s", column.c_str(),
                                   static_cast<int>(std::min<size_t>(text.size(), 100)), text.data()),
                      0);
}

/// The value of a BIT or BOOLEAN column from the driver's text: only 0 and 1 (and the driver's
/// words for them) are a bool. The driver's C bit would turn 256 or 0.0001 into false and
/// 100000 into a byte of 160, and a text into NULL; any such value throws, naming the column.
Variant boolOfText(std::string_view text, const std::string& column)
{
    auto is = [&](std::initializer_list<std::string_view> words) {
        return std::any_of(words.begin(), words.end(), [&](std::string_view word) {
            return std::equal(text.begin(), text.end(), word.begin(), word.end(),
                              [](char a, char b) { return (a | 0x20) == b; });
        });
    };
    if (is({"1", "t", "true"}))
        return Variant(true);
    if (is({"0", "f", "false"}))
        return Variant(false);
    throw DbException(Vorn::format("Value of a boolean column is no boolean | column=%s | value=%.*s", column.c_str(),
                                   static_cast<int>(std::min<size_t>(text.size(), 100)), text.data()),
                      0);
}

bool readsAsNumberText(Variant::Type type)
{
    return type == Variant::Type::Byte || type == Variant::Type::Short || type == Variant::Type::Int32 ||
           type == Variant::Type::Int64 || type == Variant::Type::Double;
}

} // namespace

void Recordset::onGetFieldValue(int index, Variant& value)
{
    const Column& described = column(index);
    const Variant::Type type = Connection::sqlType2VariantType(described.type);
    std::optional<Variant>& kept = m_readAsText[static_cast<size_t>(index)];
    if (kept) {
        value = *kept;
        return;
    }
    readFieldValue(index, described, type, value);
    // Kept for another read of the column in this row. A refusal is not kept: the next read
    // reports that the column was read already.
    // A text or binary is handed over in pieces and not kept (a second read is refused, naming the
    // column); every other value is small and is.
    if (type != Variant::Type::String && type != Variant::Type::Binary)
        kept = value;
}

void Recordset::readFieldValue(int index, const Column& described, Variant::Type type, Variant& value)
{
    value.clear();
    value.setType(type);
    const SQLUSMALLINT number = static_cast<SQLUSMALLINT>(index + 1);
    const SQLSMALLINT cType = static_cast<SQLSMALLINT>(Connection::variantType2CType(type));
    SQLLEN indicator = 0;
    SQLRETURN rc;
    SQL_TIME_STRUCT time{};
    SQL_TIMESTAMP_STRUCT timestamp{};
    char text[TextPiece];
    switch (type) {
    case Variant::Type::Time:
        if (odbc().readsTimestampsAsText())
            rc = SQLGetData(m_statement, number, SQL_C_CHAR, text, TextPiece, &indicator);
        else
            rc = SQLGetData(m_statement, number, cType, &time, sizeof(time), &indicator);
        break;
    case Variant::Type::Date:
        // Read as text: a driver's date structure cannot say "infinity" (psqlODBC gives today's
        // date); its text gives no date then, and a driver that passes the server's text on
        // says "infinity" or the era.
        rc = SQLGetData(m_statement, number, SQL_C_CHAR, text, TextPiece, &indicator);
        break;
    case Variant::Type::Timestamp:
        if (odbc().readsTimestampsAsText())
            rc = SQLGetData(m_statement, number, SQL_C_CHAR, text, TextPiece, &indicator);
        else
            rc = SQLGetData(m_statement, number, cType, &timestamp, sizeof(timestamp), &indicator);
        break;
    case Variant::Type::String:
        rc = SQLGetData(m_statement, number, cType, text, TextPiece, &indicator);
        break;
    case Variant::Type::Binary: {
        LongBinary& binary = value.binary();
        binary.alloc(1);
        rc = SQLGetData(m_statement, number, cType, binary.data(), 1, &indicator);
        break;
    }
    case Variant::Type::Bool:
    case Variant::Type::Byte:
    case Variant::Type::Short:
    case Variant::Type::Int32:
    case Variant::Type::Int64:
    case Variant::Type::Double:
        // Read as the driver's text: a column's declared type does not bound its values
        // everywhere (SQLite keeps any 64-bit integer, a real or a text in an integer or NUMERIC
        // column), and a driver asked for a C number converts what does not fit without a word
        // (low bits, 1e19 as 1, 99.9 as 99, "x" as NULL, a NUMERIC's digits rounded to a double,
        // 256 as the bit false).
        rc = SQLGetData(m_statement, number, SQL_C_CHAR, text, TextPiece, &indicator);
        break;
    default: {
        int64_t size = 0;
        void* payload = value._rawData(&size);
        rc = SQLGetData(m_statement, number, cType, payload, static_cast<SQLLEN>(size), &indicator);
        break;
    }
    }

    if (rc == SQL_SUCCESS) {
        if (indicator == SQL_NULL_DATA) {
            value.clear();
            return;
        }
        const std::string_view textRead(text, static_cast<size_t>(std::clamp<SQLLEN>(indicator, 0, TextPiece - 1)));
        try {
            switch (type) {
            case Variant::Type::Time:
                value = timeOf(odbc().readsTimestampsAsText() ? timeFromText(textRead, described.name) : time,
                               described.name);
                break;
            case Variant::Type::Date:
                value = dateFromText(textRead, described.name);
                break;
            case Variant::Type::String:
                value = std::string(textRead);
                break;
            case Variant::Type::Binary:
                if (indicator == 0)
                    value.binary().free();
                break;
            case Variant::Type::Bool:
                value = boolOfText(textRead, described.name);
                break;
            case Variant::Type::Byte:
            case Variant::Type::Short:
            case Variant::Type::Int32:
            case Variant::Type::Int64:
            case Variant::Type::Double:
                value = numberOfColumnType(type, textRead, described.name);
                break;
            case Variant::Type::Timestamp:
                value =
                    dateTimeOf(odbc().readsTimestampsAsText() ? timestampFromText(textRead, described.name) : timestamp,
                               described.name);
                break;
            default:
                break;
            }
        } catch (...) {
            value.clear();
            throw;
        }
        return;
    }
    if (rc == SQL_SUCCESS_WITH_INFO &&
        (type == Variant::Type::String || type == Variant::Type::Bool || readsAsNumberText(type))) {
        std::string whole(text, TextPiece - 1);
        getLongCharData(static_cast<short>(index), indicator, TextPiece, whole);
        if (type == Variant::Type::String) {
            value = std::move(whole);
            return;
        }
        try {
            value = type == Variant::Type::Bool ? boolOfText(whole, described.name)
                                                : numberOfColumnType(type, whole, described.name);
        } catch (...) {
            value.clear();
            throw;
        }
        return;
    }
    if (rc == SQL_SUCCESS_WITH_INFO && type == Variant::Type::Binary) {
        getLongBinaryData(static_cast<short>(index), indicator, 1, value.binary());
        return;
    }
    value.clear();
    if (rc == SQL_NO_DATA) {
        // The driver has given the column's value already (a text or binary is handed over once,
        // in pieces): the caller's mistake, not a failure of the statement, which the transaction
        // does not see.
        throw DbException(Vorn::format("Column already read in this row; its value is given once | column=%s",
                                       described.name.c_str()),
                          0);
    }
    throwStatementError();
}

void Recordset::getLongCharData(short column, int64_t totalLength, int64_t bufferLength, std::string& text)
{
    const SQLUSMALLINT number = static_cast<SQLUSMALLINT>(column + 1);
    SQLLEN indicator = 0;
    if (totalLength == SQL_NO_TOTAL) {
        // The driver does not know the length: read chunks until the last one fits.
        std::string chunk(static_cast<size_t>(Chunk) + 1, '\0');
        for (;;) {
            SQLRETURN rc = SQLGetData(m_statement, number, SQL_C_CHAR, chunk.data(), Chunk + 1, &indicator);
            if (rc == SQL_NO_DATA)
                return;
            if (!detail::succeeded(rc))
                throwStatementError();
            if (rc == SQL_SUCCESS) {
                text.append(chunk.data(), static_cast<size_t>(std::max<SQLLEN>(indicator, 0)));
                return;
            }
            text.append(chunk.data(), static_cast<size_t>(Chunk));
        }
    }
    text.resize(static_cast<size_t>(totalLength) + 1);
    SQLRETURN rc = SQLGetData(m_statement, number, SQL_C_CHAR, text.data() + bufferLength - 1,
                              static_cast<SQLLEN>(totalLength - bufferLength + 2), &indicator);
    if (!detail::succeeded(rc))
        throwStatementError();
    text.resize(static_cast<size_t>(totalLength));
}

void Recordset::getLongBinaryData(short column, int64_t totalLength, int64_t bufferLength, LongBinary& data)
{
    const SQLUSMALLINT number = static_cast<SQLUSMALLINT>(column + 1);
    SQLLEN indicator = 0;
    if (totalLength == SQL_NO_TOTAL) {
        int64_t have = bufferLength;
        for (;;) {
            if (have + Chunk > INT_MAX) {
                data.free();
                throw DbException("OdbcRecordset: Binary value too large", 0);
            }
            data.realloc(static_cast<int>(have + Chunk));
            SQLRETURN rc = SQLGetData(m_statement, number, SQL_C_BINARY, data.data() + have, Chunk, &indicator);
            if (rc == SQL_NO_DATA) {
                data.realloc(static_cast<int>(have));
                return;
            }
            if (!detail::succeeded(rc)) {
                data.free();
                throwStatementError();
            }
            if (rc == SQL_SUCCESS) {
                data.realloc(static_cast<int>(have + std::max<SQLLEN>(indicator, 0)));
                return;
            }
            have += Chunk;
        }
    }
    if (totalLength > INT_MAX) {
        data.free();
        throw DbException("OdbcRecordset: Binary value too large", 0);
    }
    data.realloc(static_cast<int>(totalLength));
    SQLRETURN rc = SQLGetData(m_statement, number, SQL_C_BINARY, data.data() + bufferLength,
                              static_cast<SQLLEN>(totalLength - bufferLength), &indicator);
    if (!detail::succeeded(rc)) {
        data.free();
        throwStatementError();
    }
}

} // namespace Vorn::Db::Odbc
