/*
 * Drives the ORM session against a RecordingConnection that logs each statement and answers from a
 * queue of scripted results. Tests can therefore assert the exact SQL emitted for creating,
 * loading, updating, locking and erasing objects. The OrmSql fixture defines the shared model,
 * opens a session on a fresh connection and begins a transaction. It then clears the hook and
 * statement logs, so each test sees only its own work. Scripted results must be queued before the
 * call that reads them, in the order the session queries.
 */
#include "OrmTestModel.h"
#include "support/RecordingConnection.h"
#include "support/TestSupport.h"

#include <Vorn/Orm/Exception.h>
#include <Vorn/Orm/Session.h>
#include <Vorn/Orm/Tx.h>

#include <gtest/gtest.h>

using OrmTest::Employee;
using OrmTest::Note;
using OrmTest::Person;
using Vorn::Variant;
using Vorn::Test::RecordingConnection;
using Vorn::Test::ScriptedResult;

namespace {

// A one-row result with a single id column, the shape read back from a sequence query or an INSERT
// ... RETURNING.
ScriptedResult idResult(int64_t id)
{
    return ScriptedResult{{"id"}, {{Variant(id)}}};
}

// A joined Person–Employee row: both tables contribute an id column, so id appears twice, once per
// table in join order.
ScriptedResult employeeRow(int id, const std::string& name, int age, double salary)
{
    return ScriptedResult{{"id", "NAME", "AGE", "id", "SALARY"},
                          {{Variant(id), Variant(name), Variant(age), Variant(id), Variant(salary)}}};
}

class OrmSql : public ::testing::Test {
protected:
    void SetUp() override
    {
        OrmTest::defineAll(model);
        model.setConfigured();
        db = std::make_shared<RecordingConnection>();
        session.open(db);
        tx = session.beginTx();
        OrmTest::hooks().clear();
        db->statements.clear();
    }

    /// An employee 5 loaded from the database, statements forgotten.
    std::shared_ptr<Employee> loadedEmployee()
    {
        // The scripted row feeds the load, and clearing afterwards hides the SELECT from the
        // caller's assertions.
        db->results.push_back(employeeRow(5, "Ann", 30, 100.5));
        auto employee = session.get<Employee>(5, "Employee");
        db->statements.clear();
        return employee;
    }

    Vorn::Orm::Model::Model model;
    std::shared_ptr<RecordingConnection> db;
    Vorn::Orm::Session session{&model, nullptr};
    std::unique_ptr<Vorn::Orm::Tx> tx;
};

} // namespace

TEST_F(OrmSql, CreatedObjectWithoutIdTakesOneFromTheObjectRow)
{
    // With no id given, constructed() inserts the object row first and takes 41 from RETURNING. It
    // then writes each class table from Person down to Employee, passing that id.
    db->results.push_back(idResult(41));
    auto employee = std::static_pointer_cast<Employee>(session.create("Employee"));
    employee->name = std::string("Bob");
    employee->age = 44;
    employee->salary = 10.0;
    employee->constructed();
    EXPECT_EQ(db->takeSql(),
              "INSERT INTO tblOrmObjects (id, orm_class) VALUES (GEN_ID(genOrmObjectId,1), ?) RETURNING id\n"
              "INSERT INTO tblPerson (NAME,AGE,id) VALUES (?,?,?)\n"
              "INSERT INTO tblEmployee (SALARY,id) VALUES (?,?)\n");
    EXPECT_EQ(employee->id(), 41);
    EXPECT_EQ(OrmTest::hooks(), (std::vector<std::string>{"beforeSave", "afterSave", "afterConstruct"}));
    EXPECT_TRUE(employee->saved());
    EXPECT_EQ(session.get<Employee>(41, "Person"), employee) << "registered in the session";
}

TEST_F(OrmSql, CreatedObjectWithIdAndTheObjectRowValues)
{
    // A given id needs no generator, so nothing is queued; debugSql shows the bound values, here
    // 77 and the db class name 'person'.
    auto person = std::static_pointer_cast<Person>(session.create("Person", 77));
    person->name = std::string("Cy");
    person->constructed();
    ASSERT_EQ(db->statements.size(), 2u);
    EXPECT_EQ(db->statements[0].debugSql, "INSERT INTO tblOrmObjects (id, orm_class) VALUES (77, 'person')");
    EXPECT_EQ(db->statements[1].debugSql, "INSERT INTO tblPerson (NAME,id) VALUES ('Cy',77)");
}

