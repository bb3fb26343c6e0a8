// The ORM's Firebird statements, captured through a recording connection, run on a real
// Firebird 3 database file through isql-fb with the embedded engine.
#include "OrmTestModel.h"
#include "support/RecordingConnection.h"
#include "support/TestSupport.h"

#include <Vorn/Orm/Session.h>
#include <Vorn/Orm/Tx.h>

#include <gtest/gtest.h>

#include <filesystem>

using OrmTest::Employee;
using OrmTest::Note;
using Vorn::Variant;
using Vorn::Test::ScriptedResult;

namespace {

// The tables the captured statements expect: an object registry, a lock table, class tables where
// employee rows cascade from person rows, and notes kept in the registry by triggers. SET TERM
// switches the terminator so the ';' inside trigger bodies does not end the statement.
const char* Schema = R"(CREATE GENERATOR genOrmObjectId;
CREATE TABLE tblOrmObjects (id INTEGER NOT NULL PRIMARY KEY, orm_class VARCHAR(64) NOT NULL);
CREATE TABLE tblOrmLocks (id INTEGER NOT NULL PRIMARY KEY);
CREATE TABLE tblPerson (id INTEGER NOT NULL PRIMARY KEY REFERENCES tblOrmObjects (id) ON DELETE CASCADE,
                        NAME VARCHAR(40), AGE INTEGER);
CREATE TABLE tblEmployee (id INTEGER NOT NULL PRIMARY KEY REFERENCES tblPerson (id) ON DELETE CASCADE,
                          SALARY DOUBLE PRECISION);
CREATE TABLE tblNote (id INTEGER NOT NULL PRIMARY KEY, TEXT VARCHAR(100));
SET TERM ^ ;
CREATE TRIGGER trNoteInsert FOR tblNote AFTER INSERT AS
BEGIN INSERT INTO tblOrmObjects (id, orm_class) VALUES (NEW.id, 'note'); END^
CREATE TRIGGER trNoteDelete FOR tblNote AFTER DELETE AS
BEGIN DELETE FROM tblOrmObjects WHERE id = OLD.id; END^
SET TERM ; ^
COMMIT;
)";

// A result with one named column and a single row.
ScriptedResult single(const char* column, Variant value)
{
    return ScriptedResult{{column}, {{std::move(value)}}};
}

} // namespace

