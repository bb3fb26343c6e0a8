// 10,000 single-row SELECTs by primary key and 10,000 single-row INSERTs in one transaction,
// through Vorn::Db::Odbc on psqlODBC and through libpq (PQexecParams) against the same
// private PostgreSQL; then ORM object loads from the object cache and from the database.
#include "PostgresCluster.h"

#include <Vorn/Db/Command.h>
#include <Vorn/Db/Odbc/Connection.h>
#include <Vorn/Db/Recordset.h>
#include <Vorn/Events/Manager.h>
#include <Vorn/Log/LogNull.h>
#include <Vorn/Orm/Model/Model.h>
#include <Vorn/Orm/Object.h>
#include <Vorn/Orm/Session.h>
#include <Vorn/Orm/SessionFactory.h>
#include <Vorn/Orm/Tx.h>
#include <Vorn/Orm/Value.h>

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

// Rows is both the number of rows in items (generate_series 1..10000 below) and the number of
// inserts per round.
constexpr int Rows = 10000;

struct Database {
    std::unique_ptr<Vorn::Test::PostgresCluster> cluster;
    // This name must match the CREATE DATABASE below; both connection strings are built from it.
    std::string name = "bench";
};

Database& database()
{
    // The database is set up by a lambda the first time database() is called; later calls return
    // the same Database. main makes that first call so a startup failure is caught there.
    static Database db = [] {
        Database made;
        made.cluster = std::make_unique<Vorn::Test::PostgresCluster>();
        // The first psql call runs against the default database to create bench; the second call
        // targets bench. tblOrmObjects gives each id 1..10000 the class name 'item', which
        // Item::define maps to Item, and tblItem holds the properties. ANALYZE gives the planner
        // statistics before the timed queries.
        made.cluster->psql("CREATE DATABASE bench");
        made.cluster->psql("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT, value INTEGER);"
                           "INSERT INTO items SELECT g, 'item ' || g, g * 7 FROM generate_series(1, 10000) g;"
                           "CREATE TABLE sink (id INTEGER, name TEXT, value INTEGER);"
                           "CREATE SEQUENCE genOrmObjectId;"
                           "CREATE TABLE tblOrmObjects (id INTEGER PRIMARY KEY, orm_class VARCHAR(64));"
                           "CREATE TABLE tblItem (id INTEGER PRIMARY KEY, NAME TEXT, VALUE INTEGER);"
                           "INSERT INTO tblOrmObjects SELECT g, 'item' FROM generate_series(1, 10000) g;"
                           "INSERT INTO tblItem SELECT g, 'item ' || g, g FROM generate_series(1, 10000) g;"
                           "ANALYZE;",
                           "bench");
        return made;
    }();
    return db;
}

std::unique_ptr<Vorn::Db::Odbc::Connection> odbc()
{
    // Each call opens a fresh connection with a log that discards everything.
    auto connection = std::make_unique<Vorn::Db::Odbc::Connection>(std::make_shared<Vorn::Log::LogNull>());
    connection->open(database().cluster->odbcConnectionString(database().name));
    return connection;
}

PGconn* libpq()
{
    PGconn* connection = PQconnectdb(database().cluster->libpqConnectionString(database().name).c_str());
    if (PQstatus(connection) != CONNECTION_OK)
        throw std::runtime_error(PQerrorMessage(connection));
    return connection;
}

void pqCommand(PGconn* connection, const char* sql)
{
    // The result is freed before the status check; the error text comes from the connection, not
    // from the freed result.
    PGresult* result = PQexec(connection, sql);
    const auto status = PQresultStatus(result);
    PQclear(result);
    if (status != PGRES_COMMAND_OK)
        throw std::runtime_error(PQerrorMessage(connection));
}

void BM_OdbcSelectByKey(benchmark::State& state)
{
    auto db = odbc();
    auto rs = db->createRecordset();
    int id = 0;
    int64_t sum = 0;
    // The Command is rebuilt and its parameter bound on every iteration, so that cost is timed.
    // ids cycle through 1..Rows, each of which exists.
    for (auto _ : state) {
        Vorn::Db::Command select;
        select.setSql("SELECT name, value FROM items WHERE id=?");
        select.addParam(id % Rows + 1);
        rs->open(select);
        // Adding both columns to sum keeps the fetched values in use, and sum is passed to
        // DoNotOptimize after the loop.
        sum += rs->getInt("value") + static_cast<int64_t>(rs->getString("name").size());
        ++id;
    }
    db->rollback();
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations());
}

void BM_LibpqSelectByKey(benchmark::State& state)
{
    PGconn* db = libpq();
    // All reads run inside one READ COMMITTED transaction, which is committed after the loop.
    pqCommand(db, "BEGIN ISOLATION LEVEL READ COMMITTED");
    int id = 0;
    int64_t sum = 0;
    for (auto _ : state) {
        const std::string key = std::to_string(id % Rows + 1);
        const char* values[] = {key.c_str()};
        // The key is sent as text with no parameter types, so the server infers the type, and
        // results come back in text format. Column 1 is parsed with atoi, and the length of column
        // 0 is added.
        PGresult* result =
            PQexecParams(db, "SELECT name, value FROM items WHERE id=$1", 1, nullptr, values, nullptr, nullptr, 0);
        // Exactly one row is expected, since every id from 1 to Rows is present.
        if (PQresultStatus(result) != PGRES_TUPLES_OK || PQntuples(result) != 1)
            throw std::runtime_error(PQerrorMessage(db));
        sum += std::atoi(PQgetvalue(result, 0, 1)) + static_cast<int64_t>(std::string(PQgetvalue(result, 0, 0)).size());
        PQclear(result);
        ++id;
    }
    pqCommand(db, "COMMIT");
    PQfinish(db);
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations());
}

