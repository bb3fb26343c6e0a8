#pragma once

#include <Vorn/Export.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Vorn {
class Variant;
class Date;
class Time;
class DateTime;
class LongBinary;
} // namespace Vorn

namespace Vorn::Db {

class Command;
class Connection;

/// A forward-only result: the first row is current after open; columns are described lazily.
/// Typed getters never give a silently wrong value: a conversion that cannot be made exactly
/// either throws VariantInvalidOperationException or, where documented, leaves a neutral value.
class VORN_API Recordset {
public:
    struct Column {
        int32_t type = 0;
        std::string name;
    };

    Recordset();
    explicit Recordset(Connection* connection);
    explicit Recordset(Connection& connection);
    Recordset(const Recordset&) = default;
    Recordset& operator=(const Recordset&) = default;
    virtual ~Recordset();

    virtual void next() = 0;

    void setDb(Connection* connection);
    void setDb(Connection& connection) { setDb(&connection); }
    Connection* db() const { return m_db; }

    void open(Command& command);
    void open(const std::string& sql);
    void close();

    bool eof() const { return m_eof; }
    int colCount() const { return static_cast<int>(m_columns.size()); }
    /// The index of the column of that name (ASCII case folded; the last of equal names), or -1.
    int colIdx(const std::string& name);
    const std::string& colName(int index);
    int colType(int index);

    void getValue(int index, Variant& value);
    void getValue(const std::string& name, Variant& value);
    void getValue(const std::string& name, std::string& value);
    void getValue(const std::string& name, int& value, int def);
    void getValue(int index, int& value, int def);
    void getValue(const std::string& name, int64_t& value, int64_t def);
    void getValue(int index, int64_t& value, int64_t def);
    void getValue(const std::string& name, float& value, float def);
    /// Floats and doubles as they are, integers and a number's text where the double holds them
    /// exactly; an integer or a number's text the double would round (2^53 + 1, a wide NUMERIC
    /// read as text) throws VariantInvalidOperationException; any other value leaves the output.
    void getValue(const std::string& name, double& value, double def);
    void getValue(const std::string& name, bool& value, bool def);
    void getValue(const std::string& name, Date& value);
    void getValue(const std::string& name, Time& value);
    void getValue(const std::string& name, DateTime& value);
    void getValue(int index, DateTime& value);
    void getValue(const std::string& name, LongBinary& value);

    int getInt(const std::string& name);
    int getInt(int index);
    int64_t getInt64(const std::string& name);
    int64_t getInt64(int index);
    double getDouble(const std::string& name);
    std::string getString(const std::string& name);
    Date getDate(const std::string& name);
    Time getTime(const std::string& name);
    DateTime getDateTime(const std::string& name);

    /// Every remaining row; the recordset stays open.
    std::vector<std::vector<Variant>> variantTable();

protected:
    /// Called after the statement ran: sizes the column slots.
    virtual void onOpen() = 0;
    virtual void onInitColumn(int index) = 0;
    virtual void onGetFieldValue(int index, Variant& value) = 0;
    /// Releases the driver's statement.
    virtual void onClose() = 0;

    void clearColumns() { m_columns.clear(); }
    int requireIndex(const std::string& name);
    const Column& column(int index);

    Connection* m_db = nullptr;
    bool m_eof = true;
    std::vector<std::shared_ptr<Column>> m_columns;
};

} // namespace Vorn::Db
