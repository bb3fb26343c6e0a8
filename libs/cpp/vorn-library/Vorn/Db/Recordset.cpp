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

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>

namespace Vorn::Db {

namespace {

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

[[noreturn]] void throwNarrowing(const Variant& value)
{
    throw VariantInvalidOperationException("Vorn::Db::Recordset::getValue", value);
}

} // namespace

Recordset::Recordset() = default;
Recordset::Recordset(Connection* connection) : m_db(connection) {}
Recordset::Recordset(Connection& connection) : m_db(&connection) {}
Recordset::~Recordset() = default;

void Recordset::setDb(Connection* connection)
{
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
    if (!m_columns[static_cast<size_t>(index)])
        onInitColumn(index);
    return *m_columns[static_cast<size_t>(index)];
}

int Recordset::colIdx(const std::string& name)
{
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
    int index = requireIndex(name);
    Variant v;
    onGetFieldValue(index, v);
    switch (v.type()) {
    case Variant::Type::String:
    case Variant::Type::Null:
    case Variant::Type::Bool:
    case Variant::Type::Byte:
    case Variant::Type::Short:
    case Variant::Type::Int32:
    case Variant::Type::Int64:
    case Variant::Type::Float:
    case Variant::Type::Double:
        value = static_cast<std::string>(v);
        break;
    default:
        value.clear();
        break;
    }
}

void Recordset::getValue(int index, int& value, int def)
{
    Variant v;
    onGetFieldValue(index, v);
    switch (v.type()) {
    case Variant::Type::Null:
        value = def;
        break;
    case Variant::Type::Bool:
    case Variant::Type::Byte:
    case Variant::Type::Short:
    case Variant::Type::Int32:
        value = static_cast<int>(v);
        break;
    case Variant::Type::Int64: {
        int64_t wide = static_cast<int64_t>(v);
        if (wide < INT_MIN || wide > INT_MAX)
            throwNarrowing(v);
        value = static_cast<int>(wide);
        break;
    }
    case Variant::Type::String: {
        // atoi's leniency (leading blanks, trailing text, 0 for no number), without its overflow.
        errno = 0;
        long long wide = std::strtoll(v.string().data(), nullptr, 10);
        if (errno == ERANGE || wide < INT_MIN || wide > INT_MAX)
            throwNarrowing(v);
        value = static_cast<int>(wide);
        break;
    }
    default:
        throwNarrowing(v);
    }
}

void Recordset::getValue(const std::string& name, int& value, int def)
{
    getValue(requireIndex(name), value, def);
}

void Recordset::getValue(int index, int64_t& value, int64_t def)
{
    Variant v;
    onGetFieldValue(index, v);
    switch (v.type()) {
    case Variant::Type::Null:
        value = def;
        break;
    case Variant::Type::Bool:
    case Variant::Type::Byte:
    case Variant::Type::Short:
    case Variant::Type::Int32:
    case Variant::Type::Int64:
        value = static_cast<int64_t>(v);
        break;
    default:
        throwNarrowing(v);
    }
}

void Recordset::getValue(const std::string& name, int64_t& value, int64_t def)
{
    getValue(requireIndex(name), value, def);
}

void Recordset::getValue(const std::string& name, float& value, float def)
{
    Variant v;
    onGetFieldValue(requireIndex(name), v);
    switch (v.type()) {
    case Variant::Type::Null:
        value = def;
        break;
    case Variant::Type::Bool:
    case Variant::Type::Byte:
    case Variant::Type::Short:
    case Variant::Type::Float:
        value = static_cast<float>(v);
        break;
    default:
        throwNarrowing(v);
    }
}

void Recordset::getValue(const std::string& name, double& value, double def)
{
    Variant v;
    onGetFieldValue(requireIndex(name), v);
    switch (v.type()) {
    case Variant::Type::Null:
        value = def;
        break;
    case Variant::Type::Bool:
    case Variant::Type::Byte:
    case Variant::Type::Short:
    case Variant::Type::Int32:
    case Variant::Type::Float:
    case Variant::Type::Double:
        value = static_cast<double>(v);
        break;
    case Variant::Type::Int64: {
        // A 64-bit integer the double would round (a wide NUMERIC, 2^53 + 1) is refused.
        const int64_t integer = static_cast<int64_t>(v);
        if (!detail::doubleHolds(integer))
            throwNarrowing(v);
        value = static_cast<double>(integer);
        break;
    }
    case Variant::Type::String:
        // A number's text (a NUMERIC wider than a double is read as its text) is read where the
        // double holds it and refused where it would be rounded; any other text leaves the output.
        if (const std::optional<double> real = detail::exactDoubleOfText(v.string()))
            value = *real;
        else if (detail::isNumberText(v.string()))
            throwNarrowing(v);
        break;
    default:
        break;
    }
}

void Recordset::getValue(const std::string& name, bool& value, bool def)
{
    Variant v;
    onGetFieldValue(requireIndex(name), v);
    value = v.isNull() ? def : static_cast<bool>(v);
}

void Recordset::getValue(const std::string& name, Date& value)
{
    Variant v;
    onGetFieldValue(requireIndex(name), v);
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
    value.free();
    if (v.type() == Variant::Type::Binary) {
        LongBinary& source = v.binary();
        int size = source.size();
        value.attach(source.detach(), size);
    }
}

int Recordset::getInt(const std::string& name)
{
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
    getValue(name, value, 0.0);
    return value;
}

std::string Recordset::getString(const std::string& name)
{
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
    std::vector<std::vector<Variant>> rows;
    while (!m_eof) {
        std::vector<Variant> row(static_cast<size_t>(colCount()));
        for (int i = colCount() - 1; i >= 0; --i)
            onGetFieldValue(i, row[static_cast<size_t>(i)]);
        rows.push_back(std::move(row));
        next();
    }
    return rows;
}

} // namespace Vorn::Db
