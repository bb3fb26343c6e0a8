/*
 * Runs SQL over ODBC. connect allocates the environment and connection handles with autocommit
 * off, and each execute path runs ensureOpened, allocates a statement, binds any values and calls
 * SQLExecDirectW. finishExecute then either hands the statement to a recordset or frees it after
 * reading the row count. Failures set shared flags: m_statementFailed after a failing statement or
 * commit, and m_reconnect with m_transactionLost after a lost connection. commit refuses while
 * either failure flag is set, rollback clears them, and the next ensureOpened reconnects with the
 * saved connection string while keeping m_transactionLost.
 */
#include <Vorn/Date.h>
#include <Vorn/DateTime.h>
#include <Vorn/Db/Command.h>
#include <Vorn/Db/DbException.h>
#include <Vorn/Db/Odbc/Connection.h>
#include <Vorn/Db/Odbc/detail/Succeeded.h>
#include <Vorn/Db/Odbc/DriverException.h>
#include <Vorn/Db/Odbc/Recordset.h>
#include <Vorn/Format.h>
#include <Vorn/Log/ILog.h>
#include <Vorn/Strings.h>
#include <Vorn/Time.h>
#include <Vorn/TimeSource.h>
#include <Vorn/Utf8.h>

#include <sql.h>
#include <sqlext.h>

#include <cinttypes>
#include <cstdint>

namespace Vorn::Db::Odbc {

// executeCommand hands &Param::lengthIndicator to the driver as an SQLLEN*, so the two must have
// the same size.
static_assert(sizeof(SQLLEN) == sizeof(int64_t), "the length indicator slot of a command entry is an SQLLEN");

namespace {

/// The value in ODBC connection-string braces: "}" doubled, so the value cannot end early.
std::string braced(std::string_view value)
{
    std::string out = "{";
    // Example: a}b becomes {a}}b}.
    for (char c : value) {
        out += c;
        if (c == '}')
            out += '}';
    }
    out += '}';
    return out;
}

// Case-insensitive check for a leading "driver=" with no spaces before it: "DRIVER={x}" matches
// and " driver=" does not. It chooses SQLDriverConnectW over a data-source connect.
bool startsWithDriver(const std::string& text)
{
    static constexpr std::string_view key = "driver=";
    if (text.size() < key.size())
        return false;
    for (size_t i = 0; i < key.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != key[i])
            return false;
    }
    return true;
}

// Views the UTF-16 string as driver wide characters; the string must stay alive for the call that
// receives the pointer.
SQLWCHAR* wide(std::u16string& text)
{
    return reinterpret_cast<SQLWCHAR*>(text.data());
}

// Per-entry storage for the date, time or timestamp struct a parameter is bound to; only the
// member matching the entry's type is written.
union DateBuffer {
    SQL_DATE_STRUCT date;
    SQL_TIME_STRUCT time;
    SQL_TIMESTAMP_STRUCT timestamp;
};

} // namespace

// A null time source falls back to TimeSource::real().
Connection::Connection(std::shared_ptr<Vorn::Log::ILog> log, std::shared_ptr<Vorn::TimeSource> time)
    : Db::Connection(std::move(log)), m_time(time ? std::move(time) : Vorn::TimeSource::real())
{
}

Connection::~Connection()
{
    // Disconnects and frees any handles still held.
    onClose();
}

std::string Connection::connectionString(std::string_view driver, std::string_view server, std::string_view user,
                                         std::string_view password, std::string_view database, int port,
                                         std::string_view options)
{
    // Example: server db, port 5432 and database app give dbname={db/5432:app}, and without a
    // database {db/5432}. Options are appended after ";" unbraced.
    std::string dbname = std::string(server) + "/" + std::to_string(port);
    if (!database.empty())
        dbname.append(":").append(database);
    std::string text =
        "driver=" + braced(driver) + ";uid=" + braced(user) + ";pwd=" + braced(password) + ";dbname=" + braced(dbname);
    if (!options.empty())
        text.append(";").append(options);
    return text;
}