TEST_F(OrmSql, TriggerClassesLetTheClassTableMakeTheId)
{
    db->results.push_back(idResult(9));
    auto note = std::static_pointer_cast<Note>(session.create("Note"));
    note->text = std::string("hello");
    note->constructed();
    // Note uses ORM triggers, so the session skips the object row and lets the class table's
    // insert make the id. Erase likewise deletes only from tblNote.
    EXPECT_EQ(db->takeSql(), "INSERT INTO tblNote (TEXT,id) VALUES (?,GEN_ID(genOrmObjectId,1)) RETURNING id\n");
    EXPECT_EQ(note->id(), 9);
    note->erase();
    EXPECT_EQ(db->takeSql(), "DELETE FROM tblNote WHERE id=9\n");
    EXPECT_TRUE(note->obsolete());
}

TEST_F(OrmSql, UpdatesWriteOnlyTheChangedTables)
{
    auto employee = loadedEmployee();
    // A freshly loaded object with no changes saves nothing: save() returns false, no statement
    // runs and no hook fires.
    EXPECT_FALSE(employee->save()) << "nothing changed";
    EXPECT_TRUE(db->statements.empty());
    EXPECT_TRUE(OrmTest::hooks().empty());

    employee->salary = 200.0;
    session.save();
    // Changing only Employee's salary also emits a no-op SET id=id on tblPerson; a later change
    // confined to tblPerson writes that table alone.
    EXPECT_EQ(db->takeSql(), "UPDATE tblPerson SET id=id WHERE id=5\nUPDATE tblEmployee SET SALARY=? WHERE id=5\n");

    employee->age = 31;
    session.save();
    EXPECT_EQ(db->takeSql(), "UPDATE tblPerson SET AGE=? WHERE id=5\n");
    EXPECT_EQ(OrmTest::hooks(), (std::vector<std::string>{"beforeSave", "afterSave", "beforeSave", "afterSave"}));
}

TEST_F(OrmSql, LoadingLockingErasingAndTheMapForm)
{
    db->results.push_back(employeeRow(5, "Ann", 30, 100.5));
    auto employee = session.get<Employee>(5, "Employee");
    // Loading by the object's exact class joins its tables directly, without reading the object
    // row.
    EXPECT_EQ(db->takeSql(), "SELECT * FROM tblPerson t0 JOIN tblEmployee t1 ON t1.id=t0.id WHERE t0.id=5\n");
    EXPECT_EQ(session.get<Employee>(5, "Employee"), employee) << "the same id twice is the same object";
    EXPECT_EQ(employee->toVariant().toJson(), R"({"AGE":30,"ID":5,"NAME":"Ann","SALARY":100.5})");

    employee->lock();
    // lock issues a no-op UPDATE on the object's own class table; an object not written yet issues
    // nothing.
    EXPECT_EQ(db->takeSql(), "UPDATE tblEmployee SET id=id WHERE id=5\n");
    auto fresh = session.create("Person");
    fresh->lock();
    EXPECT_TRUE(db->statements.empty()) << "an object not written yet is not locked";

    employee->erase();
    // For a class without triggers, erase deletes only the object row.
    EXPECT_EQ(db->takeSql(), "DELETE FROM tblOrmObjects WHERE id=5\n");
    EXPECT_TRUE(employee->obsolete());
    EXPECT_EQ(Vorn::Test::messageOf([&] { employee->orm(); }),
              "ORM: The object is obsolete and not attached to any ORM.");

    EXPECT_EQ(Vorn::Test::messageOf([&] { fresh->id(); }), "ORM: Object has no ID yet");
}

