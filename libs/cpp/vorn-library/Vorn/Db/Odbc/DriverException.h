#pragma once

#include <Vorn/Db/DbException.h>
#include <Vorn/Export.h>

#include <string>

namespace Vorn::Db::Odbc {

/// An ODBC call failed: the code is the driver's native error code; the SQLSTATE is kept read as
/// a hexadecimal number up to its first non-hex character (42000 -> 0x42000, 08S01 -> 8).
class VORN_API DriverException : public DbException {
public:
    DriverException(int32_t nativeCode, int32_t sqlState, const std::string& message)
        : DbException(message, nativeCode), m_sqlState(sqlState)
    {
    }
    ~DriverException() override;

    int32_t sqlState() const { return m_sqlState; }

    /// Reads the first diagnostic record of the handle (ODBC handle type 1, 2 or 3) and throws
    /// the matching exception; `text` (the statement, for example) is appended to the message.
    [[noreturn]] static void createAndThrow(void* handle, int handleType, const std::string& text);
    /// The exception for one diagnostic record, thrown.
    [[noreturn]] static void throwFor(const std::string& sqlState, int32_t nativeCode, const std::string& message);
    /// The SQLSTATE text as the number kept in sqlState().
    static int32_t parseSqlState(const std::string& sqlState);

private:
    int32_t m_sqlState;
};

/// The connection is gone; the connection reconnects at its next operation.
class VORN_API ConnectionLostException : public DriverException {
public:
    using DriverException::DriverException;
    ~ConnectionLostException() override;
};

/// A lock conflict, deadlock or serialisation failure: repeating the transaction may succeed.
class VORN_API RecoverableException : public DriverException {
public:
    using DriverException::DriverException;
    ~RecoverableException() override;
};

} // namespace Vorn::Db::Odbc