void Connection::open(std::string_view driver, std::string_view server, std::string_view user,
                      std::string_view password, std::string_view database, int port, std::string_view options)
{
    open(connectionString(driver, server, user, password, database, port, options));
}

void Connection::open(const std::string& connectionString)
{
    // Any earlier connection is closed first, which also clears the failure flags.
    onClose();
    connect(connectionString);
}

void Connection::releaseHandles()
{
    if (m_dbc != nullptr)
        SQLFreeHandle(SQL_HANDLE_DBC, m_dbc);
    if (m_env != nullptr)
        SQLFreeHandle(SQL_HANDLE_ENV, m_env);
    m_dbc = nullptr;
    m_env = nullptr;
}

void Connection::connect(const std::string& connectionString)
{
    // m_reconnect is cleared only when the whole sequence succeeds, so a failed connect leaves the
    // connection marked for another attempt by ensureOpened.
    m_connectionString = connectionString;
    m_reconnect = true;
    try {
        // Pooling is a process-wide attribute set on the null environment before one exists; its
        // result is not checked.
        SQLSetEnvAttr(SQL_NULL_HENV, SQL_ATTR_CONNECTION_POOLING, reinterpret_cast<SQLPOINTER>(SQL_CP_ONE_PER_DRIVER),
                      SQL_IS_INTEGER);
        SQLHENV env = SQL_NULL_HENV;
        SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
        // Stored before rc is checked, so the catch block frees a half-made environment.
        m_env = env;
        if (!detail::succeeded(rc))
            throwDriverException(m_env, SQL_HANDLE_ENV, "");
        rc = SQLSetEnvAttr(m_env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), SQL_IS_INTEGER);
        if (!detail::succeeded(rc))
            throwDriverException(m_env, SQL_HANDLE_ENV, "");
        rc =
            SQLSetEnvAttr(m_env, SQL_ATTR_CP_MATCH, reinterpret_cast<SQLPOINTER>(SQL_CP_RELAXED_MATCH), SQL_IS_INTEGER);
        if (!detail::succeeded(rc))
            throwDriverException(m_env, SQL_HANDLE_ENV, "");
        SQLHDBC dbc = SQL_NULL_HDBC;
        rc = SQLAllocHandle(SQL_HANDLE_DBC, m_env, &dbc);
        if (!detail::succeeded(rc))
            throwDriverException(m_env, SQL_HANDLE_ENV, "");
        m_dbc = dbc;
        // With autocommit off, statements stay in an open transaction until commit or rollback.
        rc = SQLSetConnectAttrW(m_dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF),
                                SQL_IS_UINTEGER);
        if (!detail::succeeded(rc))
            throwDriverException(m_dbc, SQL_HANDLE_DBC, "");
        std::u16string text = widen(connectionString);
        // Text starting with driver= is a full connection string, and any other text is taken as a
        // data source name. NOPROMPT keeps the driver from asking for input, and the completed
        // string written to out is not used.
        if (startsWithDriver(connectionString)) {
            SQLWCHAR out[1024];
            SQLSMALLINT outLength = 0;
            rc = SQLDriverConnectW(m_dbc, nullptr, wide(text), SQL_NTS, out, static_cast<SQLSMALLINT>(std::size(out)),
                                   &outLength, SQL_DRIVER_NOPROMPT);
        } else {
            rc = SQLConnectW(m_dbc, wide(text), SQL_NTS, nullptr, 0, nullptr, 0);
        }
        if (!detail::succeeded(rc))
            throwDriverException(m_dbc, SQL_HANDLE_DBC, "");
        SQLUINTEGER extensions = 0;
        rc = SQLGetInfoW(m_dbc, SQL_GETDATA_EXTENSIONS, &extensions, sizeof(extensions), nullptr);
        // Only SQL_SUCCESS passes here; SQL_SUCCESS_WITH_INFO is treated as a failure.
        if (rc != SQL_SUCCESS)
            throwDriverException(m_dbc, SQL_HANDLE_DBC, "");
        // The connection is refused unless SQLGetData may fetch columns in any order; close()
        // frees the handles before the throw, so the catch finds none.
        if ((extensions & SQL_GD_ANY_ORDER) == 0) {
            close();
            throw DbException("OdbcDatabase: The ODBC driver doesn't support SQL_GD_ANY_ORDER.", 0);
        }
        // The buffer is zero-filled and offered one character short, so the name always ends in a
        // NUL for the u16string_view.
        SQLWCHAR driver[128] = {};
        m_timestampsAsText = false;
        if (detail::succeeded(
                SQLGetInfoW(m_dbc, SQL_DRIVER_NAME, driver, sizeof(driver) - sizeof(SQLWCHAR), nullptr))) {
            const std::u16string_view name(reinterpret_cast<const char16_t*>(driver));
            // True only for a driver name containing psqlodbc in any case; if the name query fails
            // it stays false.
            m_timestampsAsText = toLower(narrow(name)).find("psqlodbc") != std::string::npos;
        }
    } catch (...) {
        // Frees whatever was allocated, then rethrows the original exception.
        if (m_dbc != nullptr || m_env != nullptr)
            releaseHandles();
        throw;
    }
    m_reconnect = false;
}

