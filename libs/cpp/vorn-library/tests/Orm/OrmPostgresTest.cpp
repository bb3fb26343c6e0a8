// The whole ORM on PostgreSQL through psqlODBC, with the PostgreSQL dialect.
#include "OrmTestModel.h"
#include "support/CaptureLog.h"
#include "support/ManualClock.h"
#include "support/PostgresCluster.h"
#include "support/TestSupport.h"

#include <Vorn/Db/Odbc/Connection.h>
#include <Vorn/Db/Odbc/DriverException.h>
#include <Vorn/Events/Manager.h>
#include <Vorn/Json/Reader.h>
#include <Vorn/Orm/Changes/EventObjectsChanged.h>
#include <Vorn/Orm/Exception.h>
#include <Vorn/Orm/Session.h>
#include <Vorn/Orm/SessionFactory.h>
#include <Vorn/Orm/Tx.h>

#include <gtest/gtest.h>

#include <thread>

using OrmTest::Employee;
using OrmTest::Note;
using OrmTest::Person;
using Vorn::Test::PostgresCluster;

namespace {

// Person and Employee rows reference their parent row and cascade on delete. Note has no such key;
// its triggers insert its object row with class 'note' and delete it.
const char* Schema = R"(
CREATE SEQUENCE genOrmObjectId;
CREATE TABLE tblOrmObjects (id INTEGER PRIMARY KEY, orm_class VARCHAR(64) NOT NULL);
CREATE TABLE tblOrmLocks (id INTEGER PRIMARY KEY);
CREATE TABLE tblPerson (id INTEGER PRIMARY KEY REFERENCES tblOrmObjects (id) ON DELETE CASCADE, NAME VARCHAR(40), AGE INTEGER);
CREATE TABLE tblEmployee (id INTEGER PRIMARY KEY REFERENCES tblPerson (id) ON DELETE CASCADE, SALARY DOUBLE PRECISION);
CREATE TABLE tblNote (id INTEGER PRIMARY KEY, TEXT VARCHAR(100));
CREATE FUNCTION note_insert() RETURNS trigger AS $$
BEGIN INSERT INTO tblOrmObjects (id, orm_class) VALUES (NEW.id, 'note'); RETURN NEW; END $$ LANGUAGE plpgsql;
CREATE FUNCTION note_delete() RETURNS trigger AS $$
BEGIN DELETE FROM tblOrmObjects WHERE id = OLD.id; RETURN OLD; END $$ LANGUAGE plpgsql;
CREATE TRIGGER note_insert AFTER INSERT ON tblNote FOR EACH ROW EXECUTE FUNCTION note_insert();
CREATE TRIGGER note_delete AFTER DELETE ON tblNote FOR EACH ROW EXECUTE FUNCTION note_delete();
)";

class OrmPostgres : public ::testing::Test {
protected:
    void SetUp() override
    {
        Vorn::Test::OdbcIni::install();
        std::string why;
        cluster = PostgresCluster::shared(&why);
        // The test is skipped when no PostgreSQL cluster is reachable. Otherwise each test gets a
        // fresh database loaded with the schema and a factory caching two objects.
        if (cluster == nullptr)
            GTEST_SKIP() << "no PostgreSQL server on this machine: " << why;
        database = cluster->createDatabase("orm");
        cluster->psql(Schema, database);
        factory = makeFactory(2, nullptr);
        OrmTest::hooks().clear();
    }

    // Builds a session factory whose connector opens and counts one ODBC connection per pooled
    // session. The model is defined and configured before the factory is returned.
    std::unique_ptr<Vorn::Orm::SessionFactory> makeFactory(int cacheSize, std::shared_ptr<Vorn::TimeSource> time)
    {
        Vorn::Orm::Config config;
        config.cacheSize = cacheSize;
        config.dialect = std::make_shared<Vorn::Orm::PostgreSqlDialect>();
        const std::string connectionString = cluster->odbcConnectionString(database);
        auto made = std::make_unique<Vorn::Orm::SessionFactory>(
            log, events,
            [connectionString, this] {
                ++connectionsOpened;
                auto connection = std::make_unique<Vorn::Db::Odbc::Connection>(log);
                connection->open(connectionString);
                return connection;
            },
            config, std::move(time));
        OrmTest::defineAll(made->model());
        made->configured();
        return made;
    }

    // Creates a Person with a generated id inside the caller's transaction and returns that id
    // without committing.
    int createPerson(Vorn::Orm::Session& session, const std::string& name, int age)
    {
        auto person = std::static_pointer_cast<Person>(session.create("Person"));
        person->name = name;
        person->age = age;
        person->constructed();
        return person->id();
    }

