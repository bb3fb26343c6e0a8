#pragma once

#include <Vorn/Db/TxIsolationLevel.h>
#include <Vorn/Export.h>

#include <cstdint>
#include <memory>
#include <string>

namespace Vorn::Log {
class ILog;
}

namespace Vorn::Db {

class Command;
class Recordset;

/// An open database connection: runs SQL text or commands, ends transactions, makes recordsets.
/// Used by one thread at a time; drivers count the statements of the running transaction.
class VORN_API Connection {
public:
    explicit Connection(std::shared_ptr<Vorn::Log::ILog> log);
    Connection(const Connection&) = default;
    Connection& operator=(const Connection&) = default;
    virtual ~Connection();

    virtual bool opened() const = 0;
    virtual std::unique_ptr<Recordset> createRecordset() = 0;
    virtual void setTransactionIsolationLevel(TxIsolationLevel level) = 0;
    virtual void commit() = 0;
    virtual void rollback() = 0;
    /// Runs the command; with a recordset the result goes to it. Returns the affected rows.
    virtual int onExecute(Command& command, Recordset* recordset) = 0;
    virtual int onExecute(const std::string& sql, Recordset* recordset) = 0;
    virtual void onClose() = 0;

    /// The driver's count of affected rows.
    int execute(const std::string& sql);
    /// 0 without reaching the driver when the command is empty.
    int execute(Command& command);
    void close();

    /// Statements run since the last commit or rollback.
    int32_t queryCounter() const { return m_queryCounter; }
    const std::shared_ptr<Vorn::Log::ILog>& log() const { return m_log; }

protected:
    int32_t m_queryCounter = 0;
    std::shared_ptr<Vorn::Log::ILog> m_log;
};

} // namespace Vorn::Db