void Connection::ensureOpened()
{
    if (!opened())
        throw ConnectionNotOpenException();
    if (!m_reconnect)
        return;
    // onClose clears the connection string and m_transactionLost, so both are saved first. The new
    // session therefore still reports the lost transaction, and commit keeps refusing until a
    // rollback, also when the reconnect fails.
    const bool lost = m_transactionLost;
    const std::string connectionString = m_connectionString;
    try {
        onClose();
        connect(connectionString);
    } catch (...) {
        m_transactionLost = lost;
        throw;
    }
    m_transactionLost = lost;
}

void Connection::throwDriverException(void* handle, int handleType, const std::string& text)
{
    // Only statement handles set m_statementFailed here; commit sets it itself for a failed
    // SQLEndTran.
    if (handleType == SQL_HANDLE_STMT)
        m_statementFailed = true;
    try {
        // A ConnectionLostException from it also marks the connection for reconnect and the
        // transaction as lost; other exceptions pass through unchanged.
        DriverException::createAndThrow(handle, handleType, text);
    } catch (const ConnectionLostException&) {
        m_reconnect = true;
        m_transactionLost = true;
        throw;
    }
}

std::unique_ptr<Db::Recordset> Connection::createRecordset()
{
    return std::make_unique<Recordset>(this);
}

void Connection::setTransactionIsolationLevel(TxIsolationLevel level)
{
    ensureOpened();
    SQLULEN value;
    switch (level) {
    case TxIsolationLevel::ReadUncommitted:
        value = SQL_TXN_READ_UNCOMMITTED;
        break;
    case TxIsolationLevel::ReadCommitted:
        value = SQL_TXN_READ_COMMITTED;
        break;
    case TxIsolationLevel::RepeatableRead:
        value = SQL_TXN_REPEATABLE_READ;
        break;
    // Serializable and any other level map to SQL_TXN_SERIALIZABLE.
    default:
        value = SQL_TXN_SERIALIZABLE;
        break;
    }
    SQLRETURN rc =
        SQLSetConnectAttrW(m_dbc, SQL_ATTR_TXN_ISOLATION, reinterpret_cast<SQLPOINTER>(value), SQL_IS_UINTEGER);
    if (!detail::succeeded(rc))
        throwDriverException(m_dbc, SQL_HANDLE_DBC, "");
}

