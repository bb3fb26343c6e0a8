#pragma once
// A database connection that runs nothing: it records every statement (its SQL and bound values)
// and answers queries from scripted results, so tests can check SQL byte for byte.
#include <Vorn/Db/Command.h>
#include <Vorn/Db/Connection.h>
#include <Vorn/Db/Recordset.h>
#include <Vorn/Variant.h>

#include <deque>
#include <string>
#include <vector>

namespace Vorn::Test {

/// A result: column names and rows of values.
struct ScriptedResult {
    std::vector<std::string> columns;
    std::vector<std::vector<Vorn::Variant>> rows;
};

/// A recordset over a scripted result.
class ScriptedRecordset : public Vorn::Db::Recordset {
public:
    using Vorn::Db::Recordset::Recordset;
    ScriptedResult result;
    size_t row = 0;
    bool started = false;

    void next() override
    {
        if (started)
            ++row;
        started = true;
        if (row >= result.rows.size())
            m_eof = true;
    }

protected:
    void onOpen() override
    {
        m_columns.clear();
        m_columns.resize(result.columns.size());
        row = 0;
        started = false;
    }
    void onInitColumn(int index) override
    {
        auto column = std::make_shared<Column>();
        column->name = result.columns[static_cast<size_t>(index)];
        m_columns[static_cast<size_t>(index)] = column;
    }
    void onGetFieldValue(int index, Vorn::Variant& value) override
    {
        if (!m_columns[static_cast<size_t>(index)])
            onInitColumn(index);
        value = result.rows[row][static_cast<size_t>(index)];
    }
    void onClose() override {}
};

class RecordingConnection : public Vorn::Db::Connection {
public:
    struct Statement {
        std::string sql;
        std::vector<Vorn::Variant> values; // bound values, in binding order
        bool query = false;
        std::string debugSql; // the SQL with its values written in
    };

    RecordingConnection() : Vorn::Db::Connection(nullptr) {}

    std::vector<Statement> statements;
    /// Results handed to queries in order; a query with none left gets an empty result.
    std::deque<ScriptedResult> results;
    /// Row counts returned by executes in order; 1 when none is left.
    std::deque<int> rowCounts;
    int commits = 0;
    int rollbacks = 0;
    bool isOpen = true;
    Vorn::Db::TxIsolationLevel isolation = Vorn::Db::TxIsolationLevel::ReadCommitted;

    bool opened() const override { return isOpen; }
    std::unique_ptr<Vorn::Db::Recordset> createRecordset() override
    {
        return std::make_unique<ScriptedRecordset>(this);
    }
    void setTransactionIsolationLevel(Vorn::Db::TxIsolationLevel level) override { isolation = level; }
    void commit() override
    {
        ++commits;
        m_queryCounter = 0;
    }
    void rollback() override
    {
        ++rollbacks;
        m_queryCounter = 0;
    }
    int onExecute(Vorn::Db::Command& command, Vorn::Db::Recordset* recordset) override
    {
        Statement statement{command.sql(), {}, recordset != nullptr, command.formatDebugSql()};
        for (const auto& entry : command.params())
            if (entry->bound)
                statement.values.push_back(entry->value);
        return record(std::move(statement), recordset);
    }
    int onExecute(const std::string& sql, Vorn::Db::Recordset* recordset) override
    {
        return record(Statement{sql, {}, recordset != nullptr, sql}, recordset);
    }
    void onClose() override { isOpen = false; }

    /// Every statement's SQL, one a line, and forgets them.
    std::string takeSql()
    {
        std::string text;
        for (const Statement& s : statements)
            text += s.sql + "\n";
        statements.clear();
        return text;
    }

private:
    int record(Statement&& statement, Vorn::Db::Recordset* recordset)
    {
        ++m_queryCounter;
        statements.push_back(std::move(statement));
        if (recordset != nullptr) {
            auto* scripted = dynamic_cast<ScriptedRecordset*>(recordset);
            if (scripted != nullptr) {
                scripted->result = results.empty() ? ScriptedResult{} : results.front();
                if (!results.empty())
                    results.pop_front();
            }
            return 0;
        }
        if (rowCounts.empty())
            return 1;
        int count = rowCounts.front();
        rowCounts.pop_front();
        return count;
    }
};

} // namespace Vorn::Test
