#pragma once

#include <Vorn/Export.h>
#include <Vorn/Variant.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Vorn {
class Date;
class Time;
class DateTime;
} // namespace Vorn

namespace Vorn::Db {

/// An SQL text with its parameters, in the order a driver binds them to the "?" markers.
/// Named entries are columns for the INSERT and UPDATE builders; positional ones (addParam) are
/// skipped by the builders but bound all the same. Table names, column names, expressions and
/// WHERE texts are pasted into the SQL as they are: they must never carry outside input.
class VORN_API Command {
public:
    struct Param {
        std::string name;
        Variant value;
        /// Where a driver writes the byte length or the null indicator while binding the value.
        int64_t lengthIndicator = 0;
        /// False for an expression: its text is written into the SQL and nothing is bound.
        bool bound = true;
    };
    using Params = std::vector<std::unique_ptr<Param>>;

    Command();
    ~Command();
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;

    void setSql(const std::string& sql) { m_sql = sql; }
    const std::string& sql() const { return m_sql; }
    bool empty() const { return m_sql.empty() && m_entries.empty(); }
    int paramCount() const { return static_cast<int>(m_entries.size()); }
    int colCount() const { return static_cast<int>(m_entries.size()); }
    const Params& params() const { return m_entries; }
    Params& params() { return m_entries; }
    /// Removes the entries; the SQL text stays.
    void clear() { m_entries.clear(); }

    void addParam(int value);
    void addParam(int64_t value);
    void addParam(double value);
    void addParam(const std::string& value);
    void addParam(const char* value) { addParam(std::string(value)); }
    void addParam(const Date& value);
    void addParam(const DateTime& value);
    void addParam(const Variant& value);

    /// A null column.
    void addCol(const std::string& name);
    void addCol(const std::string& name, const std::string& text, bool nullIfEmpty);
    void addCol(const std::string& name, const char* text, bool nullIfEmpty)
    {
        addCol(name, std::string(text), nullIfEmpty);
    }
    void addCol(const std::string& name, int value, bool useNull, int nullValue);
    void addCol(const std::string& name, int64_t value, bool useNull, int64_t nullValue);
    void addCol(const std::string& name, bool value);
    void addCol(const std::string& name, float value);
    void addCol(const std::string& name, double value);
    /// Null for the null date; the flag has no effect.
    void addCol(const std::string& name, const Date& value, bool unused);
    /// Null for the null time; the flag has no effect.
    void addCol(const std::string& name, const Time& value, bool unused);
    void addCol(const std::string& name, const DateTime& value);
    void addCol(const std::string& name, const Variant& value);
    /// Takes ownership of `data`, which must come from new unsigned char[size].
    void addCol(const std::string& name, unsigned char* data, int size);
    /// An unbound column whose text is written into the SQL as it is.
    void addColExpression(const std::string& name, const std::string& expression);

    /// INSERT INTO table (names) VALUES (?,expr...) [RETURNING returning]
    void buildInsert(const std::string& table, const char* returning);
    /// UPDATE table SET a=?,b=expr WHERE where; nothing changes when there are no entries.
    void buildUpdate(const std::string& table, const std::string& where);
    void buildUpdate(const std::string& table, const char* idColumn, int id);

    /// The SQL with every "?" replaced by its entry's value, for error messages. It prints
    /// bound values, secrets included: use formatMaskedSql for anything logged above Trace.
    std::string formatDebugSql() const;
    /// The SQL with its "?" markers left in place: no bound value is shown.
    std::string formatMaskedSql() const { return m_sql; }

private:
    Param& append(const std::string& name, Variant&& value, bool bound);

    Params m_entries;
    std::string m_sql;
};

} // namespace Vorn::Db
