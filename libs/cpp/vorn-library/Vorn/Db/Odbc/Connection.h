#pragma once

#include <Vorn/Db/Connection.h>
#include <Vorn/Export.h>
#include <Vorn/Variant.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace Vorn {
class TimeSource;
}

namespace Vorn::Db::Odbc {

/// A database connection through the ODBC 3 driver manager (unixODBC), autocommit off.
/// After a lost connection the next operation reconnects first; the transaction that was open
/// is gone, so commit is refused until the caller rolls back. Commit is refused the same way after
/// any statement of the transaction failed: some servers have then rolled the whole transaction
/// back (and the next statement silently opens a new one), others keep the statements before the
/// failure, so a commit could publish part of the work either way.
class VORN_API Connection : public Db::Connection {
public:
    /// A command slower than this is logged at Warning, without its values.
    static constexpr std::chrono::milliseconds SlowStatement{500};
    /// The most parameters a command may bind: psqlODBC counts them in 16 signed bits and fails
    /// past it inside the driver. A command with more, or with a text value holding a NUL byte
    /// (drivers cut the text there), is refused with DbException before it reaches the driver.
    static constexpr size_t MaxParameters = 32767;

    /// `time` times the statements (the system's clock unless given).
    explicit Connection(std::shared_ptr<Vorn::Log::ILog> log, std::shared_ptr<Vorn::TimeSource> time = nullptr);
    ~Connection() override;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    /// "driver={..};uid={..};pwd={..};dbname={server/port[:database]}[;options]": every value
    /// is brace-quoted with "}" doubled, so no value can add attributes; options are appended as
    /// they are (they are attributes).
    static std::string connectionString(std::string_view driver, std::string_view server, std::string_view user,
                                        std::string_view password, std::string_view database, int port,
                                        std::string_view options);
    /// Connects: a string starting with "driver=" (any letter case) is a driver connection
    /// string, anything else a data source name.
    void open(const std::string& connectionString);
    void open(std::string_view driver, std::string_view server, std::string_view user, std::string_view password,
              std::string_view database, int port, std::string_view options);

    bool opened() const override { return !m_connectionString.empty(); }
    std::unique_ptr<Db::Recordset> createRecordset() override;
    void setTransactionIsolationLevel(TxIsolationLevel level) override;
    void commit() override;
    void rollback() override;
    int onExecute(Command& command, Db::Recordset* recordset) override;
    int onExecute(const std::string& sql, Db::Recordset* recordset) override;
    void onClose() override;

    /// Throws the error of the handle; a lost connection also marks this connection for
    /// reconnection and its transaction as lost, an error of a statement marks the transaction
    /// as failed.
    [[noreturn]] void throwDriverException(void* handle, int handleType, const std::string& text);

    void* environmentHandle() const { return m_env; }
    void* connectionHandle() const { return m_dbc; }
    /// True from a lost connection until the next successful rollback (or close).
    bool transactionLost() const { return m_transactionLost; }
    /// True from a failed statement until the next successful rollback (or close).
    bool statementFailed() const { return m_statementFailed; }
    /// Whether timestamps and times are read as the driver's text rather than its structure:
    /// psqlODBC's structure gives today's date for a timestamp it cannot convert (beyond year
    /// 9999) and drops a fraction of a second, while its text marks such a value as 0000-00-00,
    /// keeps the era of one before Christ and shows the fraction.
    bool readsTimestampsAsText() const { return m_timestampsAsText; }

    static int variantType2CType(Variant::Type type);
    static int variantType2SQLDataType(Variant::Type type);
    /// Throws DbException "columnSize: unsupported Variant type" for maps and vectors.
    static int columnSize(const Variant& value);
    /// Throws DbException "sqlType2VariantType: unsupported Variant type" for unknown types.
    static Variant::Type sqlType2VariantType(int sqlType);

protected:
    void ensureOpened();

private:
    void connect(const std::string& connectionString);
    void releaseHandles();
    void* allocStatement();
    template <class F> int runMarkingFailure(F&& execute);
    int executeText(const std::string& sql, Db::Recordset* recordset);
    int executeCommand(Command& command, Db::Recordset* recordset);
    static void checkParameters(const Command& command);
    int finishExecute(void* statement, int rc, Db::Recordset* recordset, const Command* command,
                      const std::string& sql);
    void logStatement(std::chrono::steady_clock::time_point start, const Command* command, const std::string& sql);

    void* m_env = nullptr;
    void* m_dbc = nullptr;
    std::string m_connectionString;
    bool m_reconnect = false;
    bool m_transactionLost = false;
    bool m_statementFailed = false;
    bool m_timestampsAsText = false;
    std::shared_ptr<Vorn::TimeSource> m_time;
};

} // namespace Vorn::Db::Odbc
