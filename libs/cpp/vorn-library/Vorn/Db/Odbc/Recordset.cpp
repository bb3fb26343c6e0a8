#include <Vorn/Date.h>
#include <Vorn/DateTime.h>
#include <Vorn/Db/DbException.h>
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
#include <string_view>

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
}

namespace {

/// The date of an ODBC date text ("yyyy-mm-dd", a time after it ignored) as the date structure;
/// all zero (read as null) when the text holds no date. A date of another era or an infinite one
/// throws: no Date value stands for it.
SQL_DATE_STRUCT dateFromText(std::string_view text, const std::string& column)
{
    SQL_DATE_STRUCT date{};
    const bool infinite = text == "infinity" || text == "-infinity";
    const bool otherEra = text.size() > 3 && text.substr(text.size() - 3) == " BC";
    if (infinite || otherEra)
        throw DbException(Vorn::format("Date out of the range of the Date type | column=%s | value=%.*s",
                                       column.c_str(), static_cast<int>(text.size()), text.data()),
                          0);
    int year = 0, month = 0, day = 0;
    const size_t firstDash = text.find('-', 1);
    if (firstDash == std::string_view::npos || text.size() < firstDash + 6 || text[firstDash + 3] != '-')
        return date;
    const auto number = [&](size_t from, size_t to, int& out) {
        const auto result = std::from_chars(text.data() + from, text.data() + to, out);
        return result.ec == std::errc() && result.ptr == text.data() + to;
    };
    if (!number(0, firstDash, year) || !number(firstDash + 1, firstDash + 3, month) ||
        !number(firstDash + 4, firstDash + 6, day) || year > SHRT_MAX)
        return date;
    if (text.size() > firstDash + 6 && text[firstDash + 6] != ' ' && text[firstDash + 6] != 'T')
        return date;
    date.year = static_cast<SQLSMALLINT>(year);
    date.month = static_cast<SQLUSMALLINT>(month);
    date.day = static_cast<SQLUSMALLINT>(day);
    return date;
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
    default:
        if (integer >= INT32_MIN && integer <= INT32_MAX)
            return Variant(static_cast<int32_t>(integer));
        break;
    }
    return Variant(integer);
}

} // namespace

void Recordset::onGetFieldValue(int index, Variant& value)
{
    const Column& described = column(index);
    const Variant::Type type = Connection::sqlType2VariantType(described.type);
    value.clear();
    value.setType(type);
    const SQLUSMALLINT number = static_cast<SQLUSMALLINT>(index + 1);
    const SQLSMALLINT cType = static_cast<SQLSMALLINT>(Connection::variantType2CType(type));
    SQLLEN indicator = 0;
    SQLRETURN rc;
    SQL_TIME_STRUCT time{};
    SQL_DATE_STRUCT date{};
    SQL_TIMESTAMP_STRUCT timestamp{};
    SQLBIGINT integer = 0;
    char text[TextPiece];
    switch (type) {
    case Variant::Type::Time:
        rc = SQLGetData(m_statement, number, cType, &time, sizeof(time), &indicator);
        break;
    case Variant::Type::Date:
        // Read as text: a driver's date structure cannot say "infinity" (psqlODBC gives today's
        // date); its text gives no date then, and a driver that passes the server's text on
        // says "infinity" or the era.
        rc = SQLGetData(m_statement, number, SQL_C_CHAR, text, TextPiece, &indicator);
        break;
    case Variant::Type::Timestamp:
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
    case Variant::Type::Byte:
    case Variant::Type::Short:
    case Variant::Type::Int32:
        // Read at full width: a column's declared type does not bound its values everywhere
        // (SQLite reports INTEGER for any 64-bit integer), and a driver asked for a narrower C
        // type may hand over the low bits without a word.
        rc = SQLGetData(m_statement, number, SQL_C_SBIGINT, &integer, sizeof(integer), &indicator);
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
        switch (type) {
        case Variant::Type::Time:
            if (time.hour <= 23 && time.minute < 60 && time.second < 60)
                value = Vorn::Time(time.hour << 16 | time.minute << 8 | time.second);
            else
                value.clear();
            break;
        case Variant::Type::Date:
            value.clear();
            date = dateFromText(
                std::string_view(text, static_cast<size_t>(std::clamp<SQLLEN>(indicator, 0, TextPiece - 1))),
                described.name);
            if (date.month >= 1 && date.month <= 12 && date.year > 0 && date.day > 0 &&
                (date.day < 29 || date.day <= Date::getNumDaysInMonth(date.year, date.month)))
                value = Date::fromRaw(static_cast<unsigned>(date.year) << 16 | date.month << 8 | date.day);
            else
                value.clear();
            break;
        case Variant::Type::String:
            value =
                std::string(text, static_cast<size_t>(std::min<SQLLEN>(std::max<SQLLEN>(indicator, 0), TextPiece - 1)));
            break;
        case Variant::Type::Binary:
            if (indicator == 0)
                value.binary().free();
            break;
        case Variant::Type::Byte:
        case Variant::Type::Short:
        case Variant::Type::Int32:
            value = integerOfColumnType(type, integer);
            break;
        case Variant::Type::Timestamp: {
            if (timestamp.year < 0) { // before Christ, or "-infinity"
                value.clear();
                throw DbException(Vorn::format("Timestamp out of the range of the DateTime type | column=%s | year=%d",
                                               described.name.c_str(), static_cast<int>(timestamp.year)),
                                  0);
            }
            const int32_t dateWord = static_cast<int32_t>(static_cast<uint32_t>(timestamp.year) << 16 |
                                                          timestamp.month << 8 | timestamp.day);
            const int32_t timeWord = timestamp.hour << 16 | timestamp.minute << 8 | timestamp.second;
            if (dateWord <= DateTime::NullDateWord && timeWord == 0)
                value.clear();
            else
                value = DateTime::fromRaw(dateWord, timeWord);
            break;
        }
        default:
            break;
        }
        return;
    }
    if (rc == SQL_SUCCESS_WITH_INFO && type == Variant::Type::String) {
        std::string whole(text, TextPiece - 1);
        getLongCharData(static_cast<short>(index), indicator, TextPiece, whole);
        value = std::move(whole);
        return;
    }
    if (rc == SQL_SUCCESS_WITH_INFO && type == Variant::Type::Binary) {
        getLongBinaryData(static_cast<short>(index), indicator, 1, value.binary());
        return;
    }
    value.clear();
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
