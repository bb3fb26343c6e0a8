/*
 * Turns the first ODBC diagnostic record of a handle into one of three exception types.
 * createAndThrow reads the record's SQLSTATE and message as UTF-16 and narrows them to UTF-8. It
 * then hands them to throwFor, which picks ConnectionLostException, RecoverableException or plain
 * DriverException from the state text and the native code. parseSqlState gives the numeric state
 * that every one of them carries.
 */
#include <Vorn/Db/Odbc/DriverException.h>
#include <Vorn/Format.h>
#include <Vorn/TextEncoding.h>
#include <Vorn/Utf8.h>

#include <sql.h>
#include <sqlext.h>

namespace Vorn::Db::Odbc {

DriverException::~DriverException() = default;
ConnectionLostException::~ConnectionLostException() = default;
RecoverableException::~RecoverableException() = default;

int32_t DriverException::parseSqlState(const std::string& sqlState)
{
    int32_t value = 0;
    for (char c : sqlState) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else
            break;
        // Each hex digit shifts the value by four bits. "42000" gives 0x42000, "08S01" stops at S
        // with 8, and an empty state gives 0.
        value = value * 16 + digit;
    }
    return value;
}

void DriverException::throwFor(const std::string& sqlState, int32_t nativeCode, const std::string& message)
{
    // Parsed before the checks so that each of the three exceptions carries the same numeric
    // state.
    const int32_t state = parseSqlState(sqlState);
    // 57P01 and 57P02: the server ended the session (administrator or crash shutdown), as
    // PostgreSQL reports a terminated backend before the link itself fails.
    if (sqlState == "08S01" || sqlState == "08001" || sqlState == "08004" || sqlState == "57P01" || sqlState == "57P02")
        throw ConnectionLostException(nativeCode, state, message);
    // Firebird's lock conflict and deadlock codes, and the standard serialisation-failure and
    // deadlock states that other servers report.
    if (nativeCode == -901 || nativeCode == -913 || sqlState == "40001" || sqlState == "40P01")
        throw RecoverableException(nativeCode, state, message);
    throw DriverException(nativeCode, state, message);
}

void DriverException::createAndThrow(void* handle, int handleType, const std::string& text)
{
    // Five SQLSTATE characters plus the terminating NUL.
    SQLWCHAR state[6] = {};
    SQLINTEGER native = 0;
    SQLWCHAR message[1024] = {};
    SQLSMALLINT length = 0;
    SQLRETURN rc = SQLGetDiagRecW(static_cast<SQLSMALLINT>(handleType), handle, 1, state, &native, message,
                                  static_cast<SQLSMALLINT>(std::size(message)), &length);
    const std::string context = ensureUtf8(text, 0);
    // With no diagnostic record the empty state and zero native code match no special case, so a
    // plain DriverException with state 0 is thrown.
    if (rc == SQL_NO_DATA)
        throwFor({}, 0, Vorn::format("SQL_NO_DATA -> no error description available\n\n%s", context.c_str()));
    if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO)
        throwFor({}, 0,
                 Vorn::format("The driver gave no error description | result=%d\n\n%s", static_cast<int>(rc),
                              context.c_str()));
    // Counts up to the first NUL but never past the buffer, so a message that fills all 1024 units
    // without a terminator stays in bounds.
    size_t messageLength = 0;
    while (messageLength < std::size(message) && message[messageLength] != 0)
        ++messageLength;
    size_t stateLength = 0;
    while (stateLength < 5 && state[stateLength] != 0)
        ++stateLength;
    const std::string stateText = narrow(reinterpret_cast<const char16_t*>(state), stateLength);
    const std::string driverText = narrow(reinterpret_cast<const char16_t*>(message), messageLength);
    throwFor(stateText, native,
             Vorn::format("%s\nNative Error Code: %d, SQL State: %s\n\n%s", driverText.c_str(),
                          static_cast<int>(native), stateText.c_str(), context.c_str()));
}

} // namespace Vorn::Db::Odbc