    /// A person created and committed by a session of its own.
    int committedPerson(const std::string& name, int age)
    {
        auto session = factory->create();
        auto tx = session->beginTx();
        const int id = createPerson(*session, name, age);
        tx->commit();
        return id;
    }

    // Runs SQL through psql outside the ORM; each result row ends in a newline, with columns
    // separated by '|'.
    std::string sql(const std::string& text) { return cluster->psql(text, database); }

    PostgresCluster* cluster = nullptr;
    std::string database;
    std::shared_ptr<Vorn::Test::CaptureLog> log = std::make_shared<Vorn::Test::CaptureLog>();
    std::shared_ptr<Vorn::Events::Manager> events = std::make_shared<Vorn::Events::Manager>(log);
    std::atomic<int> connectionsOpened{0};
    std::unique_ptr<Vorn::Orm::SessionFactory> factory;
};

} // namespace

TEST_F(OrmPostgres, CreateLoadUpdateErase)
{
    auto session = factory->create();
    int id = 0;
    std::shared_ptr<Employee> made;
    {
        auto tx = session->beginTx();
        made = std::static_pointer_cast<Employee>(session->create("Employee"));
        made->name = std::string("Zoë");
        made->age = 41;
        made->salary = 1234.5;
        made->constructed();
        id = made->id();
        bool ran = false;
        tx->afterCommit([&] { ran = true; });
        tx->commit();
        EXPECT_TRUE(ran);
    }
    // Commit leaves every handed-out object obsolete, so made is not used for later work.
    EXPECT_TRUE(made->obsolete());
    EXPECT_EQ(OrmTest::hooks(), (std::vector<std::string>{"beforeSave", "afterSave", "afterConstruct"}));
    EXPECT_EQ(sql("SELECT o.orm_class, p.name, p.age, e.salary FROM tblOrmObjects o JOIN tblPerson p ON p.id=o.id "
                  "JOIN tblEmployee e ON e.id=o.id WHERE o.id=" +
                  std::to_string(id)),
              "employee|Zoë|41|1234.5\n");

    OrmTest::hooks().clear();
    {
        auto tx = session->beginTx();
        // Asking for Person by an Employee's id still yields an Employee, chosen from the object
        // row's class.
        auto loaded = session->get<Employee>(id, "Person");
        EXPECT_EQ(loaded->modelClass()->name(), "Employee");
        EXPECT_EQ(loaded->name.get(), "Zoë");
        EXPECT_EQ(loaded->salary.get(), 1234.5);
        EXPECT_EQ(session->get<Employee>(id, "Employee"), loaded) << "the same id twice is the same object";
        loaded->salary = 2000.25;
        tx->commit();
        EXPECT_TRUE(loaded->obsolete());
    }
    EXPECT_EQ(sql("SELECT salary FROM tblEmployee WHERE id=" + std::to_string(id)), "2000.25\n");
    {
        auto tx = session->beginTx();
        session->get<Employee>(id, "Employee")->erase();
        tx->commit();
    }
    // The salary update contributes the save pair, and the erase adds the delete pair.
    EXPECT_EQ(OrmTest::hooks(), (std::vector<std::string>{"beforeSave", "afterSave", "beforeDelete", "afterDelete"}));
    // Deleting the object row cascades, leaving no class rows behind.
    EXPECT_EQ(sql("SELECT count(*) FROM tblOrmObjects"), "0\n");
    {
        auto tx = session->beginTx();
        EXPECT_EQ(session->get<Employee>(id, "Employee", false), nullptr)
            << "an erased object is not served from the cache";
        EXPECT_THROW(session->get<Employee>(id, "Employee"), Vorn::Orm::ObjectNotFoundException);
    }

    // A class whose rows database triggers maintain.
    {
        auto tx = session->beginTx();
        auto note = std::static_pointer_cast<Note>(session->create("Note"));
        note->text = std::string("it's");
        note->constructed();
        const int noteId = note->id();
        tx->commit();
        EXPECT_EQ(sql("SELECT orm_class FROM tblOrmObjects WHERE id=" + std::to_string(noteId)), "note\n");
        auto second = session->beginTx();
        // Erase by id works here because Note has triggers, and the delete trigger removes the
        // object row.
        EXPECT_TRUE(session->erase(noteId, "Note"));
        second->commit();
        EXPECT_EQ(sql("SELECT count(*) FROM tblOrmObjects"), "0\n");
    }
}

