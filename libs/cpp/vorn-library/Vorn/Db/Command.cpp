/*
 * Collects a statement's values as Param entries in call order and builds INSERT and UPDATE text
 * from them. Each add method turns its input into a Variant, a null one for an empty or sentinel
 * input where asked. append stores each entry on the heap, so the address of a Param and of its
 * lengthIndicator stays fixed while the vector grows. The builders read only named entries,
 * writing ? for bound ones and the raw text for expressions; formatDebugSql later pastes the
 * entries' values into the ? markers in entry order.
 */
#include <Vorn/Date.h>
#include <Vorn/DateTime.h>
#include <Vorn/Db/Command.h>
#include <Vorn/Db/Escape.h>
#include <Vorn/Format.h>
#include <Vorn/Time.h>

namespace Vorn::Db {

namespace {

// A null Date becomes a default Variant, the same value addCol(name) stores for a null column.
Variant dateValue(const Date& value)
{
    return value.isNull() ? Variant() : Variant(value);
}

Variant dateTimeValue(const DateTime& value)
{
    return value.isNull() ? Variant() : Variant(value);
}

} // namespace

Command::Command() = default;
Command::~Command() = default;

// Returns the stored Param by reference; it stays at the same address for as long as the command
// holds it.
Command::Param& Command::append(const std::string& name, Variant&& value, bool bound)
{
    auto param = std::make_unique<Param>();
    param->name = name;
    param->value = std::move(value);
    param->bound = bound;
    m_entries.push_back(std::move(param));
    return *m_entries.back();
}

// Positional: the empty name keeps it out of both builders' column lists, but it still counts in
// paramCount and is bound in its place in the order.
void Command::addParam(int value)
{
    append({}, Variant(value), true);
}
void Command::addParam(int64_t value)
{
    append({}, Variant(value), true);
}
void Command::addParam(double value)
{
    append({}, Variant(value), true);
}
void Command::addParam(const std::string& value)
{
    append({}, Variant(value), true);
}
void Command::addParam(const Date& value)
{
    append({}, dateValue(value), true);
}
void Command::addParam(const DateTime& value)
{
    append({}, dateTimeValue(value), true);
}
void Command::addParam(const Variant& value)
{
    append({}, Variant(value), true);
}

void Command::addCol(const std::string& name)
{
    append(name, Variant(), true);
}

void Command::addCol(const std::string& name, const std::string& text, bool nullIfEmpty)
{
    // Example: addCol("note", "", true) stores a null, while addCol("note", "", false) stores an
    // empty string.
    append(name, nullIfEmpty && text.empty() ? Variant() : Variant(text), true);
}

void Command::addCol(const std::string& name, int value, bool useNull, int nullValue)
{
    // Example: addCol("qty", -1, true, -1) stores a null, and addCol("qty", -1, false, -1) stores
    // the number -1.
    append(name, useNull && value == nullValue ? Variant() : Variant(value), true);
}

void Command::addCol(const std::string& name, int64_t value, bool useNull, int64_t nullValue)
{
    append(name, useNull && value == nullValue ? Variant() : Variant(value), true);
}

void Command::addCol(const std::string& name, bool value)
{
    append(name, Variant(value), true);
}
void Command::addCol(const std::string& name, float value)
{
    append(name, Variant(value), true);
}
void Command::addCol(const std::string& name, double value)
{
    append(name, Variant(value), true);
}
void Command::addCol(const std::string& name, const Date& value, bool)
{
    append(name, dateValue(value), true);
}

void Command::addCol(const std::string& name, const Time& value, bool)
{
    append(name, value.isNull() ? Variant() : Variant(value), true);
}

void Command::addCol(const std::string& name, const DateTime& value)
{
    append(name, dateTimeValue(value), true);
}
void Command::addCol(const std::string& name, const Variant& value)
{
    append(name, Variant(value), true);
}

void Command::addCol(const std::string& name, unsigned char* data, int size)
{
    Variant value(Variant::Type::Binary);
    value.binary().attach(data, size);
    append(name, std::move(value), true);
}

void Command::addColExpression(const std::string& name, const std::string& expression)
{
    // The expression is kept as a string Variant marked unbound, so the builders copy its text
    // into the SQL and write no ? for it.
    append(name, Variant(expression), false);
}

void Command::buildInsert(const std::string& table, const char* returning)
{
    std::string names;
    std::string values;
    // Only named entries count; the separator is added to both lists together, so names and values
    // stay aligned.
    for (const auto& entry : m_entries) {
        if (entry->name.empty())
            continue;
        if (!names.empty()) {
            names += ',';
            values += ',';
        }
        names += entry->name;
        values += entry->bound ? std::string("?") : static_cast<std::string>(entry->value);
    }
    // Example: entry a (bound) and expression b = now() with returning "id" give INSERT INTO t
    // (a,b) VALUES (?,now()) RETURNING id.
    std::string sql = "INSERT INTO " + table + " (" + names + ") VALUES (" + values;
    if (returning != nullptr)
        sql += std::string(") RETURNING ") + returning;
    else
        sql += ")";
    // Replaces any earlier SQL text; the entries stay for binding.
    m_sql = std::move(sql);
}

void Command::buildUpdate(const std::string& table, const std::string& where)
{
    if (m_entries.empty())
        return;
    std::string sql = "UPDATE " + table + " SET ";
    // A flag rather than a check on sql, which already holds the "UPDATE ... SET " prefix.
    bool first = true;
    for (const auto& entry : m_entries) {
        if (entry->name.empty())
            continue;
        if (!first)
            sql += ',';
        first = false;
        sql += entry->name;
        sql += '=';
        sql += entry->bound ? std::string("?") : static_cast<std::string>(entry->value);
    }
    sql += " WHERE ";
    sql += where;
    m_sql = std::move(sql);
}

void Command::buildUpdate(const std::string& table, const char* idColumn, int id)
{
    // Example: ("id", 7) gives the condition id=7.
    buildUpdate(table, Vorn::format("%s=%d", idColumn, id));
}

std::string Command::formatDebugSql() const
{
    // Split at "?" into at most entries + 1 pieces; surplus markers stay in the last piece.
    std::vector<std::string_view> pieces;
    std::string_view rest = m_sql;
    while (pieces.size() < m_entries.size()) {
        size_t mark = rest.find('?');
        if (mark == std::string_view::npos)
            break;
        pieces.push_back(rest.substr(0, mark));
        rest.remove_prefix(mark + 1);
    }
    pieces.push_back(rest);

    std::string out;
    // Each piece but the last is followed by the value of the entry with the same index. Example:
    // "a=? AND b=?" with entries 1 and "x" gives a=1 AND b='x'.
    for (size_t i = 0; i + 1 < pieces.size(); ++i) {
        out += pieces[i];
        const Variant& value = m_entries[i]->value;
        switch (value.type()) {
        case Variant::Type::Time:
        case Variant::Type::Date:
        case Variant::Type::String:
        case Variant::Type::Timestamp:
            out += '\'';
            // Text-like values are quoted with their single quotes doubled, so O'Brien shows as
            // 'O''Brien'.
            out += escape(static_cast<std::string>(value));
            out += '\'';
            break;
        case Variant::Type::Binary:
            out += "[binary data]";
            break;
        case Variant::Type::Map:
        case Variant::Type::Vector:
            out += value.toJson();
            break;
        default:
            out += static_cast<std::string>(value);
            break;
        }
    }
    out += pieces.back();
    return out;
}

} // namespace Vorn::Db