TEST(OrmFirebird, CapturedStatementsRunOnFirebird)
{
    const std::string isql = "/usr/bin/isql-fb";
    if (!std::filesystem::exists(isql))
        GTEST_SKIP() << "isql-fb (firebird3.0-utils) is not installed";

    // The scripted answers are what the fresh Firebird database gives, so the ids agree.
    Vorn::Orm::Model::Model model;
    OrmTest::defineAll(model);
    model.setConfigured();
    auto db = std::make_shared<Vorn::Test::RecordingConnection>();
    // One scripted answer for each query the two transactions are expected to issue: ids for the
    // two creations, the joined employee row for get, then the generator reads.
    db->results = {single("id", Variant(int64_t(1))),
                   single("id", Variant(int64_t(2))),
                   ScriptedResult{{"id", "NAME", "AGE", "id", "SALARY"},
                                  {{Variant(1), Variant("Bob"), Variant(44), Variant(1), Variant(10.5)}}},
                   single("id", Variant(int64_t(3))),
                   single("id", Variant(int64_t(3))),
                   single("id", Variant(int64_t(500)))};
    Vorn::Orm::Session session(&model, nullptr);
    session.open(db);
    {
        auto tx = session.beginTx();
        auto employee = std::static_pointer_cast<Employee>(session.create("Employee"));
        employee->name = std::string("Bob");
        employee->age = 44;
        employee->salary = 10.5;
        employee->constructed();
        auto note = std::static_pointer_cast<Note>(session.create("Note"));
        note->text = std::string("it's");
        note->constructed();
        tx->commit();
    }
    {
        auto tx = session.beginTx();
        auto employee = session.get<Employee>(1, "Employee");
        employee->salary = 20.25;
        // The object lock and the session lock by id both go into the captured SQL.
        employee->lock();
        session.lock(1);
        // Scripted 3 gives nextId 3, while peek is expected to report 4 from that same state.
        EXPECT_EQ(session.nextId("genOrmObjectId", true), 3);
        EXPECT_EQ(session.peekNextObjectId(), 4);
        session.setNextId("genOrmObjectId", 500);
        EXPECT_EQ(session.nextId("genOrmObjectId", true), 500);
        tx->commit();
    }
    // The first two transactions' SQL is kept for replay. Clearing the list lets the erase phase
    // be captured on its own and compared verbatim.
    std::string captured;
    for (const auto& statement : db->statements)
        captured += statement.debugSql + ";\n";
    db->statements.clear();
    {
        auto tx = session.beginTx();
        db->results = {ScriptedResult{{"orm_class"}, {{Variant("employee")}}},
                       ScriptedResult{{"id", "NAME", "AGE", "id", "SALARY"},
                                      {{Variant(1), Variant("Bob"), Variant(44), Variant(1), Variant(20.25)}}}};
        // Getting id 1 as "Person" first reads its orm_class, then loads the joined employee rows.
        // Erasing deletes only the registry row and relies on the cascades.
        session.get<Employee>(1, "Person")->erase();
        // One affected row is scripted for the Note delete.
        db->rowCounts.push_back(1);
        session.erase(2, "Note");
        tx->commit();
    }
    std::string erased;
    for (const auto& statement : db->statements)
        erased += statement.debugSql + ";\n";
    EXPECT_EQ(erased, "SELECT orm_class FROM tblOrmObjects WHERE id=1;\n"
                      "SELECT * FROM tblPerson t0 JOIN tblEmployee t1 ON t1.id=t0.id WHERE t0.id=1;\n"
                      "DELETE FROM tblOrmObjects WHERE id=1;\nDELETE FROM tblNote WHERE id=2;\n");

    Vorn::Test::TempDir dir;
    const std::string file = (dir / "orm.fdb").string();
    // Creates the database and schema, replays the captured SQL and commits, queries the state,
    // replays the erase SQL and commits, then sums the rows left in all four tables.
    const std::string script =
        "SET SQL DIALECT 3;\nCREATE DATABASE '" + file + "' USER 'SYSDBA';\n" + Schema + "SET LIST ON;\n" + captured +
        "COMMIT;\n" +
        "SELECT 'after update', p.NAME, p.AGE, e.SALARY FROM tblPerson p JOIN tblEmployee e ON e.id=p.id;\n"
        "SELECT 'objects', COUNT(*) FROM tblOrmObjects;\n" +
        erased +
        "COMMIT;\n"
        "SELECT 'left', (SELECT COUNT(*) FROM tblOrmObjects) + (SELECT COUNT(*) FROM tblPerson) + "
        "(SELECT COUNT(*) FROM tblEmployee) + (SELECT COUNT(*) FROM tblNote) FROM RDB$DATABASE;\n";
    Vorn::Test::writeFile(dir / "script.sql", script);
    const auto result =
        Vorn::Test::runChild({isql, "-q", "-b", "-i", (dir / "script.sql").string()},
                             {"FIREBIRD_LOCK=" + dir.path().string(), "FIREBIRD_TMP=" + dir.path().string()});
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err << "\n" << script;
    // isql's list form with every run of blanks made one space.
    std::string out;
    // Each run of spaces and newlines becomes one space, so matches do not depend on isql's column
    // padding.
    for (char c : result.out) {
        const bool blank = c == ' ' || c == '\n';
        if (!blank)
            out += c;
        else if (!out.empty() && out.back() != ' ')
            out += ' ';
    }
    // Replayed generator reads and the joined select appear in order before the updated values.
    EXPECT_NE(out.find("ID 1 ID 2 ID 1 NAME Bob AGE 44 ID 1 SALARY 10.5"), std::string::npos) << out;
    EXPECT_NE(out.find("ID 3 ID 3 ID 500 "), std::string::npos) << "nextId, peek, nextId after SET GENERATOR: " << out;
    EXPECT_NE(out.find("after update NAME Bob AGE 44 SALARY 20.25"), std::string::npos) << out;
    EXPECT_NE(out.find("objects COUNT 2 "), std::string::npos) << out;
    // isql labels the unnamed sum column ADD; 0 means the registry deletes and the note delete
    // removed every row.
    EXPECT_NE(out.find("left ADD 0"), std::string::npos) << "erasing removed every row: " << out;
}