TEST_F(OrmPostgres, SequencesThroughTheDialect)
{
    auto session = factory->create();
    auto tx = session->beginTx();
    const int peeked = session->peekNextObjectId();
    EXPECT_EQ(session->peekNextObjectId(), peeked) << "peeking leaves the generator";
    EXPECT_EQ(session->nextId("genOrmObjectId", true), peeked);
    session->setNextId("genOrmObjectId", 500);
    EXPECT_EQ(session->nextId("genOrmObjectId", true), 500);
    EXPECT_EQ(createPerson(*session, "x", 1), 501);
    session->setNextId("genOrmObjectId", 1073741824);
    EXPECT_THROW(session->nextId("genOrmObjectId", true), Vorn::Orm::Exception);
}

TEST_F(OrmPostgres, PoolServesOneHundredTakingsAndRollsBackOpenTransactions)
{
    // Each session goes straight back to the pool, so one session serves all 100 takings, and the
    // 100th giving back destroys it.
    for (int i = 0; i < 100; ++i)
        factory->create();
    EXPECT_EQ(factory->metrics().sessionsCreated, 1);
    std::unique_ptr<Vorn::Orm::Tx> forgotten; // the caller gives the session back without ending it
    {
        auto session = factory->create();
        EXPECT_EQ(factory->metrics().sessionsCreated, 2) << "the hundredth giving back destroyed the first session";
        forgotten = session->beginTx();
        createPerson(*session, "left open", 1);
    }
    // Giving back a session whose transaction is still open rolls that transaction back, so the
    // person never reaches the table.
    EXPECT_TRUE(forgotten->finished());
    EXPECT_EQ(sql("SELECT count(*) FROM tblPerson"), "0\n");
    auto reused = factory->create();
    EXPECT_FALSE(reused->isTx()) << "a session comes back clean";
    const auto metrics = factory->metrics();
    EXPECT_EQ(metrics.sessionsCreated, 2);
    EXPECT_EQ(metrics.sessionsInUse, 1);
    // 102 is the 100 loop takings, the scoped session and reused.
    EXPECT_EQ(metrics.sessionsHandedOut, 102);
}

TEST_F(OrmPostgres, IdleSessionsExpire)
{
    auto clock = std::make_shared<Vorn::Test::ManualClock>();
    auto timed = makeFactory(10, clock);
    timed->create();
    timed->create();
    EXPECT_EQ(timed->metrics().sessionsCreated, 1);
    // After 30001 ms on the manual clock the idle session is not reused, and a second one is
    // opened.
    clock->advance(std::chrono::milliseconds(30001));
    timed->create();
    EXPECT_EQ(timed->metrics().sessionsCreated, 2);
}

TEST_F(OrmPostgres, TwoSessionsLockingOneId)
{
    auto first = factory->create();
    auto second = factory->create();
    auto firstTx = first->beginTx();
    first->lock(7);
    std::atomic<int> outcome{0}; // 1 locked, 2 recoverable, 3 other
    std::thread waiter([&] {
        auto tx = second->beginTx();
        try {
            second->lock(7);
            outcome = 1;
        } catch (const Vorn::Db::Odbc::RecoverableException&) {
            outcome = 2;
        } catch (...) {
            outcome = 3;
        }
    });
    // Polls until exactly one backend of this database waits on a lock, which shows the second
    // session is blocked in lock(7).
    const bool waiting = Vorn::Test::waitFor([&] {
        return sql("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type='Lock' AND datname='" + database +
                   "'") == "1\n";
    });
    EXPECT_TRUE(waiting) << "the second session waits for the first";
    EXPECT_EQ(outcome.load(), 0);
    // Once the first session commits, the waiting lock fails with a recoverable error instead of
    // succeeding.
    firstTx->commit();
    waiter.join();
    EXPECT_EQ(outcome.load(), 2) << "a serialisation failure is worth repeating";
}