void Connection::commit()
{
    if (!opened())
        throw ConnectionNotOpenException();
    // These checks run before ensureOpened, so a reconnect cannot hide a lost or failed
    // transaction.
    if (m_transactionLost)
        throw DbException("Commit refused: the connection was lost during the transaction; roll it back first", 0);
    if (m_statementFailed)
        throw DbException("Commit refused: a statement failed during the transaction; roll it back first", 0);
    ensureOpened();
    const bool trace = m_log && m_log->levelEnabled(Vorn::Log::Level::Trace);
    // With no statement since the last commit or rollback, no SQLEndTran is sent.
    if (m_queryCounter == 0) {
        if (trace)
            m_log->trace("Commit skipped, empty transaction");
        return;
    }
    if (trace)
        m_log->trace(Vorn::format("Commit | queries=%d", m_queryCounter));
    SQLRETURN rc = SQLEndTran(SQL_HANDLE_DBC, m_dbc, SQL_COMMIT);
    if (!detail::succeeded(rc)) {
        // A server may end the transaction with the failed commit (a deferred constraint, a
        // serialisation failure): a second commit would then commit nothing and report success.
        m_statementFailed = true;
        throwDriverException(m_dbc, SQL_HANDLE_DBC, "");
    }
    // Only now: a failed commit must not turn the next commit into a skipped "empty" one.
    m_queryCounter = 0;
}

void Connection::rollback()
{
    ensureOpened();
    if (m_log && m_log->levelEnabled(Vorn::Log::Level::Trace))
        m_log->trace(Vorn::format("Rollback | queries=%d", m_queryCounter));
    // Reset before SQLEndTran, so even a failed rollback starts a fresh count; the failure flags
    // are cleared only after success.
    m_queryCounter = 0;
    SQLRETURN rc = SQLEndTran(SQL_HANDLE_DBC, m_dbc, SQL_ROLLBACK);
    if (!detail::succeeded(rc))
        throwDriverException(m_dbc, SQL_HANDLE_DBC, "");
    m_transactionLost = false;
    m_statementFailed = false;
}

void Connection::onClose()
{
    if (m_dbc != nullptr) {
        // With autocommit off, a disconnect can fail while a transaction is open. The transaction
        // is rolled back and the disconnect retried, and neither result is checked.
        if (SQLDisconnect(m_dbc) == SQL_ERROR) {
            SQLEndTran(SQL_HANDLE_DBC, m_dbc, SQL_ROLLBACK);
            SQLDisconnect(m_dbc);
        }
    }
    // Handles are freed and the flags reset, so a later open starts with no pending failure.
    releaseHandles();
    m_connectionString.clear();
    m_transactionLost = false;
    m_statementFailed = false;
}

void* Connection::allocStatement()
{
    SQLHSTMT statement = SQL_NULL_HSTMT;
    // Uses m_dbc as it is; each caller runs ensureOpened first.
    SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, m_dbc, &statement);
    if (!detail::succeeded(rc))
        throwDriverException(m_dbc, SQL_HANDLE_DBC, "");
    return statement;
}

int Connection::finishExecute(void* statement, int rc, Db::Recordset* recordset, const Command* command,
                              const std::string& sql)
{
    // SQL_NO_DATA is not an error: ODBC returns it, for example, for a searched UPDATE or DELETE
    // that touches no row.
    if (!detail::succeeded(static_cast<SQLRETURN>(rc)) && rc != SQL_NO_DATA) {
        try {
            // The statement with its values, made only for the error message.
            throwDriverException(statement, SQL_HANDLE_STMT, command != nullptr ? command->formatDebugSql() : sql);
        } catch (...) {
            // The statement is freed before the exception leaves, on every failure path.
            SQLFreeHandle(SQL_HANDLE_STMT, statement);
            throw;
        }
    }
    if (recordset != nullptr) {
        auto* odbcRecordset = dynamic_cast<Recordset*>(recordset);
        if (odbcRecordset == nullptr) {
            SQLFreeHandle(SQL_HANDLE_STMT, statement);
            throw DbException("OdbcDatabase: The recordset is not an ODBC recordset.", 0);
        }
        // The recordset now holds the statement handle, and 0 is returned instead of a row count.
        odbcRecordset->m_statement = statement;
        return 0;
    }
    SQLLEN rows = 0;
    SQLRETURN countRc = SQLRowCount(statement, &rows);
    SQLFreeHandle(SQL_HANDLE_STMT, statement);
    // A failed SQLRowCount reports 0 rows rather than throwing.
    return detail::succeeded(countRc) ? static_cast<int>(rows) : 0;
}

