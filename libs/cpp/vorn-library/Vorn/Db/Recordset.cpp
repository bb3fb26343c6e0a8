/*
 * Implements the shared part of a recordset on top of the four hooks a driver's subclass supplies:
 * onOpen, onInitColumn, onGetFieldValue and onClose. open has the connection run the statement,
 * lets the subclass size the column slots, then calls next() so a row is current before any getter
 * runs. Column names and types are described only when first asked for. Each typed getter reads
 * one Variant through onGetFieldValue and converts it: a null gives the caller's default, and a
 * conversion that would lose part of the value throws VariantInvalidOperationException, with the
 * number-text helpers deciding whether a text value fits.
 */
#include <Vorn/Date.h>
#include <Vorn/DateTime.h>
#include <Vorn/Db/Connection.h>
#include <Vorn/Db/DbException.h>
#include <Vorn/Db/detail/NumberText.h>
#include <Vorn/Db/Recordset.h>
#include <Vorn/Format.h>
#include <Vorn/Time.h>
#include <Vorn/Variant.h>
#include <Vorn/VariantInvalidOperationException.h>

#include <climits>
#include <optional>

namespace Vorn::Db {

namespace {

// Folds only A to Z, so bytes outside ASCII letters must match exactly.
char foldAscii(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalFolded(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (foldAscii(a[i]) != foldAscii(b[i]))
            return false;
    return true;
}

// Every refused conversion is reported under the one name Vorn::Db::Recordset::getValue, whichever
// getter refused it.
[[noreturn]] void throwNarrowing(const Variant& value)
{
    throw VariantInvalidOperationException("Vorn::Db::Recordset::getValue", value);
}

/// A field's value by the Variant's own conversion `convert`: a null gives `def`, and what the
/// conversion refuses is refused as the recordset's.
template <class T, class Convert> T valueOr(const Variant& value, T def, const Convert& convert)
{
    if (value.isNull())
        return def;
    // The Variant's own refusal is rethrown through throwNarrowing, which never returns, so the
    // catch needs no return of its own.
    try {
        return convert(value);
    } catch (const VariantInvalidOperationException&) {
        throwNarrowing(value);
    }
}

Variant fieldAt(Recordset& recordset, int index)
{
    Variant value;
    recordset.getValue(index, value);
    return value;
}

// Bool counts as a number here, so getValue into a string writes a bool as the Variant's text of
// it.
bool isNumber(const Variant& value)
{
    return value.type() == Variant::Type::Bool || value.isInteger() || value.type() == Variant::Type::Float ||
           value.type() == Variant::Type::Double;
}

} // namespace

Recordset::Recordset() = default;
Recordset::Recordset(Connection* connection) : m_db(connection) {}
Recordset::Recordset(Connection& connection) : m_db(&connection) {}
Recordset::~Recordset() = default;

void Recordset::setDb(Connection* connection)
{
    // Only a recordset already bound to a connection releases its statement and drops its column
    // descriptions before it is rebound.
    if (m_db != nullptr) {
        onClose();
        clearColumns();
    }
    m_db = connection;
}

void Recordset::open(Command& command)
{
    if (m_db != nullptr) {
        onClose();
        clearColumns();
    }
    // The connection runs the command for this recordset; onOpen then sizes m_columns, and next()
    // makes the first row current so a getter works straight after open.
    m_db->onExecute(command, this);
    onOpen();
    m_eof = false;
    next();
}

void Recordset::open(const std::string& sql)
{
    m_db->onExecute(sql, this);
    onOpen();
    m_eof = false;
    next();
}

void Recordset::close()
{
    if (m_db != nullptr) {
        onClose();
        clearColumns();
    }
}

const Recordset::Column& Recordset::column(int index)
{
    // Slots stay empty until first used; the subclass fills the slot in onInitColumn. The index is
    // not range-checked here.
    if (!m_columns[static_cast<size_t>(index)])
        onInitColumn(index);
    return *m_columns[static_cast<size_t>(index)];
}

int Recordset::colIdx(const std::string& name)
{
    // Searching from the last column back gives the last of equal names: for columns "id" and
    // "ID", "Id" finds index 1.
    for (int i = colCount() - 1; i >= 0; --i)
        if (equalFolded(column(i).name, name))
            return i;
    return -1;
}

const std::string& Recordset::colName(int index)
{
    return column(index).name;
}

int Recordset::colType(int index)
{
    return column(index).type;
}

// Turns colIdx's -1 into a DbException naming the field, so getters by name never pass -1 on to
// the subclass.
int Recordset::requireIndex(const std::string& name)
{
    int index = colIdx(name);
    if (index < 0)
        throw DbException(Vorn::format("Recordset: Unknown field \"%s\"", name.c_str()), 0);
    return index;
}

void Recordset::getValue(int index, Variant& value)
{
    onGetFieldValue(index, value);
}

void Recordset::getValue(const std::string& name, Variant& value)
{
    onGetFieldValue(requireIndex(name), value);
}

void Recordset::getValue(const std::string& name, std::string& value)
{
    const Variant v = fieldAt(*this, requireIndex(name));
    // A number or a text as the Variant writes it; a date, a binary or a collection gives nothing.
    value = v.isNull() || v.isString() || isNumber(v) ? static_cast<std::string>(v) : std::string();
}

void Recordset::getValue(int index, int& value, int def)
{
    // Int64 3000000000 is past INT_MAX (2147483647) and is refused; the text "12.34" is number
    // text but no integer, so it is refused too.
    value = valueOr(fieldAt(*this, index), def, [](const Variant& v) {
        // Refused rather than cut to its low 32 bits, as the Variant's own conversion would.
        if (v.type() == Variant::Type::Int64 &&
            (static_cast<int64_t>(v) < INT_MIN || static_cast<int64_t>(v) > INT_MAX))
            throwNarrowing(v);
        // A number's text that is no integer (a wide NUMERIC, 12.34) would be cut at its point.
        if (v.isString() && !detail::integerOfText(v.string()) && detail::isNumberText(v.string()))
            throwNarrowing(v);
        // Anything else, text that is no number included, goes through the Variant's own int
        // conversion.
        return static_cast<int>(v);
    });
}

void Recordset::getValue(const std::string& name, int& value, int def)
{
    getValue(requireIndex(name), value, def);
}

void Recordset::getValue(int index, int64_t& value, int64_t def)
{
    // No range check is needed, since every integer the Variant holds fits 64 bits.
    value = valueOr(fieldAt(*this, index), def, [](const Variant& v) { return static_cast<int64_t>(v); });
}

void Recordset::getValue(const std::string& name, int64_t& value, int64_t def)
{
    getValue(requireIndex(name), value, def);
}

void Recordset::getValue(const std::string& name, float& value, float def)
{
    // No exactness check: a double is narrowed to float as the Variant's conversion does it.
    value = valueOr(fieldAt(*this, requireIndex(name)), def, [](const Variant& v) { return static_cast<float>(v); });
}

void Recordset::getValue(const std::string& name, double& value, double def)
{
    // Int64 is tested before isNumber, which also accepts it and would convert it with rounding.
    const Variant v = fieldAt(*this, requireIndex(name));
    // Only a null gets def. For text, "0.1" is taken, "9007199254740993" is refused because the
    // double would round it, and "abc" leaves value as the caller had it.
    if (v.isNull()) {
        value = def;
    } else if (v.type() == Variant::Type::Int64) {
        // A 64-bit integer the double would round (a wide NUMERIC, 2^53 + 1) is refused.
        const int64_t integer = static_cast<int64_t>(v);
        // 2^53 + 1 = 9007199254740993 becomes 9007199254740992 as a double and does not convert
        // back equal, so it is refused; 2^53 passes.
        if (!detail::doubleHolds(integer))
            throwNarrowing(v);
        value = static_cast<double>(integer);
    } else if (isNumber(v)) {
        value = static_cast<double>(v);
    } else if (v.isString()) {
        // A number's text (a NUMERIC wider than a double is read as its text) is read where the
        // double holds it and refused where it would be rounded; any other text leaves the output.
        if (const std::optional<double> real = detail::exactDoubleOfText(v.string()))
            value = *real;
        else if (detail::isNumberText(v.string()))
            throwNarrowing(v);
    }
    // anything else leaves the value as it was
}

void Recordset::getValue(const std::string& name, bool& value, bool def)
{
    Variant v;
    onGetFieldValue(requireIndex(name), v);
    // Any non-null value goes through the Variant's bool conversion with no further check.
    value = v.isNull() ? def : static_cast<bool>(v);
}

void Recordset::getValue(const std::string& name, Date& value)
{
    Variant v;
    onGetFieldValue(requireIndex(name), v);
    // A Timestamp is refused rather than losing its time of day; any other type, null included,
    // gives a default Date.
    if (v.type() == Variant::Type::Date)
        value = v.date();
    else if (v.type() == Variant::Type::Timestamp)
        throwNarrowing(v);
    else
        value = Date();
}

void Recordset::getValue(const std::string& name, Time& value)
{
    Variant v;
    onGetFieldValue(requireIndex(name), v);
    // A Timestamp is refused rather than losing its date; other types give a default Time.
    if (v.type() == Variant::Type::Time)
        value = v.time();
    else if (v.type() == Variant::Type::Timestamp)
        throwNarrowing(v);
    else
        value = Time();
}

void Recordset::getValue(int index, DateTime& value)
{
    Variant v;
    onGetFieldValue(index, v);
    // Only a Timestamp is taken: a plain Date gives a default DateTime.
    value = v.type() == Variant::Type::Timestamp ? v.dateTime() : DateTime();
}

void Recordset::getValue(const std::string& name, DateTime& value)
{
    getValue(requireIndex(name), value);
}

void Recordset::getValue(const std::string& name, LongBinary& value)
{
    Variant v;
    onGetFieldValue(requireIndex(name), v);
    // Freeing first means a null or any value that is no binary leaves the output empty.
    value.free();
    if (v.type() == Variant::Type::Binary) {
        LongBinary& source = v.binary();
        // The size is read from source before detach() hands its buffer on to value.
        int size = source.size();
        value.attach(source.detach(), size);
    }
}

int Recordset::getInt(const std::string& name)
{
    // With default 0, a null reads as 0, while a value out of int range still throws.
    int value = 0;
    getValue(name, value, 0);
    return value;
}

int Recordset::getInt(int index)
{
    int value = 0;
    getValue(index, value, 0);
    return value;
}

int64_t Recordset::getInt64(const std::string& name)
{
    int64_t value = 0;
    getValue(name, value, int64_t(0));
    return value;
}

int64_t Recordset::getInt64(int index)
{
    int64_t value = 0;
    getValue(index, value, int64_t(0));
    return value;
}

double Recordset::getDouble(const std::string& name)
{
    double value = 0.0;
    // Because a value of another type leaves the output unchanged, a date or a non-number text
    // also returns 0.0.
    getValue(name, value, 0.0);
    return value;
}

std::string Recordset::getString(const std::string& name)
{
    // A date, a binary or a collection gives an empty string, as the string getter writes nothing
    // for them.
    std::string value;
    getValue(name, value);
    return value;
}

Date Recordset::getDate(const std::string& name)
{
    Date value;
    getValue(name, value);
    return value;
}

Time Recordset::getTime(const std::string& name)
{
    Time value;
    getValue(name, value);
    return value;
}

DateTime Recordset::getDateTime(const std::string& name)
{
    DateTime value;
    getValue(name, value);
    return value;
}

std::vector<std::vector<Variant>> Recordset::variantTable()
{
    // Collects from the current row on; rows already passed by next() are not included, and none
    // at all when eof is already set.
    std::vector<std::vector<Variant>> rows;
    while (!m_eof) {
        std::vector<Variant> row(static_cast<size_t>(colCount()));
        // Within a row the columns are read from last to first.
        for (int i = colCount() - 1; i >= 0; --i)
            onGetFieldValue(i, row[static_cast<size_t>(i)]);
        rows.push_back(std::move(row));
        next();
    }
    return rows;
}

} // namespace Vorn::Db