TEST_F(OrmSql, ClassOfAnIdComesFromTheObjectRowForClassesWithDescendants)
{
    db->results.push_back(ScriptedResult{{"orm_class"}, {{Variant("employee")}}});
    db->results.push_back(employeeRow(6, "Dee", 50, 1.0));
    // Person has descendants, so the session first reads orm_class to learn the real class
    // ('employee') and then loads with Employee's join.
    auto person = session.get<Person>(6, "Person");
    EXPECT_EQ(db->takeSql(), "SELECT orm_class FROM tblOrmObjects WHERE id=6\n"
                             "SELECT * FROM tblPerson t0 JOIN tblEmployee t1 ON t1.id=t0.id WHERE t0.id=6\n");
    EXPECT_EQ(person->modelClass()->name(), "Employee");
    EXPECT_EQ(Vorn::Test::messageOf([&] { session.get<Note>(6, "Note"); }),
              "ORM: Object is of another class | id=6 | class=Employee | expected=Note");

    // Id 0 gives nullptr without any query. With false as the third argument, a missing object row
    // also gives nullptr, while the default throws ObjectNotFoundException.
    EXPECT_EQ(session.get<Person>(0, "Person", false), nullptr);
    EXPECT_TRUE(db->statements.empty());
    EXPECT_EQ(session.get<Person>(8, "Person", false), nullptr) << "no object row";
    EXPECT_THROW(session.get<Person>(8, "Person"), Vorn::Orm::ObjectNotFoundException);
    db->statements.clear();

    db->results.push_back(ScriptedResult{{"orm_class"}, {{Variant("ghost")}}});
    EXPECT_EQ(Vorn::Test::messageOf([&] { session.get<Person>(9, "Person"); }),
              "ORM Model: DB class not found | id=9 | class=ghost");
}

TEST_F(OrmSql, SequencesAndLocks)
{
    struct Case {
        int64_t generator;
        bool increment;
        std::string result;
    };
    for (const Case& test : std::vector<Case>{
             {1073741823, true, "1073741823"},
             {1073741824, true, "Session::nextId(): The ID for the 'genX' sequence cannot fit the 32b integer!"},
             {499, false, "500"}}) {
        // Each case scripts the generator's reply and expects either the number or the error text.
        db->results.push_back(idResult(test.generator));
        std::string result;
        try {
            // Without increment the generator is read with GEN_ID(...,0) and the reply plus one is
            // returned, so 499 gives 500.
            result = std::to_string(session.nextId("genX", test.increment));
        } catch (const Vorn::Orm::Exception& e) {
            result = e.what();
        }
        EXPECT_EQ(result, test.result);
    }
    EXPECT_EQ(db->takeSql(),
              "SELECT GEN_ID(genX,1) AS id FROM RDB$DATABASE\nSELECT GEN_ID(genX,1) AS id FROM RDB$DATABASE\n"
              "SELECT GEN_ID(genX,0) AS id FROM RDB$DATABASE\n");
    // setNextId(500) sets the generator to 499, so the next increment yields 500; peekNextObjectId
    // adds one to the current value, so 3 gives 4.
    session.setNextId("genX", 500);
    session.lock(12);
    db->results.push_back(idResult(3));
    EXPECT_EQ(session.peekNextObjectId(), 4);
    EXPECT_EQ(db->takeSql(), "SET GENERATOR genX TO 499\n"
                             "UPDATE OR INSERT INTO tblOrmLocks (id) VALUES (12) MATCHING (id)\n"
                             "SELECT GEN_ID(genOrmObjectId,0) AS id FROM RDB$DATABASE\n");
    // The sequence name is validated before any SQL is built, so no statement is sent.
    EXPECT_EQ(Vorn::Test::messageOf([&] { session.nextId("g;DROP TABLE x", true); }),
              "ORM: Invalid sequence name | name=g;DROP TABLE x");
    EXPECT_TRUE(db->statements.empty());
}

TEST_F(OrmSql, NewIdsBeyondTheRangeAreRefused)
{
    db->results.push_back(idResult(int64_t(1) << 31));
    auto person = session.create("Person");
    // A reply of 2^31 does not fit a signed 32-bit id; constructed() throws, and the object is
    // still reported as created.
    EXPECT_EQ(Vorn::Test::messageOf([&] { person->constructed(); }),
              "ORM: The new object ID cannot fit the 32b integer | id=2147483648 | class=Person");
    EXPECT_TRUE(person->created());
}