void Connection::logStatement(std::chrono::steady_clock::time_point start, const Command* command,
                              const std::string& sql)
{
    if (!m_log)
        return;
    // Measured on the time source's steady clock from the start time the caller took before
    // running.
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(m_time->steadyTime() - start);
    // Bound values may be secrets: they are printed only at Trace, never in the slow-statement warning.
    const bool slow = command != nullptr && elapsed > SlowStatement;
    // Text statements are never warned about as slow and log only at Trace.
    const Vorn::Log::Level level = slow ? Vorn::Log::Level::Warning : Vorn::Log::Level::Trace;
    if (!m_log->levelEnabled(level))
        return;
    std::string text = command == nullptr ? sql : (slow ? command->formatMaskedSql() : command->formatDebugSql());
    m_log->log(level,
               Vorn::format("SQL | time=%" PRId64 "ms | %s", static_cast<int64_t>(elapsed.count()), text.c_str()), {},
               Vorn::Log::DataType::None, nullptr, 0);
}

template <class F> int Connection::runMarkingFailure(F&& execute)
{
    try {
        return execute();
    } catch (...) {
        // Refused before it reached the driver or failed in it: the transaction misses its work.
        m_statementFailed = true;
        throw;
    }
}

namespace {

/// The driver takes the statement up to its first NUL: the rest (a condition, say) would be
/// dropped without a word.
void refuseNulInStatement(const std::string& sql)
{
    // std::string may hold NUL bytes; example: "a\0b" is refused with position=1.
    if (const size_t at = sql.find('\0'); at != std::string::npos)
        throw DbException(Vorn::format("SQL text with a NUL byte is refused | position=%zu", at), 0);
}

} // namespace

int Connection::onExecute(const std::string& sql, Db::Recordset* recordset)
{
    return runMarkingFailure([&] {
        // The check runs inside the wrapper, so a refused statement also marks the transaction as
        // failed.
        refuseNulInStatement(sql);
        return executeText(sql, recordset);
    });
}

int Connection::onExecute(Command& command, Db::Recordset* recordset)
{
    return runMarkingFailure([&] {
        refuseNulInStatement(command.sql());
        return executeCommand(command, recordset);
    });
}

int Connection::executeText(const std::string& sql, Db::Recordset* recordset)
{
    ensureOpened();
    // A recordset that still reports a connection is closed before it gets the new statement.
    if (recordset != nullptr && recordset->db() != nullptr)
        recordset->close();
    const auto start = m_time->steadyTime();
    // Counted before the statement runs, so a failed statement also makes the transaction
    // non-empty; commit then refuses through m_statementFailed.
    ++m_queryCounter;
    void* statement = allocStatement();
    std::u16string text = widen(sql);
    // SQL_NTS fits because refuseNulInStatement already ruled out an earlier NUL.
    SQLRETURN rc = SQLExecDirectW(statement, wide(text), SQL_NTS);
    int result = finishExecute(statement, rc, recordset, nullptr, sql);
    // Reached only on success, since finishExecute throws on failure.
    logStatement(start, nullptr, sql);
    return result;
}

void Connection::checkParameters(const Command& command)
{
    // Counts bound entries only, so the number in the message is the 1-based parameter position.
    size_t bound = 0;
    for (const auto& entry : command.params()) {
        if (!entry->bound)
            continue;
        ++bound;
        if (entry->value.type() == Variant::Type::String && entry->value.string().find('\0') != std::string::npos)
            throw DbException(
                Vorn::format("Text with a NUL byte cannot be stored as text; send it as binary | parameter=%zu", bound),
                0);
    }
    if (bound > MaxParameters)
        throw DbException(
            Vorn::format("Too many parameters for the driver | count=%zu | limit=%zu", bound, MaxParameters), 0);
}

