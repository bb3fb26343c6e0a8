#pragma once

#include <Vorn/Db/Recordset.h>
#include <Vorn/Export.h>
#include <Vorn/Variant.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Vorn {
class LongBinary;
}

namespace Vorn::Db::Odbc {

class Connection;

/// A result read over one ODBC statement. Long texts and binaries are read in pieces: the
/// first piece, then the rest in one more read when the driver tells the total length, or in
/// chunks when it does not (SQL_NO_TOTAL). Numbers and dates are read through the driver's text,
/// which a driver hands over once a row: the value read is kept until the next row, so a column
/// can be read again.
class VORN_API Recordset : public Db::Recordset {
public:
    Recordset();
    explicit Recordset(Db::Connection* connection);
    explicit Recordset(Db::Connection& connection);
    /// Keeps only the plain pointer: the recordset does not keep the connection alive.
    explicit Recordset(const std::shared_ptr<Db::Connection>& connection);
    ~Recordset() override;
    Recordset(const Recordset&) = delete;
    Recordset& operator=(const Recordset&) = delete;

    void next() override;

    /// The first piece of a text read into a buffer of this many bytes (500 characters and the terminator).
    static constexpr int TextPiece = 501;

private:
    friend class Connection;

    void onOpen() override;
    void onInitColumn(int index) override;
    void onGetFieldValue(int index, Variant& value) override;
    void onClose() override;

    void readFieldValue(int index, const Column& described, Variant::Type type, Variant& value);
    [[noreturn]] void throwStatementError();
    Connection& odbc();
    void getLongCharData(short column, int64_t totalLength, int64_t bufferLength, std::string& text);
    void getLongBinaryData(short column, int64_t totalLength, int64_t bufferLength, Vorn::LongBinary& data);

    void* m_statement = nullptr;
    /// Values of the current row read through the driver's text, by column.
    std::vector<std::optional<Variant>> m_readAsText;
};

} // namespace Vorn::Db::Odbc
