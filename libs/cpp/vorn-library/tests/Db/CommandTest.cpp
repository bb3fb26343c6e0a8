/*
 * Tests the database command layer. It covers quote escaping, the SQL that Command builds from
 * column entries, the debug and masked renderings of bound parameters, and the null rules of the
 * addCol and addParam overloads. The last test uses RecordingConnection and checks its statements
 * list to show which commands reach execution.
 */
#include "support/RecordingConnection.h"

#include <Vorn/Date.h>
#include <Vorn/DateTime.h>
#include <Vorn/Db/Command.h>
#include <Vorn/Db/Escape.h>
#include <Vorn/Time.h>

#include <gtest/gtest.h>

using Vorn::Variant;
using Vorn::Db::Command;

TEST(DbEscape, QuotesAreDoubledAndValuesJoined)
{
    // Each single quote is doubled. format quotes every value and joins them with commas, and an
    // empty list gives an empty string.
    EXPECT_EQ(Vorn::Db::escape("a'b''c"), "a''b''''c");
    EXPECT_EQ(Vorn::Db::escape('\''), "''");
    EXPECT_EQ(Vorn::Db::format({"x", "y'z"}), "'x','y''z'");
    EXPECT_EQ(Vorn::Db::format({}), "");
}

TEST(DbCommand, Builders)
{
    struct Case {
        const char* name;
        std::function<void(Command&)> build;
        const char* sql;
    };
    // Every case starts from a fresh Command. Insert uses only named columns, so a positional
    // addParam is skipped. An expression is inlined in place of a ?, and a non-null second
    // argument adds RETURNING. buildUpdate writes WHERE id=5 from a column and a value, but with a
    // condition text it keeps that text's own ?. With no entries, buildUpdate leaves the existing
    // SQL.
    const std::vector<Case> cases = {
        {"insert, two bound",
         [](Command& c) {
             c.addCol("a", 1, false, 0);
             c.addCol("b", std::string("x"), false);
             c.buildInsert("t", nullptr);
         },
         "INSERT INTO t (a,b) VALUES (?,?)"},
        {"insert, expression and returning",
         [](Command& c) {
             c.addCol("a", 1, false, 0);
             c.addColExpression("b", "GEN_ID(g,1)");
             c.buildInsert("t", "id");
         },
         "INSERT INTO t (a,b) VALUES (?,GEN_ID(g,1)) RETURNING id"},
        {"positional skipped by insert",
         [](Command& c) {
             c.addParam(7);
             c.addCol("a", 1.5);
             c.buildInsert("t", nullptr);
         },
         "INSERT INTO t (a) VALUES (?)"},
        {"update by id",
         [](Command& c) {
             c.addCol("a", true);
             c.buildUpdate("t", "id", 5);
         },
         "UPDATE t SET a=? WHERE id=5"},
        {"update with expression and where parameter",
         [](Command& c) {
             c.addCol("a");
             c.addColExpression("n", "n+1");
             c.addParam(3);
             c.buildUpdate("t", "k=?");
         },
         "UPDATE t SET a=?,n=n+1 WHERE k=?"},
        {"update without entries keeps the text",
         [](Command& c) {
             c.setSql("keep");
             c.buildUpdate("t", "id", 5);
         },
         "keep"},
    };
    for (const Case& test : cases) {
        Command command;
        test.build(command);
        EXPECT_EQ(command.sql(), test.sql) << test.name;
    }
}

TEST(DbCommand, FormatDebugSql)
{
    Command command;
    command.setSql("SELECT * FROM t WHERE a=? AND b=?");
    command.addParam(std::string("O'Hara"));
    // Parameters replace ? marks in order, with strings escaped. A ? with no parameter stays as it
    // is, and the masked form keeps every ?.
    EXPECT_EQ(command.formatDebugSql(), "SELECT * FROM t WHERE a='O''Hara' AND b=?");
    command.addParam(7);
    EXPECT_EQ(command.formatDebugSql(), "SELECT * FROM t WHERE a='O''Hara' AND b=7");
    EXPECT_EQ(command.formatMaskedSql(), "SELECT * FROM t WHERE a=? AND b=?");

    Command kinds;
    kinds.setSql("?|?|?|?|?|?");
    kinds.addCol("d", Vorn::Date(2024, 2, 29), false);
    kinds.addCol("t", Vorn::Time(13, 5, 9), false);
    kinds.addCol("ts", Vorn::DateTime(2024, 1, 2, 3, 4, 5));
    kinds.addCol("n");
    unsigned char* bytes = new unsigned char[2]{1, 2};
    kinds.addCol("b", bytes, 2);
    kinds.addColExpression("e", "now()");
    // Dates, times and timestamps are quoted. A null column renders empty, binary data renders as
    // a marker, and an expression is quoted like a string.
    EXPECT_EQ(kinds.formatDebugSql(), "'2024-02-29'|'13:05:09'|'2024-01-02 03:04:05'||[binary data]|'now()'");
}

TEST(DbCommand, NullRulesOfTheColumnOverloads)
{
    Command command;
    // For strings, the flag makes an empty string null. For integers, a value equal to the last
    // argument is null. A null Date, Time or DateTime is null whatever the flag says. addParam
    // keeps an empty string and 0 as values, but a null Date stays null.
    command.addCol("s", std::string(), true);
    command.addCol("s2", std::string(), false);
    command.addCol("i", 0, true, 0);
    command.addCol("i2", 5, true, 0);
    command.addCol("l", int64_t(-1), true, int64_t(-1));
    command.addCol("d", Vorn::Date(), false);
    command.addCol("t", Vorn::Time(), true);
    command.addCol("ts", Vorn::DateTime());
    command.addParam(Vorn::Date());
    command.addParam(std::string());
    command.addParam(0);
    std::vector<bool> nulls;
    for (const auto& entry : command.params())
        nulls.push_back(entry->value.isNull());
    EXPECT_EQ(nulls, (std::vector<bool>{true, false, true, false, true, true, true, true, true, false, false}));
    EXPECT_EQ(command.paramCount(), 11);
    command.clear();
    EXPECT_EQ(command.paramCount(), 0);
}

TEST(DbConnection, EmptyCommandNeverReachesTheDriver)
{
    Vorn::Test::RecordingConnection connection;
    Command empty;
    // An empty command returns 0 and records nothing. A command with a parameter but no SQL text
    // is still recorded.
    EXPECT_EQ(connection.execute(empty), 0);
    EXPECT_TRUE(connection.statements.empty());
    Command onlyParams;
    onlyParams.addParam(1);
    connection.execute(onlyParams);
    EXPECT_EQ(connection.statements.size(), 1u);
}