int Connection::executeCommand(Command& command, Db::Recordset* recordset)
{
    // Checked before ensureOpened and the counter, so a refused command neither reconnects nor
    // counts as a statement.
    checkParameters(command);
    ensureOpened();
    if (recordset != nullptr && recordset->db() != nullptr)
        recordset->close();
    const auto start = m_time->steadyTime();
    ++m_queryCounter;
    void* statement = allocStatement();

    // One buffer per entry, unbound ones included, sized once and never resized. The driver keeps
    // the bound addresses until SQLExecDirectW, so this vector and the command's values and
    // indicators must not move before then.
    std::vector<DateBuffer> dates(command.params().size());
    SQLUSMALLINT number = 0;
    size_t slot = 0;
    try {
        for (auto& entry : command.params()) {
            // slot advances for every entry, keeping the buffers aligned with the entries, while
            // number advances only for bound ones and gives ODBC parameter numbers 1, 2, 3.
            DateBuffer& date = dates[slot++];
            if (!entry->bound)
                continue;
            ++number;
            Variant& value = entry->value;
            SQLLEN* indicator = reinterpret_cast<SQLLEN*>(&entry->lengthIndicator);
            SQLRETURN rc;
            if (value.isNull()) {
                *indicator = SQL_NULL_DATA;
                // A null is bound as a one-character VARCHAR with no buffer; the SQL_NULL_DATA
                // indicator alone carries it.
                rc = SQLBindParameter(statement, number, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 1, 0, nullptr, 0,
                                      indicator);
            } else {
                const auto type = value.type();
                const SQLSMALLINT cType = static_cast<SQLSMALLINT>(variantType2CType(type));
                const SQLSMALLINT sqlType = static_cast<SQLSMALLINT>(variantType2SQLDataType(type));
                // columnSize throws for Map or Vector; the catch below then frees the statement.
                SQLULEN size = static_cast<SQLULEN>(columnSize(value));
                SQLPOINTER buffer;
                if (type == Variant::Type::Time) {
                    date.time = value.time().toSqlTime();
                    buffer = &date.time;
                    *indicator = sizeof(SQL_TIME_STRUCT);
                } else if (type == Variant::Type::Date) {
                    date.date = value.date().toSqlDate();
                    buffer = &date.date;
                    *indicator = sizeof(SQL_DATE_STRUCT);
                } else if (type == Variant::Type::Timestamp) {
                    date.timestamp = value.dateTime().toSqlDateTime();
                    // The fraction is zeroed, so timestamps bind whole seconds.
                    date.timestamp.fraction = 0;
                    buffer = &date.timestamp;
                    *indicator = sizeof(SQL_TIMESTAMP_STRUCT);
                } else {
                    int64_t bytes = 0;
                    // _rawData points into the Variant's own storage and reports its byte count,
                    // which becomes the indicator; the Variant must stay unchanged until
                    // execution.
                    buffer = const_cast<void*>(std::as_const(value)._rawData(&bytes));
                    *indicator = static_cast<SQLLEN>(bytes);
                    // An empty binary has no buffer; drivers take a null buffer for a null value.
                    static char emptyValue = 0;
                    if (buffer == nullptr)
                        buffer = &emptyValue;
                    // An empty text or binary still declares a size of one: drivers refuse 0.
                    if ((type == Variant::Type::String || type == Variant::Type::Binary) && size == 0)
                        size = 1;
                }
                rc =
                    SQLBindParameter(statement, number, SQL_PARAM_INPUT, cType, sqlType, size, 0, buffer, 0, indicator);
            }
            // A failed bind frees the statement in the catch below, and the message carries the
            // command's values.
            if (!detail::succeeded(rc))
                throwDriverException(statement, SQL_HANDLE_STMT, command.formatDebugSql());
        }
    } catch (...) {
        SQLFreeHandle(SQL_HANDLE_STMT, statement);
        throw;
    }
    std::u16string text = widen(command.sql());
    SQLRETURN rc = SQLExecDirectW(statement, wide(text), SQL_NTS);
    int result = finishExecute(statement, rc, recordset, &command, command.sql());
    // Logged only after success, with the values at Trace and only the markers for a slow
    // statement.
    logStatement(start, &command, command.sql());
    return result;
}