TEST_F(OrmPostgres, CacheServesLoadsAndFollowsChanges)
{
    std::vector<int> ids;
    {
        auto session = factory->create();
        auto tx = session->beginTx();
        for (int i = 0; i < 3; ++i)
            ids.push_back(createPerson(*session, "p" + std::to_string(i), i));
        // Not committed yet: nothing is cached, so nobody can read an uncommitted object.
        EXPECT_EQ(factory->metrics().cache.size, 0);
        tx->commit();
    }
    EXPECT_EQ(factory->metrics().cache.size, 2) << "capacity 2: the oldest new object was evicted";

    auto session = factory->create();
    // Each read runs in its own transaction, so every call goes through the session and cache
    // again rather than reusing the obsolete object.
    auto read = [&](int id) {
        auto tx = session->beginTx();
        auto person = session->get<Person>(id, "Person");
        std::string name = person->name.get();
        tx->commit();
        return name;
    };
    const int64_t hits = factory->metrics().cache.hits;
    EXPECT_EQ(read(ids[2]), "p2");
    EXPECT_EQ(factory->metrics().cache.hits, hits + 1);

    // This UPDATE bypasses the ORM. Only the raised EventObjectsChanged, naming class 'person',
    // the id and the new NAME, makes the cache take the change.
    sql("UPDATE tblPerson SET name='changed' WHERE id=" + std::to_string(ids[2]));
    EXPECT_EQ(read(ids[2]), "p2") << "the cache does not see a change nobody announced";
    events->raise(Vorn::Orm::Changes::EventObjectsChanged::name("model"),
                  Vorn::Orm::Changes::EventObjectsChanged(
                      Vorn::Json::parse(R"({"objects":{"person":[{"id":)" + std::to_string(ids[2]) +
                                        R"(,"action":0,"columns":{"NAME":"changed"}}]}})")));
    EXPECT_EQ(read(ids[2]), "changed");

    // A rolled-back creation leaves no phantom anywhere.
    int phantom = 0;
    {
        auto tx = session->beginTx();
        phantom = createPerson(*session, "phantom", 9);
        tx->rollback();
    }
    auto tx = session->beginTx();
    EXPECT_EQ(session->get<Person>(phantom, "Person", false), nullptr);
}

TEST_F(OrmPostgres, AnUpdateCommittedElsewhereEvictsTheCachedObject)
{
    const int id = committedPerson("before", 1);
    auto reader = factory->create();
    auto writer = factory->create();
    {
        auto tx = writer->beginTx();
        // A commit in one session that changes a cached object evicts it, so another session of
        // the same factory reads the new name.
        writer->get<Person>(id, "Person")->name = std::string("after");
        tx->commit();
    }
    auto tx = reader->beginTx();
    EXPECT_EQ(reader->get<Person>(id, "Person")->name.get(), "after");
}

TEST_F(OrmPostgres, ACommitAfterACaughtFailureIsRefused)
{
    auto session = factory->create();
    {
        auto tx = session->beginTx();
        createPerson(*session, "A", 1);
        // The failed statement is caught inside the transaction, and work continues. Commit then
        // throws DbException, and nothing from the transaction persists.
        EXPECT_THROW(session->db()->execute("SELECT 1/0"), Vorn::Db::Odbc::DriverException);
        createPerson(*session, "B", 2);
        EXPECT_THROW(tx->commit(), Vorn::Db::DbException);
    }
    EXPECT_EQ(sql("SELECT count(*) FROM tblPerson"), "0\n") << "neither A nor B alone";
    // The session is usable again: a new transaction commits normally.
    auto tx = session->beginTx();
    createPerson(*session, "C", 3);
    tx->commit();
    EXPECT_EQ(sql("SELECT name FROM tblPerson"), "C\n");
}

TEST_F(OrmPostgres, LockedIncrementsThroughTheCacheLoseNothing)
{
    // Eight threads of the pool, each lock(id), get, increment, commit, with the object cache on:
    // a session that takes the lock right after another's commit must not read the copy the
    // cache held before that commit.
    const int id = committedPerson("counter", 0);
    constexpr int Threads = 8;
    constexpr int IncrementsEach = 25;
    std::atomic<int> committed{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        // Each thread takes a fresh pooled session per try. A recoverable failure repeats the try;
        // any other error is counted and ends the thread.
        threads.emplace_back([&] {
            for (int done = 0; done < IncrementsEach;) {
                auto session = factory->create();
                try {
                    auto tx = session->beginTx();
                    session->lock(id);
                    auto person = session->get<Person>(id, "Person");
                    person->age = person->age.get() + 1;
                    tx->commit();
                    ++committed;
                    ++done;
                } catch (const Vorn::Db::Odbc::RecoverableException&) {
                    // a serialisation failure: the transaction is repeated
                } catch (...) {
                    ++failures;
                    return;
                }
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    ASSERT_EQ(failures.load(), 0);
    EXPECT_EQ(committed.load(), Threads * IncrementsEach);
    // 8 threads × 25 increments gives 200 only if no increment was lost.
    EXPECT_EQ(sql("SELECT age FROM tblPerson WHERE id=" + std::to_string(id)),
              std::to_string(Threads * IncrementsEach) + "\n");
}