TEST_F(OrmSql, EraseByIdNeedsTriggersAndForgetsTheObject)
{
    // Erase by id is allowed only for trigger classes, and the class is checked before any SQL.
    // With one affected row scripted, erase returns true.
    EXPECT_EQ(Vorn::Test::messageOf([&] { session.erase(5, "Person"); }),
              "ORM: erase is supported only on classes with the ORM triggers | id=5 | class=Person");
    EXPECT_EQ(Vorn::Test::messageOf([&] { session.erase(5, "Nope"); }),
              "ORM Model: Class not found | id=5 | class=Nope");
    db->rowCounts.push_back(1);
    EXPECT_TRUE(session.erase(5, "Note"));
    EXPECT_EQ(db->takeSql(), "DELETE FROM tblNote WHERE id=5\n");
}

TEST_F(OrmSql, TransactionsAndTheirActions)
{
    // A session holds one transaction at a time.
    EXPECT_EQ(Vorn::Test::messageOf([&] { session.beginTx(); }), "Nested transaction not supported.");
    EXPECT_FALSE(tx->nested());
    std::vector<std::string> order;
    // Before-commit actions run ahead of the database commit (commits still 0). One added while
    // they run, 'a', also runs in this commit.
    tx->beforeCommit("b", [&] {
        order.push_back("before b, commits=" + std::to_string(db->commits));
        tx->beforeCommit("a", [&] { order.push_back("before a, commits=" + std::to_string(db->commits)); });
    });
    tx->afterCommit([&] { order.push_back("after 1"); });
    tx->afterCommit("k", [&] { order.push_back("after k"); });
    // The expected order puts the named action 'k' after both unnamed ones, though it was added
    // between them.
    tx->afterCommit([&] { order.push_back("after 2"); });
    auto employee = loadedEmployee();
    db->execute("UPDATE x SET y=1");
    tx->commit();
    EXPECT_EQ(order, (std::vector<std::string>{"before b, commits=0", "before a, commits=0", "after 1", "after 2",
                                               "after k"}));
    EXPECT_TRUE(tx->finished());
    EXPECT_TRUE(employee->obsolete()) << "everything handed out is obsolete after commit";
    // After commit the session has no transaction, so tx() and create() throw until a new one
    // begins.
    EXPECT_THROW(session.tx(), Vorn::Orm::TransactionRequiredException);
    EXPECT_THROW(session.create("Person"), Vorn::Orm::TransactionRequiredException);

    int ran = 0;
    {
        // Leaving this scope destroys the uncommitted transaction, which rolls back and drops its
        // after-commit action.
        auto second = session.beginTx();
        second->afterCommit([&] { ++ran; });
        loadedEmployee();
    }
    EXPECT_EQ(db->rollbacks, 1) << "a transaction dropped without commit rolls back";
    EXPECT_EQ(ran, 0);
    EXPECT_FALSE(session.isTx());
}

TEST(OrmSqlConfig, TheConfiguredClassColumnIsUsedEverywhere)
{
    // The configured object table, class column and id sequence must appear in every generated
    // statement.
    Vorn::Orm::Config config;
    config.objectInfoTable = "objs";
    config.objectInfoClassColumn = "kind";
    config.idSequence = "genIds";
    Vorn::Orm::Model::Model model(config);
    OrmTest::defineAll(model);
    model.setConfigured();
    auto db = std::make_shared<RecordingConnection>();
    Vorn::Orm::Session session(&model, nullptr);
    session.open(db);
    auto tx = session.beginTx();
    session.create("Person", 3)->constructed();
    db->results.push_back(idResult(4));
    session.create("Person")->constructed();
    db->results.push_back(ScriptedResult{{"kind"}, {{Variant("person")}}});
    session.get<Person>(8, "Person", false);
    EXPECT_EQ(db->takeSql(), "INSERT INTO objs (id, kind) VALUES (?, ?)\n"
                             "INSERT INTO tblPerson (id) VALUES (?)\n"
                             "INSERT INTO objs (id, kind) VALUES (GEN_ID(genIds,1), ?) RETURNING id\n"
                             "INSERT INTO tblPerson (id) VALUES (?)\n"
                             "SELECT kind FROM objs WHERE id=8\n"
                             "SELECT * FROM tblPerson t0 WHERE t0.id=8\n");
}