// The C buffer type for a Variant type, paired case by case with variantType2SQLDataType; types
// without a case, Bool and Byte among them, bind as an unsigned one-byte integer.
int Connection::variantType2CType(Variant::Type type)
{
    switch (type) {
    case Variant::Type::Short:
        return SQL_C_SSHORT;
    case Variant::Type::Int32:
        return SQL_C_SLONG;
    case Variant::Type::Int64:
        return SQL_C_SBIGINT;
    case Variant::Type::Float:
        return SQL_C_FLOAT;
    case Variant::Type::Double:
        return SQL_C_DOUBLE;
    case Variant::Type::Time:
        return SQL_C_TYPE_TIME;
    case Variant::Type::Date:
        return SQL_C_TYPE_DATE;
    case Variant::Type::String:
        return SQL_C_CHAR;
    case Variant::Type::Binary:
        return SQL_C_BINARY;
    case Variant::Type::Timestamp:
        return SQL_C_TYPE_TIMESTAMP;
    default:
        return SQL_C_UTINYINT;
    }
}

// The declared SQL type for a bound value; text and binary use the long variants, with columnSize
// giving their byte length.
int Connection::variantType2SQLDataType(Variant::Type type)
{
    switch (type) {
    case Variant::Type::Short:
        return SQL_SMALLINT;
    case Variant::Type::Int32:
        return SQL_INTEGER;
    case Variant::Type::Int64:
        return SQL_BIGINT;
    case Variant::Type::Float:
        return SQL_FLOAT;
    case Variant::Type::Double:
        return SQL_DOUBLE;
    case Variant::Type::Time:
        return SQL_TYPE_TIME;
    case Variant::Type::Date:
        return SQL_TYPE_DATE;
    case Variant::Type::String:
        return SQL_LONGVARCHAR;
    case Variant::Type::Binary:
        return SQL_LONGVARBINARY;
    case Variant::Type::Timestamp:
        return SQL_TYPE_TIMESTAMP;
    default:
        return SQL_TINYINT;
    }
}

// Only text and binary have a size, and fixed-size types give 0. Example: a 5-byte string gives 5,
// while an empty one gives 0, which executeCommand raises to 1.
int Connection::columnSize(const Variant& value)
{
    switch (value.type()) {
    case Variant::Type::String:
        return static_cast<int>(value.string().size());
    case Variant::Type::Binary:
        return value.binary().size();
    case Variant::Type::Null:
    case Variant::Type::Map:
    case Variant::Type::Vector:
        throw DbException("columnSize: unsupported Variant type", 0);
    default:
        return 0;
    }
}

// The Variant type a result column of the given SQL type is read as; wide text types read as
// String as well, and any SQL type without a case throws.
Variant::Type Connection::sqlType2VariantType(int sqlType)
{
    switch (sqlType) {
    case SQL_CHAR:
    case SQL_VARCHAR:
    case SQL_LONGVARCHAR:
    case SQL_WCHAR:
    case SQL_WVARCHAR:
    case SQL_WLONGVARCHAR:
        return Variant::Type::String;
    // DECIMAL is left out on purpose: read as a double it would lose digits without a word;
    // a caller casts such a column to the type it wants.
    case SQL_NUMERIC:
    case SQL_DOUBLE:
    // ODBC's FLOAT is double precision (PostgreSQL reports float8 as it): reading it as a float
    // would silently drop digits.
    case SQL_FLOAT:
        return Variant::Type::Double;
    case SQL_INTEGER:
        return Variant::Type::Int32;
    case SQL_SMALLINT:
        return Variant::Type::Short;
    case SQL_REAL:
        return Variant::Type::Float;
    case SQL_TYPE_DATE:
        return Variant::Type::Date;
    case SQL_TYPE_TIME:
        return Variant::Type::Time;
    case SQL_TYPE_TIMESTAMP:
        return Variant::Type::Timestamp;
    case SQL_BIT:
        return Variant::Type::Bool;
    case SQL_TINYINT:
        return Variant::Type::Byte;
    case SQL_BIGINT:
        return Variant::Type::Int64;
    case SQL_BINARY:
    case SQL_VARBINARY:
    case SQL_LONGVARBINARY:
        return Variant::Type::Binary;
    default:
        throw DbException("sqlType2VariantType: unsupported Variant type", 0);
    }
}

} // namespace Vorn::Db::Odbc