void BM_OdbcInsert10kInOneTransaction(benchmark::State& state)
{
    auto db = odbc();
    for (auto _ : state) {
        for (int i = 0; i < Rows; ++i) {
            Vorn::Db::Command insert;
            insert.setSql("INSERT INTO sink (id, name, value) VALUES (?, ?, ?)");
            insert.addParam(i);
            insert.addParam(std::string("row"));
            insert.addParam(i * 3);
            db->execute(insert);
        }
        db->commit();
        // TRUNCATE and its commit run with timing paused, so each timed round inserts into an
        // empty sink.
        state.PauseTiming();
        db->execute("TRUNCATE sink");
        db->commit();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * Rows);
}

void BM_LibpqInsert10kInOneTransaction(benchmark::State& state)
{
    PGconn* db = libpq();
    for (auto _ : state) {
        // An explicit BEGIN and COMMIT wrap the 10,000 inserts; the TRUNCATE that follows runs in
        // its own implicit transaction.
        pqCommand(db, "BEGIN");
        for (int i = 0; i < Rows; ++i) {
            const std::string id = std::to_string(i);
            const std::string value = std::to_string(i * 3);
            const char* values[] = {id.c_str(), "row", value.c_str()};
            PGresult* result = PQexecParams(db, "INSERT INTO sink (id, name, value) VALUES ($1, $2, $3)", 3, nullptr,
                                            values, nullptr, nullptr, 0);
            if (PQresultStatus(result) != PGRES_COMMAND_OK)
                throw std::runtime_error(PQerrorMessage(db));
            PQclear(result);
        }
        pqCommand(db, "COMMIT");
        state.PauseTiming();
        pqCommand(db, "TRUNCATE sink");
        state.ResumeTiming();
    }
    PQfinish(db);
    state.SetItemsProcessed(state.iterations() * Rows);
}

// The name and value properties map to the NAME and VALUE columns of tblItem.
class Item : public Vorn::Orm::Object {
public:
    Vorn::Orm::Value<std::string> name;
    Vorn::Orm::Value<int> value;

    static void define(Vorn::Orm::Model::Model& model)
    {
        auto& c = model.addClass<Item>("Item", Vorn::Orm::Model::Model::rootClassName(), "tblItem");
        // The probe object is used only to compute member offsets for addProperty.
        Item probe;
        c.addProperty(probe.propertyOffset(probe.name), "name");
        c.addProperty(probe.propertyOffset(probe.value), "value");
        c.setDbClassName("item");
        // Marking the class cachable lets the factory's object cache serve loads whenever
        // cacheSize is above zero.
        c.setCachable(true);
    }
};

std::unique_ptr<Vorn::Orm::SessionFactory> ormFactory(int cacheSize)
{
    auto log = std::make_shared<Vorn::Log::LogNull>();
    Vorn::Orm::Config config;
    config.cacheSize = cacheSize;
    config.dialect = std::make_shared<Vorn::Orm::PostgreSqlDialect>();
    const std::string connectionString = database().cluster->odbcConnectionString(database().name);
    // The connection factory captures the connection string and log by value, so it can still open
    // a new ODBC connection after this function returns.
    auto factory = std::make_unique<Vorn::Orm::SessionFactory>(
        log, std::make_shared<Vorn::Events::Manager>(log),
        [connectionString, log] {
            auto connection = std::make_unique<Vorn::Db::Odbc::Connection>(log);
            connection->open(connectionString);
            return connection;
        },
        config);
    // The model has to be defined before configured() is called.
    Item::define(factory->model());
    factory->configured();
    return factory;
}

void ormLoads(benchmark::State& state, int cacheSize)
{
    auto factory = ormFactory(cacheSize);
    auto session = factory->create();
    const int distinct = 1000;
    // With a cache, ids 1..1000 are loaded once in a warm-up transaction, so the timed loop reads
    // objects that are already cached. With cacheSize 0 the warm-up is skipped.
    if (cacheSize > 0) {
        auto tx = session->beginTx();
        for (int id = 1; id <= distinct; ++id)
            session->get<Item>(id, "Item");
        tx->commit();
    }
    int id = 0;
    int64_t sum = 0;
    // Each load runs in its own transaction. ids cycle through 1..1000, the same range as the
    // warm-up.
    for (auto _ : state) {
        auto tx = session->beginTx();
        sum += session->get<Item>(id % distinct + 1, "Item")->value.get();
        tx->commit();
        ++id;
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations());
    const auto metrics = factory->metrics();
    // cacheHits counts the factory's cache hits over both the warm-up and the loop, which
    // separates loads served from the cache from loads read from the database.
    state.counters["cacheHits"] = static_cast<double>(metrics.cache.hits);
}

void BM_OrmLoadFromCache(benchmark::State& state)
{
    ormLoads(state, 10000);
}

void BM_OrmLoadFromDatabase(benchmark::State& state)
{
    ormLoads(state, 0);
}

} // namespace

// The iteration counts are fixed: Rows single-row operations, or three rounds of Rows inserts
// each.
BENCHMARK(BM_OdbcSelectByKey)->Iterations(Rows)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LibpqSelectByKey)->Iterations(Rows)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OdbcInsert10kInOneTransaction)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibpqInsert10kInOneTransaction)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OrmLoadFromCache)->Iterations(Rows)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OrmLoadFromDatabase)->Iterations(Rows)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    try {
        // Setting up the database here means a missing PostgreSQL ends the run with a message and
        // status 0, instead of failing inside a case.
        database();
    } catch (const std::exception& e) {
        std::cerr << "bench_odbc: no private PostgreSQL: " << e.what() << "\n";
        return 0;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
