/*
 * Tests the ODBC Connection and Recordset against SQLite, PostgreSQL through psqlODBC, and a
 * fixture driver that streams values of untold length. The parameterized OdbcDatabase fixture
 * opens one Connection per test with a capturing log and a manual clock, creates a vals table with
 * one column per Variant type from the Backend's type list, and commits so each test starts on an
 * empty transaction. Its roundTrip and textAndBinary helpers insert through a Command and read
 * back through a Recordset on the same connection. The plain tests open their own connections and
 * cover number, date and text conversions, refusal messages, exception choice, connection strings
 * and reconnects. Across them, a failed or refused statement, a failed commit or a lost connection
 * blocks commit until rollback; tests that need PostgreSQL skip when PostgresCluster::shared gives
 * null.
 */
#include "support/CaptureLog.h"
#include "support/ManualClock.h"
#include "support/PostgresCluster.h"
#include "support/TestSupport.h"

#include <Vorn/Date.h>
#include <Vorn/DateTime.h>
#include <Vorn/Db/Command.h>
#include <Vorn/Db/Odbc/Connection.h>
#include <Vorn/Db/Odbc/DriverException.h>
#include <Vorn/Db/Odbc/Recordset.h>
#include <Vorn/Format.h>
#include <Vorn/LongBinary.h>
#include <Vorn/Time.h>

#include <gtest/gtest.h>

#include <charconv>
#include <cstring>

using Vorn::Variant;
using Vorn::Db::Command;
using Vorn::Db::Odbc::Connection;
using Vorn::Test::OdbcIni;
using Vorn::Test::PostgresCluster;

namespace {

// One database under test: the SQL type names for the table's columns and the Variant types
// expected where the database cannot keep the written type.
struct Backend {
    // SetUp compares it with "SQLite" to choose how to connect, and INSTANTIATE_TEST_SUITE_P uses
    // it as the test-name suffix.
    std::string name;
    /// Column types: bool, byte, short, int, int64, float, double, time, date, text, binary, timestamp.
    std::vector<std::string> types;
    /// What a byte reads back as where the database has no one-byte integer.
    Variant::Type byteReadsAs;
    /// SQLite keeps every real number as a double.
    Variant::Type floatReadsAs;
};

// SQLite has a TINYINT that reads back as a one-byte Variant, so only its floats come back
// widened.
const Backend Sqlite{
    "SQLite",
    {"BIT", "TINYINT", "SMALLINT", "INTEGER", "BIGINT", "REAL", "DOUBLE", "TIME", "DATE", "TEXT", "BLOB", "TIMESTAMP"},
    Variant::Type::Byte,
    Variant::Type::Double};
// PostgreSQL has no one-byte integer, so the byte column is a SMALLINT and reads back as Short;
// its REAL keeps a float.
const Backend Postgres{"PostgreSQL",
                       {"BOOLEAN", "SMALLINT", "SMALLINT", "INTEGER", "BIGINT", "REAL", "DOUBLE PRECISION", "TIME",
                        "DATE", "TEXT", "BYTEA", "TIMESTAMP"},
                       Variant::Type::Short,
                       Variant::Type::Float};

// Index i names the column whose type is Backend::types[i] and whose value is values[i] in
// EveryTypeRoundTrips; roundTrip's SELECT lists them in this order so getValue by index lines up.
const std::vector<std::string> Columns = {"cb", "cy", "cs", "ci", "cl", "cf", "cd", "ctm", "cdt", "ctx", "cbin", "cts"};

// Builds a Binary Variant holding exactly the string's bytes, NULs included; an empty string gives
// a zero-length binary and no copy.
Variant binaryOf(const std::string& bytes)
{
    Variant value(Variant::Type::Binary);
    value.binary().alloc(static_cast<int>(bytes.size()));
    if (!bytes.empty())
        std::memcpy(value.binary().data(), bytes.data(), bytes.size());
    return value;
}

// Copies the binary's bytes into a string with an explicit length, so embedded NUL bytes are kept;
// callers check for null first.
std::string bytesOf(const Variant& value)
{
    const Vorn::LongBinary& b = value.binary();
    return std::string(reinterpret_cast<const char*>(b.data()), static_cast<size_t>(b.size()));
}

class OdbcDatabase : public ::testing::TestWithParam<const Backend*> {
protected:
    void SetUp() override
    {
        // The driver configuration has to be installed before any connect.
        OdbcIni::install();
        log = std::make_shared<Vorn::Test::CaptureLog>();
        const Backend& backend = *GetParam();
        // SQLite gets a fresh file in the per-test temporary directory; PostgreSQL gets a new
        // database on the shared server, or the test is skipped with the reason the server gave.
        if (backend.name == "SQLite") {
            connectionString =
                "Driver=" + std::string(OdbcIni::SqliteDriver) + ";Database=" + (dir / "test.db").string();
        } else {
            std::string why;
            cluster = PostgresCluster::shared(&why);
            if (cluster == nullptr)
                GTEST_SKIP() << "no PostgreSQL server on this machine: " << why;
            connectionString = cluster->odbcConnectionString(cluster->createDatabase("odbc"));
        }
        // The manual clock is what the slow-command test advances, so logged durations are exact
        // rather than measured.
        db = std::make_unique<Connection>(log, clock);
        db->open(connectionString);
        // For SQLite this builds "CREATE TABLE vals (id INTEGER PRIMARY KEY, cb BIT, cy TINYINT,
        // ...)"; the commit leaves an empty transaction, which the commit-skipping test relies on.
        std::string ddl = "CREATE TABLE vals (id INTEGER PRIMARY KEY";
        for (size_t i = 0; i < Columns.size(); ++i)
            ddl += ", " + Columns[i] + " " + backend.types[i];
        db->execute(ddl + ")");
        db->commit();
    }

    /// Inserts a row of values (one per column) with id and reads it back as Variants.
    std::vector<Variant> roundTrip(int id, const std::vector<Variant>& values)
    {
        // The remaining values are added one per column in Columns order; a default-constructed
        // Variant writes NULL there.
        Command insert;
        insert.addCol("id", id, false, 0);
        for (size_t i = 0; i < values.size(); ++i)
            insert.addCol(Columns[i], values[i]);
        insert.buildInsert("vals", nullptr);
        // One affected row is expected; committing before the read makes the row part of a
        // finished transaction.
        EXPECT_EQ(db->execute(insert), 1);
        db->commit();
        auto rs = db->createRecordset();
        Command select;
        // Same column order as Columns, so column index i of the result holds values[i].
        select.setSql("SELECT " + std::string("cb,cy,cs,ci,cl,cf,cd,ctm,cdt,ctx,cbin,cts") + " FROM vals WHERE id=?");
        select.addParam(id);
        rs->open(select);
        EXPECT_FALSE(rs->eof());
        // One slot per written value, filled by index from the single row.
        std::vector<Variant> out(values.size());
        for (size_t i = 0; i < values.size(); ++i)
            rs->getValue(static_cast<int>(i), out[i]);
        return out;
    }

    /// Writes a text and a binary into one row and reads them back.
    std::pair<std::string, std::string> textAndBinary(int id, const std::string& text, const std::string& bytes)
    {
        Command insert;
        insert.setSql("INSERT INTO vals (id, ctx, cbin) VALUES (?, ?, ?)");
        insert.addParam(id);
        insert.addParam(text);
        insert.addParam(binaryOf(bytes));
        db->execute(insert);
        auto rs = db->createRecordset();
        // The id is written into the SQL text here rather than bound, so this read goes through
        // plain SQL.
        rs->open("SELECT ctx, cbin FROM vals WHERE id=" + std::to_string(id));
        Variant t, b;
        rs->getValue(0, t);
        rs->getValue(1, b);
        return {t.isNull() ? "<null>" : std::string(t.string()), b.isNull() ? "<null>" : bytesOf(b)};
    }

    Vorn::Test::TempDir dir;
    // Stays null for SQLite; tests check it to run PostgreSQL-only steps.
    PostgresCluster* cluster = nullptr;
    std::string connectionString;
    std::shared_ptr<Vorn::Test::CaptureLog> log;
    std::shared_ptr<Vorn::Test::ManualClock> clock = std::make_shared<Vorn::Test::ManualClock>();
    std::unique_ptr<Connection> db;
};

} // namespace

// Values sit near their type's limits: 200 is beyond a signed byte, the int64 is close to its
// minimum, 2024-02-29 is a leap day, the text is multibyte UTF-8 and the binary holds a NUL and a
// 0xff byte.
TEST_P(OdbcDatabase, EveryTypeRoundTrips)
{
    const std::vector<Variant> values = {Variant(true),
                                         Variant(static_cast<unsigned char>(200)),
                                         Variant(static_cast<short>(-12345)),
                                         Variant(-2000000000),
                                         Variant(int64_t(-9000000000000000000)),
                                         Variant(1.5f),
                                         Variant(-1234.5678),
                                         Variant(Vorn::Time(23, 59, 58)),
                                         Variant(Vorn::Date(2024, 2, 29)),
                                         Variant(std::string("Grüße, 世界")),
                                         binaryOf(std::string("\0\x01\xff", 3)),
                                         Variant(Vorn::DateTime(1999, 12, 31, 23, 59, 59))};
    std::vector<Variant> read = roundTrip(1, values);
    for (size_t i = 0; i < values.size(); ++i) {
        SCOPED_TRACE(Columns[i]);
        // The byte and float columns are compared by value with the type each backend reads them
        // as, and the binary by its bytes; every other column must equal the written Variant.
        if (i == 1) {
            EXPECT_EQ(read[i].type(), GetParam()->byteReadsAs);
            EXPECT_EQ(static_cast<int>(read[i]), 200);
        } else if (i == 5) {
            EXPECT_EQ(read[i].type(), GetParam()->floatReadsAs);
            EXPECT_EQ(static_cast<double>(read[i]), 1.5);
        } else if (i == 10) {
            ASSERT_EQ(read[i].type(), Variant::Type::Binary);
            EXPECT_EQ(bytesOf(read[i]), std::string("\0\x01\xff", 3));
        } else {
            // On failure the read value's text is printed next to the comparison.
            EXPECT_EQ(read[i], values[i]) << read[i].operator std::string();
        }
    }

    // A row of default Variants writes NULL into every column; each must read back as null, not as
    // zero or an empty value.
    std::vector<Variant> nulls = roundTrip(2, std::vector<Variant>(Columns.size()));
    for (size_t i = 0; i < nulls.size(); ++i)
        EXPECT_TRUE(nulls[i].isNull()) << Columns[i];
}

TEST_P(OdbcDatabase, LongTextsAndBinariesAreReadWhole)
{
    // Mixes one-, two-, three- and four-byte UTF-8 sequences to at least 100000 bytes, so piece
    // boundaries can fall inside a character.
    std::string multibyte;
    while (multibyte.size() < 100000)
        multibyte += "aé€𝄞";
    const std::string mib(1024 * 1024, '\x5a');
    // A 1 MiB binary with every 997th byte set to the low byte of its index, so a piece read twice
    // or skipped shows as a mismatch.
    std::string pattern = mib;
    for (size_t i = 0; i < pattern.size(); i += 997)
        pattern[i] = static_cast<char>(i);
    // Texts of 500, 501 and 499 bytes plus a two-byte character straddle a 500-byte first piece;
    // the empty text and an all-NUL binary check the smallest values.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {std::string(500, 'x'), ""},
        {std::string(501, 'y'), std::string("\x07", 1)},
        {std::string(499, 'z') + "é", std::string("\x00\x02", 2)},
        {multibyte, pattern},
        {"", std::string(3, '\0')},
    };
    // Pre-increment gives the cases ids 11 to 15.
    int id = 10;
    for (const auto& [text, bytes] : cases) {
        auto [readText, readBytes] = textAndBinary(++id, text, bytes);
        // Sizes are compared on their own and the contents with EXPECT_TRUE, so a failure reports
        // lengths instead of printing megabyte strings.
        EXPECT_EQ(readText.size(), text.size()) << "text of " << text.size();
        EXPECT_TRUE(readText == text) << "text of " << text.size();
        EXPECT_EQ(readBytes.size(), bytes.size());
        EXPECT_TRUE(readBytes == bytes) << "binary of " << bytes.size();
    }
}

// The first recordset reads ids ascending and the second ci descending; interleaving their reads
// on one connection must give 1 with 30, 2 with 20, 3 with 10.
TEST_P(OdbcDatabase, TwoRecordsetsOnOneConnectionAreIndependent)
{
    for (int id = 1; id <= 3; ++id)
        db->execute("INSERT INTO vals (id, ci) VALUES (" + std::to_string(id) + ", " + std::to_string(id * 10) + ")");
    auto first = db->createRecordset();
    auto second = db->createRecordset();
    first->open("SELECT id FROM vals ORDER BY id");
    second->open("SELECT ci FROM vals ORDER BY id DESC");
    std::vector<int> seen;
    while (!first->eof()) {
        seen.push_back(first->getInt("id"));
        // The column named ci is found by the name "CI".
        seen.push_back(second->getInt("CI"));
        first->next();
        second->next();
    }
    EXPECT_EQ(seen, (std::vector<int>{1, 30, 2, 20, 3, 10}));
    // Both recordsets reach their end after the same three next() calls.
    EXPECT_TRUE(second->eof());
}

// A NUMERIC(10,2) value of 12.5 must read as a double; the static mapping must refuse the two SQL
// type codes the loop passes with the same message.
TEST_P(OdbcDatabase, NumericReadsAsDoubleAndDecimalIsRefused)
{
    db->execute("CREATE TABLE money (n NUMERIC(10,2))");
    db->execute("INSERT INTO money VALUES (12.5)");
    auto rs = db->createRecordset();
    rs->open("SELECT n FROM money");
    EXPECT_DOUBLE_EQ(rs->getDouble("n"), 12.5);
    // Neither test driver reports SQL_DECIMAL (3); other servers do for declared DECIMAL columns.
    for (const int unsupported : {3, -11})
        EXPECT_EQ(Vorn::Test::messageOf([&] { Connection::sqlType2VariantType(unsupported); }),
                  "sqlType2VariantType: unsupported Variant type")
            << unsupported;
}

TEST_P(OdbcDatabase, ErrorsCarryTheStatementAndFreeIt)
{
    // The parameter holds a quote, so the error text must show the value inlined with the quote
    // doubled, as in VALUES ('v''1').
    Command bad;
    bad.setSql("INSERT INTO no_such_table (a) VALUES (?)");
    bad.addParam(std::string("v'1"));
    try {
        db->execute(bad);
        FAIL() << "no exception";
    } catch (const Vorn::Db::Odbc::DriverException& e) {
        EXPECT_NE(std::string(e.what()).find("Native Error Code:"), std::string::npos);
        EXPECT_NE(std::string(e.what()).find("VALUES ('v''1')"), std::string::npos) << e.what();
    }
    // Rolls back the failed transaction so the following statements run on a fresh one.
    db->rollback();
    Command map;
    map.setSql("SELECT ?");
    // A map parameter is refused by the column-size step, before the statement reaches the driver.
    map.addParam(Variant::makeMap());
    EXPECT_EQ(Vorn::Test::messageOf([&] { db->execute(map); }), "columnSize: unsupported Variant type");
    // An UPDATE that matches no row returns 0 and shows the connection still works after both
    // errors.
    EXPECT_EQ(db->execute("UPDATE vals SET ci=1 WHERE id=-1"), 0);
}

TEST_P(OdbcDatabase, CommitIsSkippedWhenEmptyAndRollbackAlwaysRuns)
{
    // Clears what SetUp logged, so only the four lines below are compared.
    log->getAndClear();
    db->commit();
    db->rollback();
    db->execute("INSERT INTO vals (id) VALUES (77)");
    db->commit();
    // A commit with no statements logs a skip, a rollback logs even with queries=0, and the time
    // is 0ms because the manual clock does not move unless told to.
    EXPECT_EQ(log->getAndClear(), "Commit skipped, empty transaction\nRollback | queries=0\n"
                                  "SQL | time=0ms | INSERT INTO vals (id) VALUES (77)\nCommit | queries=1\n");
}

TEST_P(OdbcDatabase, CommitIsRefusedAfterAFailedStatementUntilRollback)
{
    // PostgreSQL rolls the whole transaction back on an error; psqlODBC then either opens a new
    // one for the next statement (7.4-1) or refuses every statement until the rollback (7.4-0);
    // SQLite keeps the statements before the error. In each, committing would keep only part.
    std::vector<std::string> modes = {connectionString};
    // For PostgreSQL both protocol modes are run by rewriting the connection string; the ASSERT
    // makes sure the text to replace is there.
    if (cluster != nullptr) {
        std::string statementMode = connectionString;
        const size_t at = statementMode.find("Protocol=7.4-1");
        ASSERT_NE(at, std::string::npos);
        statementMode.replace(at, std::strlen("Protocol=7.4-1"), "Protocol=7.4-0");
        modes.push_back(statementMode);
    }
    for (const std::string& mode : modes) {
        SCOPED_TRACE(mode);
        Connection conn(nullptr);
        conn.open(mode);
        // An empty, committed table lets the later count of 0 show that nothing of the failed
        // transaction was kept.
        conn.execute("DELETE FROM vals");
        conn.commit();
        conn.execute("INSERT INTO vals (id) VALUES (1)");
        // The error makes the transaction fail; the next insert is attempted either way, since one
        // mode refuses it and the others run it.
        EXPECT_THROW(conn.execute("INSERT INTO no_such_table VALUES (1)"), Vorn::Db::Odbc::DriverException);
        try {
            conn.execute("INSERT INTO vals (id) VALUES (2)");
        } catch (const Vorn::Db::Odbc::DriverException&) {
            // 7.4-0: "current transaction is aborted"
        }
        // Whether the second insert ran or not, the failed flag stays set and commit is refused
        // with the fixed message.
        EXPECT_TRUE(conn.statementFailed());
        EXPECT_EQ(Vorn::Test::messageOf([&] { conn.commit(); }),
                  "Commit refused: a statement failed during the transaction; roll it back first");
        // Only rollback clears the flag.
        conn.rollback();
        EXPECT_FALSE(conn.statementFailed());
        auto rs = conn.createRecordset();
        rs->open("SELECT count(*) AS n FROM vals");
        EXPECT_EQ(rs->getInt("n"), 0) << "nothing of the failed transaction was committed";
        rs->close();
        conn.execute("INSERT INTO vals (id) VALUES (3)");
        conn.commit();
        rs->open("SELECT id FROM vals");
        EXPECT_EQ(rs->getInt("id"), 3) << "after the rollback the connection commits again";
        rs->close();
        // A statement refused before it reached the driver counts too.
        Command map;
        map.setSql("SELECT ?");
        map.addParam(Variant::makeMap());
        EXPECT_THROW(conn.execute(map), Vorn::Db::DbException);
        EXPECT_THROW(conn.commit(), Vorn::Db::DbException);
        conn.rollback();
        // The driver would run the statement up to the NUL: here without its condition.
        conn.execute("INSERT INTO vals (id) VALUES (6)");
        conn.commit();
        // The first 27 characters are "DELETE FROM vals WHERE id=6", so the NUL sits at index 27
        // and the length of 37 has to be passed so the string keeps the tail " AND id=7".
        EXPECT_EQ(
            Vorn::Test::messageOf([&] { conn.execute(std::string("DELETE FROM vals WHERE id=6\0 AND id=7", 37)); }),
            "SQL text with a NUL byte is refused | position=27");
        conn.rollback();
        rs->open("SELECT count(*) AS n FROM vals WHERE id=6");
        // A count of 1 shows the DELETE never ran.
        EXPECT_EQ(rs->getInt("n"), 1);
        rs->close();
    }
    if (cluster != nullptr) {
        // A commit the server refuses ends the transaction there: a second one would commit
        // nothing and report success.
        Connection conn(nullptr);
        conn.open(connectionString);
        // The unique check is deferred, so both inserts of 1 succeed and the violation is only
        // found when the commit runs.
        conn.execute("CREATE TABLE deferred_unique (id int, CONSTRAINT deferred_unique_id UNIQUE (id) "
                     "DEFERRABLE INITIALLY DEFERRED)");
        conn.commit();
        conn.execute("INSERT INTO deferred_unique VALUES (1)");
        conn.execute("INSERT INTO deferred_unique VALUES (1)");
        // The server refuses the first commit; the second is then refused by the connection itself
        // until rollback.
        EXPECT_THROW(conn.commit(), Vorn::Db::Odbc::DriverException);
        EXPECT_EQ(Vorn::Test::messageOf([&] { conn.commit(); }),
                  "Commit refused: a statement failed during the transaction; roll it back first");
        conn.rollback();
        // After the rollback a fresh insert commits normally.
        conn.execute("INSERT INTO deferred_unique VALUES (2)");
        conn.commit();
    }
}

TEST_P(OdbcDatabase, ValuesTheDriverWouldMangleAreRefused)
{
    // Past the parameter limit psqlODBC crashes inside its bind; at the limit it works.
    auto inListOf = [](Command& command, size_t count) {
        std::string sql = "SELECT 7 IN (?";
        for (size_t i = 1; i < count; ++i)
            sql += ",?";
        command.setSql(sql + ") AS found");
        for (size_t i = 0; i < count; ++i)
            command.addParam(static_cast<int>(i));
    };
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // psqlODBC grows its parameter array one bind at a time, and a sanitizer's realloc moves it every
    // time: 32,767 binds take many minutes there (over five under ThreadSanitizer). The limit itself
    // is checked below.
    constexpr bool bindsAtTheLimit = false;
#else
    constexpr bool bindsAtTheLimit = true;
#endif
    // Runs only on PostgreSQL and without a sanitizer; the over-limit check below runs on both
    // backends.
    if (cluster != nullptr && bindsAtTheLimit) { // SQLite's own limit is one lower and reported by SQLite
        Command atLimit;
        inListOf(atLimit, Connection::MaxParameters);
        auto rs = db->createRecordset();
        rs->open(atLimit);
        Variant found;
        rs->getValue(0, found);
        EXPECT_TRUE(static_cast<bool>(found));
        rs->close();
        // Ends the transaction the SELECT opened before the next statement.
        db->rollback();
    }
    Command over;
    // One more parameter than MaxParameters must be refused before the driver binds any:
    // count=32768 against limit=32767.
    inListOf(over, Connection::MaxParameters + 1);
    EXPECT_EQ(Vorn::Test::messageOf([&] { db->execute(over); }).substr(0, 100),
              "Too many parameters for the driver | count=32768 | limit=32767");
    db->rollback();

    // Text cut at a NUL byte would be stored short while the write reports success.
    Command nul;
    nul.setSql("INSERT INTO vals (id, ctx) VALUES (?, ?)");
    nul.addParam(60);
    nul.addParam(std::string("a\0b", 3));
    EXPECT_EQ(Vorn::Test::messageOf([&] { db->execute(nul); }),
              "Text with a NUL byte cannot be stored as text; send it as binary | parameter=2");
    db->rollback();
    // The same three bytes sent as binary are stored and read back whole, next to a text of "ab".
    EXPECT_EQ(textAndBinary(61, "ab", std::string("a\0b", 3)),
              std::make_pair(std::string("ab"), std::string("a\0b", 3)));
}

TEST_P(OdbcDatabase, SlowCommandsAreLoggedWithoutTheirValues)
{
    Command insert;
    insert.setSql("INSERT INTO vals (id, ctx) VALUES (?, ?)");
    insert.addParam(50);
    insert.addParam(std::string("secret"));
    // Every clock read now moves 500ms, so the execute measures exactly 500ms.
    clock->advanceOnEveryRead(std::chrono::milliseconds(500));
    log->getAndClear();
    db->execute(insert);
    auto records = log->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, Vorn::Log::Level::Trace);
    // At 500ms the statement is logged at Trace with its values inlined.
    EXPECT_EQ(records[0].message, "SQL | time=500ms | INSERT INTO vals (id, ctx) VALUES (50, 'secret')");

    log->getAndClear();
    // Clearing drops the parameters but keeps the SQL, as the logged text below shows.
    insert.clear();
    insert.addParam(51);
    insert.addParam(std::string("secret"));
    // At 501ms the entry becomes a Warning and shows the ? markers instead of the values.
    clock->advanceOnEveryRead(std::chrono::milliseconds(501));
    db->execute(insert);
    records = log->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, Vorn::Log::Level::Warning);
    EXPECT_EQ(records[0].message, "SQL | time=501ms | INSERT INTO vals (id, ctx) VALUES (?, ?)");

    log->getAndClear();
    // The clock still moves 501ms per read, yet a statement given as plain SQL text is logged at
    // Trace.
    db->execute("DELETE FROM vals WHERE id=51");
    records = log->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, Vorn::Log::Level::Trace) << "plain SQL text is always traced";
}

// Runs every TEST_P once per backend, named by Backend::name.
INSTANTIATE_TEST_SUITE_P(Drivers, OdbcDatabase, ::testing::Values(&Sqlite, &Postgres),
                         [](const auto& info) { return info.param->name; });

TEST(OdbcConnection, ConnectionStringQuotesEveryValue)
{
    // Each value is wrapped in braces; dbname joins server, port and path as server/port:path.
    EXPECT_EQ(Connection::connectionString("Firebird", "srv", "sysdba", "pw", "/data/x.fdb", 3050, ""),
              "driver={Firebird};uid={sysdba};pwd={pw};dbname={srv/3050:/data/x.fdb}");
    // With an empty path dbname is only server/port.
    EXPECT_EQ(Connection::connectionString("d", "s", "u", "p", "", 1, ""), "driver={d};uid={u};pwd={p};dbname={s/1}");
    // A } inside a value is doubled, so "a}b;driver=x" stays one password; the last argument is
    // appended unbraced.
    EXPECT_EQ(Connection::connectionString("d", "s", "u", "a}b;driver=x", "", 1, "charset=UTF8"),
              "driver={d};uid={u};pwd={a}}b;driver=x};dbname={s/1};charset=UTF8");
}

TEST(OdbcConnection, ValuesOfUntoldLengthAreReadInChunks)
{
    // The fixture driver streams long values and answers SQL_NO_TOTAL for every truncated piece.
    OdbcIni::install();
    Connection db(nullptr);
    db.open("Driver=" + Vorn::Test::fixtureProgram("vorn_odbc_no_total_driver.so"));
    // Column 0 cycles a to z; column 1 is a byte pattern built from the index, so a piece placed
    // at the wrong offset shows as a mismatch.
    const auto expected = [](int column, size_t size) {
        std::string bytes(size, '\0');
        for (size_t i = 0; i < size; ++i)
            bytes[i] = column == 0 ? static_cast<char>('a' + i % 26) : static_cast<char>((i * 7 + i / 256) & 0xFF);
        return bytes;
    };
    // Around the first piece (500 text characters, one byte) and the 64 KiB chunks after it.
    const size_t chunk = 64 * 1024;
    // Pairs sit at zero, at and one past the first piece (500 text characters, one byte), at and
    // one past one further chunk, and at sizes spanning several chunks.
    for (const auto& [textSize, binarySize] : std::vector<std::pair<size_t, size_t>>{
             {0, 0}, {500, 1}, {501, 2}, {500 + chunk, 1 + chunk}, {501 + chunk, 2 + chunk}, {200000, 300001}}) {
        auto rs = db.createRecordset();
        rs->open("SELECT " + std::to_string(textSize) + " " + std::to_string(binarySize));
        ASSERT_FALSE(rs->eof());
        Variant text, binary;
        rs->getValue(0, text);
        rs->getValue(1, binary);
        EXPECT_TRUE(text.string() == expected(0, textSize))
            << "text of " << textSize << ", read " << text.string().size();
        // A zero-length binary may read as null; it is compared as an empty string.
        const std::string bytes = binary.isNull() ? std::string() : bytesOf(binary);
        EXPECT_TRUE(bytes == expected(1, binarySize)) << "binary of " << binarySize << ", read " << bytes.size();
    }
}

TEST(OdbcConnection, DriverStringsInAnyCaseAndDataSourceNames)
{
    Vorn::Test::TempDir dir;
    const std::string path = (dir / "dsn.db").string();
    // Registers a data source name whose entry points at a SQLite file, for the third spelling
    // below.
    OdbcIni::addDataSource("VornTestLite", "Driver=VornSQLite\nDatabase=" + path);
    // Three spellings must connect: a lowercase driver key, an uppercase key with a braced driver
    // name, and a bare data source name.
    for (const std::string& text : {"driver=" + std::string(OdbcIni::SqliteDriver) + ";Database=" + path,
                                    "DRIVER={VornSQLite};Database=" + path, std::string("VornTestLite")}) {
        Connection db(nullptr);
        db.open(text);
        EXPECT_TRUE(db.opened()) << text;
        // The row count of a CREATE may be 0, so only a non-negative result is required.
        EXPECT_GE(db.execute("CREATE TABLE IF NOT EXISTS t (a INTEGER)"), 0) << text;
        db.commit();
    }
    Connection unknown(nullptr);
    // A failed connect throws but leaves the connection marked open, so the next execute retries
    // it and throws again.
    EXPECT_THROW(unknown.open("NoSuchDataSource"), Vorn::Db::Odbc::DriverException);
    EXPECT_TRUE(unknown.opened()) << "a failed connect is retried by the next operation";
    EXPECT_THROW(unknown.execute("SELECT 1"), Vorn::Db::Odbc::DriverException);
    unknown.close();
    // After close, execute is refused before any connect is tried.
    EXPECT_EQ(Vorn::Test::messageOf([&] { unknown.execute("SELECT 1"); }), "DB connection not open");
}

TEST(OdbcConnection, DiagnosticsChooseTheException)
{
    struct Case {
        const char* state;
        int native;
        const char* kind;
        int32_t number;
    };
    // The expected number is the state's leading hex digits: "08S01" stops at S and gives 8,
    // "HY000" stops at H and gives 0, "40P01" gives 0x40.
    const std::vector<Case> cases = {
        {"08S01", 123, "lost", 8},
        {"08001", 0, "lost", 0x8001},
        {"08004", -913, "lost", 0x8004},
        {"HY000", -913, "recoverable", 0},
        {"42000", -901, "recoverable", 0x42000},
        {"40001", 0, "recoverable", 0x40001},
        {"40P01", 0, "recoverable", 0x40},
        {"42P01", 7, "driver", 0x42},
    };
    for (const Case& test : cases) {
        std::string kind;
        int32_t number = -1;
        try {
            Vorn::Db::Odbc::DriverException::throwFor(test.state, test.native, "m");
        } catch (const Vorn::Db::Odbc::ConnectionLostException& e) {
            kind = "lost";
            number = e.sqlState();
        } catch (const Vorn::Db::Odbc::RecoverableException& e) {
            kind = "recoverable";
            number = e.sqlState();
        } catch (const Vorn::Db::Odbc::DriverException& e) {
            kind = "driver";
            number = e.sqlState();
            EXPECT_EQ(e.code(), test.native);
        }
        EXPECT_EQ(kind, test.kind) << test.state;
        EXPECT_EQ(number, test.number) << test.state;
    }
}

TEST(OdbcConnection, IntegersBeyondTheDeclaredTypeAreReadWhole)
{
    // SQLite stores any 64-bit integer in a column of any integer type and reports the declared
    // type: a value read through a narrower C type would come back as its low bits.
    Vorn::Test::TempDir dir;
    Connection db(nullptr);
    db.open("Driver=" + std::string(OdbcIni::SqliteDriver) + ";Database=" + (dir / "i.db").string());
    db.execute("CREATE TABLE n (id INTEGER, y TINYINT, s SMALLINT, i INTEGER)");
    struct Case {
        const char* column;
        const char* stored;
        Variant::Type type;
        int64_t value;
    };
    // Values past the declared width come back as Int64 (2^31 in INTEGER, 70000 in SMALLINT, 256
    // and -1 in TINYINT); values inside it keep the narrow type, with a byte ranging 0 to 255.
    const Case cases[] = {
        {"i", "10000000000", Variant::Type::Int64, 10000000000},
        {"i", "-9223372036854775808", Variant::Type::Int64, INT64_MIN},
        {"i", "2147483648", Variant::Type::Int64, 2147483648},
        {"i", "-2147483648", Variant::Type::Int32, INT32_MIN},
        {"s", "70000", Variant::Type::Int64, 70000},
        {"s", "-32768", Variant::Type::Short, -32768},
        {"y", "256", Variant::Type::Int64, 256},
        {"y", "-1", Variant::Type::Int64, -1},
        {"y", "255", Variant::Type::Byte, 255},
    };
    int id = 0;
    // Each row sets a single column; rising ids let ORDER BY id read the cases back in order.
    for (const Case& c : cases)
        db.execute(Vorn::format("INSERT INTO n (id, %s) VALUES (%d, %s)", c.column, ++id, c.stored));
    auto rs = db.createRecordset();
    rs->open("SELECT y, s, i FROM n ORDER BY id");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.column) + "=" + c.stored);
        ASSERT_FALSE(rs->eof());
        Variant value;
        rs->getValue(c.column, value);
        EXPECT_EQ(value.type(), c.type);
        EXPECT_EQ(static_cast<int64_t>(value), c.value);
        // getInt64 must give the same value as the Variant read.
        EXPECT_EQ(rs->getInt64(c.column), c.value);
        rs->next();
    }
    rs->close();
    rs->open("SELECT i FROM n WHERE id=1");
    // Row 1 holds 10000000000, which getInt must refuse.
    EXPECT_THROW(rs->getInt("i"), Vorn::GenericException) << "an int of 10000000000 is refused, not wrapped";
}

namespace {

/// What a column reads as: its text form (after its type's name where asked), or the error.
std::string readAs(Vorn::Db::Recordset& rs, const std::string& column, bool withType = false)
{
    try {
        Variant value;
        rs.getValue(column, value);
        if (value.isNull())
            return "null";
        std::string text = static_cast<std::string>(value);
        // For a double the Variant's own text is replaced, so a case such as 0.30000000000000004
        // keeps every digit.
        if (value.type() == Variant::Type::Double) {
            // The shortest text that reads back as the double, not the Variant's six digits.
            char shortest[32];
            // 32 characters hold any shortest double text; to_chars gives the end pointer the
            // assign stops at.
            text.assign(shortest, std::to_chars(shortest, shortest + sizeof shortest, value.operator double()).ptr);
        }
        // With withType the type's name comes first, as in "double 0.1".
        return (withType ? Variant::typeToString(value.type()) + " " : "") + text;
    } catch (const std::exception& e) {
        return e.what();
    }
}

/// A connection to the shared PostgreSQL server's default database; null, with the reason, where
/// the machine has none.
std::unique_ptr<Connection> postgresConnection(std::string& why)
{
    OdbcIni::install();
    PostgresCluster* cluster = PostgresCluster::shared(&why);
    if (cluster == nullptr)
        return nullptr;
    auto db = std::make_unique<Connection>(nullptr);
    db->open(cluster->odbcConnectionString());
    return db;
}

struct ExpressionCase {
    std::string expression;
    std::string read;
};

/// Reads each expression as the column v of a one-row SELECT and compares what it reads as.
void expectExpressionsReadAs(Connection& db, const std::vector<ExpressionCase>& cases, bool withType)
{
    for (const ExpressionCase& c : cases) {
        SCOPED_TRACE(c.expression);
        auto rs = db.createRecordset();
        rs->open("SELECT " + c.expression + " AS v");
        EXPECT_EQ(readAs(*rs, "v", withType), c.read);
    }
}

} // namespace

TEST(OdbcConnection, NumbersOfAnyColumnAreReadAsSqliteKeepsThem)
{
    // SQLite keeps a real, a wide integer or a text in a column of any number type and reports
    // the declared type (NUMERIC as DOUBLE); its driver, asked for a C number, converts what does
    // not fit without a word (1e19 as 1, 99.9 as 99, "x" as NULL, 2^53 + 1 as 2^53).
    Vorn::Test::TempDir dir;
    Connection db(nullptr);
    db.open("Driver=" + std::string(OdbcIni::SqliteDriver) + ";Database=" + (dir / "n.db").string());
    db.execute("CREATE TABLE n (id INTEGER, b BIGINT, i INTEGER, s SMALLINT, nu NUMERIC, d DOUBLE, bo BOOLEAN, "
               "dc DECIMAL(10,2))");
    const std::string noBool = "Value of a boolean column is no boolean | column=bo | value=";
    const std::string noNumber = "Value of a number column is no number | column=";
    struct Case {
        const char* column;
        const char* stored;
        std::string read;
    };
    // 1e19 does not fit an int64 and reads as a double; 2^53+1 reads as int64 because a double
    // would round it, while 2^53 is exact and reads as a double.
    const Case cases[] = {
        {"b", "1e19", "double 1e+19"},
        {"b", "-7", "int64 -7"},
        {"b", "9223372036854775807", "int64 9223372036854775807"},
        {"i", "99.9", "double 99.9"},
        {"i", "-0.5", "double -0.5"},
        {"s", "'x'", noNumber + "s | value=x"},
        {"s", "'12abc'", noNumber + "s | value=12abc"},
        {"s", "7", "short 7"},
        {"nu", "9007199254740993", "int64 9007199254740993"},
        {"nu", "9007199254740992", "double 9007199254740992"},
        {"nu", "12.5", "double 12.5"},
        {"nu", "'x'", noNumber + "nu | value=x"},
        {"nu", "''", noNumber + "nu | value="},
        {"nu", "NULL", "null"},
        {"d", "0.1", "double 0.1"},
        {"d", "1e999", "double inf"},
        // The driver writes a real with 15 significant digits.
        {"d", "0.30000000000000004", "double 0.3"},
        {"d", "'abc'", noNumber + "d | value=abc"},
        // The money form reads in a double column alone, and only as PostgreSQL writes it.
        {"d", "'-$1,234.56'", "double -1234.56"},
        {"d", "'$1,2345'", noNumber + "d | value=$1,2345"},
        {"d", "'$,123'", noNumber + "d | value=$,123"},
        {"d", "'$-5'", noNumber + "d | value=$-5"},
        {"i", "'$5'", noNumber + "i | value=$5"},
        // The driver's C bit would read 256, 65536 and 0.0001 as false, 100000 as a byte of 160
        // and a text as NULL: only 0 and 1 are a bool.
        {"bo", "1", "bool 1"},
        {"bo", "0", "bool 0"},
        {"bo", "'true'", "bool 1"},
        {"bo", "256", noBool + "256"},
        {"bo", "65536", noBool + "65536"},
        {"bo", "0.0001", noBool + "0.0001"},
        {"bo", "100000", noBool + "100000"},
        {"bo", "''", noBool},
        {"bo", "'inf'", noBool + "inf"},
        {"dc", "12.34", "string 12.34"},
    };
    // Row ids follow the case order, and the second query below picks rows 1, 4 and 9 by those
    // ids.
    int id = 0;
    for (const Case& c : cases)
        db.execute(Vorn::format("INSERT INTO n (id, %s) VALUES (%d, %s)", c.column, ++id, c.stored));
    auto rs = db.createRecordset();
    rs->open("SELECT b, i, s, nu, d, bo, dc FROM n ORDER BY id");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.column) + "=" + c.stored);
        ASSERT_FALSE(rs->eof());
        EXPECT_EQ(readAs(*rs, c.column, true), c.read);
        rs->next();
    }
    rs->close();
    // Rows 1 (b=1e19), 4 (i=99.9) and 9 (nu=2^53+1) plus the DECIMAL row are read in id order, one
    // next() between each.
    rs->open("SELECT b, i, nu, dc FROM n WHERE id IN (1, 4, 9) OR dc IS NOT NULL ORDER BY id");
    // The typed getters refuse what they would change: 1e19 as int64, 99.9 as int, 2^53+1 as
    // double.
    EXPECT_THROW(rs->getInt64("b"), Vorn::GenericException) << "1e19 is no 64-bit integer";
    EXPECT_EQ(rs->getDouble("b"), 1e19);
    rs->next();
    EXPECT_THROW(rs->getInt("i"), Vorn::GenericException) << "99.9 is no integer";
    EXPECT_EQ(rs->getString("i"), "99.9");
    rs->next();
    EXPECT_EQ(rs->getInt64("nu"), 9007199254740993);
    EXPECT_THROW(rs->getDouble("nu"), Vorn::GenericException) << "a double would round 2^53 + 1";
    rs->next();
    // The driver reports DECIMAL as a text column.
    EXPECT_THROW(rs->getInt("dc"), Vorn::GenericException) << "12.34 is no integer";
}

TEST(OdbcConnection, NumericsAreReadWholeThroughPsqlOdbc)
{
    // psqlODBC hands a NUMERIC over as the server's exact text and rounds it into a double when
    // asked for one: it is read as a double where the double reads back as the same number,
    // as a 64-bit integer where it is one, and as its text otherwise.
    std::string why;
    const std::unique_ptr<Connection> connection = postgresConnection(why);
    if (connection == nullptr)
        GTEST_SKIP() << "no PostgreSQL server on this machine: " << why;
    Connection& db = *connection;
    const std::string wide(600, '9');
    // -2^63 is exact as a double and reads as one, while 2^63-1 is not and reads as int64; the
    // 600-digit value and the largest money value fit neither and stay text.
    expectExpressionsReadAs(db,
                            {
                                {"12345678901234567890.123456789::numeric", "string 12345678901234567890.123456789"},
                                {"-0.12345678901234567890::numeric", "string -0.12345678901234567890"},
                                {"9007199254740993::numeric", "int64 9007199254740993"},
                                {"9223372036854775807::numeric", "int64 9223372036854775807"},
                                {"-9223372036854775808::numeric", "double -9223372036854775808"},
                                {"99999999999999999999::numeric", "string 99999999999999999999"},
                                {wide + "::numeric", "string " + wide},
                                {"0.10::numeric(10,2)", "double 0.1"},
                                {"12::numeric(5,0)", "double 12"},
                                {"1e-20::numeric", "double 1e-20"},
                                {"'NaN'::numeric", "double nan"},
                                {"0.30000000000000004::float8", "double 0.30000000000000004"},
                                {"'-Infinity'::float8", "double -inf"},
                                {"1.5::float4", "float 1.5"},
                                {"'-0'::float8", "double -0"},
                                {"'-0.0'::float8", "double -0"},
                                // psqlODBC reports money as a double and gives its text with the
                                // currency symbol.
                                {"'1234.56'::money", "double 1234.56"},
                                {"'-1234567.5'::money", "double -1234567.5"},
                                {"'0.07'::money", "double 0.07"},
                                {"'92233720368547758.07'::money", "string 92233720368547758.07"},
                                {"true", "bool 1"},
                                {"false", "bool 0"},
                                {"NULL::boolean", "null"},
                                {"(2^62)::bigint", "int64 4611686018427387904"},
                                {"NULL::numeric", "null"},
                            },
                            true);
    // One row with several columns checks that the typed getters refuse a value they would round,
    // while exact ones still read.
    auto rs = db.createRecordset();
    rs->open("SELECT 12345678901234567890.5::numeric AS wide, 0.25::numeric AS narrow, "
             "1.00000000000000000001::numeric AS near, 1e-400::numeric AS tiny, 2.5::float4 AS f4, "
             "true AS flag");
    EXPECT_EQ(rs->getString("wide"), "12345678901234567890.5");
    EXPECT_THROW(rs->getDouble("wide"), Vorn::GenericException) << "a double would round it";
    EXPECT_EQ(rs->getDouble("narrow"), 0.25);
    EXPECT_THROW(rs->getInt("near"), Vorn::GenericException) << "getInt would round it to 1";
    EXPECT_THROW(rs->getInt("tiny"), Vorn::GenericException) << "getInt would round it to 0";
    // Every value but a text or binary reads again in the same row.
    for (const char* name : {"f4", "flag", "narrow"}) {
        SCOPED_TRACE(name);
        Variant first, second;
        rs->getValue(name, first);
        rs->getValue(name, second);
        EXPECT_EQ(second, first);
        EXPECT_FALSE(first.isNull());
    }
}

TEST(OdbcConnection, DatesTheDriverGivesThatTheTypesCannotHoldAreRefused)
{
    // SQLite keeps any text in a date column: what is no date of the type is an error naming the
    // column, never null. (Its driver itself reports a time or timestamp text it cannot read as
    // NULL; a date is read as text, so nothing hides there.)
    Vorn::Test::TempDir dir;
    Connection db(nullptr);
    // Each case writes a single column, so the other two columns of the row read null.
    db.open("Driver=" + std::string(OdbcIni::SqliteDriver) + ";Database=" + (dir / "d.db").string());
    db.execute("CREATE TABLE d (id INTEGER, v DATE, ts TIMESTAMP, t TIME)");
    struct Case {
        const char* column;
        const char* stored;
        std::string read;
    };
    // Impossible dates are errors naming the column, never null; year 1 reads as "1-01-01", and
    // fractions of a second are dropped, so .999999 stays at :59.
    const Case cases[] = {
        {"v", "'2024-02-29'", "2024-02-29"},
        {"v", "'0001-01-01'", "1-01-01"},
        {"v", "NULL", "null"},
        {"v", "'2024-02-30'", "Date out of the range of the Date type | column=v | value=2024-02-30"},
        {"v", "'2023-02-29'", "Date out of the range of the Date type | column=v | value=2023-02-29"},
        {"v", "'0000-00-00'", "Date out of the range of the Date type | column=v | value=0000-00-00"},
        {"v", "''", "Date out of the range of the Date type | column=v | value="},
        {"ts", "'0100-01-01 00:00:01'", "100-01-01 00:00:01"},
        {"ts", "'2024-01-02 03:04:05'", "2024-01-02 03:04:05"},
        {"ts", "'2024-01-02 03:04:05.678'", "2024-01-02 03:04:05"},
        {"ts", "'2024-01-02 03:04:59.999999'", "2024-01-02 03:04:59"},
        {"ts", "'2024-01-02 03:04:05.000'", "2024-01-02 03:04:05"},
        // The DateTime type's null value: a timestamp there cannot be told from null.
        {"ts", "'0100-01-01 00:00:00'",
         "Timestamp out of the range of the DateTime type | column=ts | value=100-01-01 00:00:00"},
        {"ts", "'0050-06-01 00:00:00'",
         "Timestamp out of the range of the DateTime type | column=ts | value=50-06-01 00:00:00"},
        {"t", "'23:59:59'", "23:59:59"},
    };
    int id = 0;
    for (const Case& c : cases)
        db.execute(Vorn::format("INSERT INTO d (id, %s) VALUES (%d, %s)", c.column, ++id, c.stored));
    auto rs = db.createRecordset();
    rs->open("SELECT v, ts, t FROM d ORDER BY id");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.column) + "=" + c.stored);
        ASSERT_FALSE(rs->eof());
        EXPECT_EQ(readAs(*rs, c.column), c.read);
        rs->next();
    }
}

TEST(OdbcConnection, DatesTheTypesCannotHoldAreNeverOtherDates)
{
    // psqlODBC's date and timestamp structures give today's date for a value they cannot convert;
    // its text marks it as 0000-00-00 (or 4000-00-00, the first four digits of a longer year) and
    // a timestamp's keeps the era. Each such value is an error naming the column.
    std::string why;
    const std::unique_ptr<Connection> connection = postgresConnection(why);
    if (connection == nullptr)
        GTEST_SKIP() << "no PostgreSQL server on this machine: " << why;
    Connection& db = *connection;
    // Timestamps come through as text here, which is where the marked values below can be seen.
    EXPECT_TRUE(db.readsTimestampsAsText());
    const std::string date = "Date out of the range of the Date type | column=v | value=";
    const std::string timestamp = "Timestamp out of the range of the DateTime type | column=v | value=";
    // A fraction is dropped by the reader, while TIMESTAMP(0) is rounded by the server before it
    // is sent, giving 03:04:06.
    const std::vector<ExpressionCase> cases = {
        {"DATE '2024-02-29'", "2024-02-29"},
        {"DATE '0001-01-01'", "1-01-01"},
        {"DATE 'infinity'", date + "0000-00-00"},
        {"DATE '-infinity'", date + "0000-00-00"},
        {"DATE '40000-01-01'", date + "4000-00-00"},
        // The DateTime type holds whole seconds: a fraction is dropped, never rounded into the
        // next second (or day).
        {"TIMESTAMP '2024-01-02 03:04:05.678'", "2024-01-02 03:04:05"},
        {"TIMESTAMP '2024-01-02 03:04:05.000001'", "2024-01-02 03:04:05"},
        {"TIMESTAMP '2024-12-31 23:59:59.999999'", "2024-12-31 23:59:59"},
        {"TIMESTAMPTZ '2024-01-01 10:00:00.25+00'", "2024-01-01 10:00:00"},
        // What the type cannot hold stays refused, a fraction or not.
        {"TIMESTAMP '0100-01-01 00:00:00.5'", timestamp + "0100-01-01 00:00:00.5"},
        {"TIMESTAMP '0044-03-15 10:00:00.5 BC'", timestamp + "0044-03-15 10:00:00.5 BC"},
        {"TIMESTAMP(0) '2024-01-02 03:04:05.678'", "2024-01-02 03:04:06"},
        {"date_trunc('second', TIMESTAMP '2024-01-02 03:04:05.678')", "2024-01-02 03:04:05"},
        {"TIMESTAMP '9999-12-31 23:59:58'", "9999-12-31 23:59:58"},
        {"TIMESTAMP '0100-01-01 00:00:01'", "100-01-01 00:00:01"},
        {"TIMESTAMPTZ '2024-01-01 10:00+00'", "2024-01-01 10:00:00"},
        {"TIMESTAMP '40000-01-01'", timestamp + "0000-00-00 00:00:00"},
        {"TIMESTAMP '10000-01-01 12:00'", timestamp + "0000-00-00 00:00:00"},
        {"TIMESTAMP '0100-01-01'", timestamp + "0100-01-01 00:00:00"},
        {"TIMESTAMP '0044-03-15 10:00 BC'", timestamp + "0044-03-15 10:00:00 BC"},
        {"TIMESTAMP '-infinity'", timestamp + "9999-01-01 00:00:00 BC"},
        {"TIME '23:59:59'", "23:59:59"},
        {"TIME '24:00:00'", "Time out of the range of the Time type | column=v | value=24:00:00"},
        {"TIME '10:00:00.5'", "10:00:00"},
        {"TIME '23:59:59.999999'", "23:59:59"},
        {"TIME '10:00:00.000'", "10:00:00"},
        {"NULL::TIMESTAMP", "null"},
    };
    // Sets the session to UTC before the reads, so the TIMESTAMPTZ cases show the given +00 hour.
    db.execute("SET TIME ZONE 'UTC'");
    expectExpressionsReadAs(db, cases, false);
}

TEST(OdbcConnection, ATimestampOfNowReadsAsItsWholeSeconds)
{
    // An ordinary row: PostgreSQL keeps microseconds in a timestamp or time a default fills.
    OdbcIni::install();
    std::string why;
    PostgresCluster* cluster = PostgresCluster::shared(&why);
    if (cluster == nullptr)
        GTEST_SKIP() << "no PostgreSQL server on this machine: " << why;
    const std::string database = cluster->createDatabase("now");
    // The defaults fill the row with the current time to the microsecond.
    cluster->psql("CREATE TABLE r (id INTEGER, ts TIMESTAMP DEFAULT now(), t TIME DEFAULT localtime);"
                  "INSERT INTO r (id) VALUES (1)",
                  database);
    // psql formats both values to whole seconds; its output ends with a newline, so one is
    // appended to the read side.
    const std::string stored = cluster->psql(
        "SELECT to_char(ts, 'YYYY-MM-DD HH24:MI:SS') || '|' || to_char(t, 'HH24:MI:SS') FROM r", database);
    Connection db(nullptr);
    db.open(cluster->odbcConnectionString(database));
    auto rs = db.createRecordset();
    rs->open("SELECT ts, t FROM r");
    ASSERT_FALSE(rs->eof());
    // The reader must cut the microseconds off, not round them into the next second.
    EXPECT_EQ(readAs(*rs, "ts") + "|" + readAs(*rs, "t") + "\n", stored);
}

TEST(OdbcConnection, ATextReadTwiceIsRefusedNamingItsColumnAndTheTransactionGoesOn)
{
    // The driver gives a text or binary once a row; a second read is the caller's mistake, not a
    // failed statement that would refuse the commit.
    OdbcIni::install();
    std::string why;
    PostgresCluster* cluster = PostgresCluster::shared(&why);
    if (cluster == nullptr)
        GTEST_SKIP() << "no PostgreSQL server on this machine: " << why;
    const std::string database = cluster->createDatabase("twice");
    cluster->psql("CREATE TABLE t (s TEXT, l TEXT, b BYTEA)", database);
    Connection db(nullptr);
    db.open(cluster->odbcConnectionString(database));
    // A short text, a text of 600 characters and a two-byte binary, so texts both within and
    // beyond a single piece are read twice.
    db.execute("INSERT INTO t VALUES ('short', repeat('x', 600), '\\x0102'::bytea)");
    auto rs = db.createRecordset();
    rs->open("SELECT s, l, b FROM t");
    ASSERT_FALSE(rs->eof());
    const std::pair<const char*, std::string> columns[] = {
        {"s", "short"}, {"l", std::string(600, 'x')}, {"b", "\x01\x02"}};
    for (const auto& [column, value] : columns) {
        SCOPED_TRACE(column);
        EXPECT_EQ(readAs(*rs, column), value);
        // The second read of any of the three columns gives the error naming the column.
        EXPECT_EQ(readAs(*rs, column),
                  std::string("Column already read in this row; its value is given once | column=") + column);
    }
    rs->close();
    // The refused second reads leave the transaction unfailed, so the commit succeeds and psql
    // sees the row.
    EXPECT_FALSE(db.statementFailed());
    db.commit();
    EXPECT_EQ(cluster->psql("SELECT s, length(l), length(b) FROM t", database), "short|600|2\n");
}

TEST(OdbcConnection, AFailedCommitIsNeitherSkippedNorTakenForSuccessOnTheNextTry)
{
    OdbcIni::install();
    std::string why;
    PostgresCluster* cluster = PostgresCluster::shared(&why);
    if (cluster == nullptr)
        GTEST_SKIP() << "no PostgreSQL server on this machine: " << why;
    const std::string database = cluster->createDatabase("commit");
    // The foreign key is checked only at commit, so inserting a child without a parent succeeds
    // until then.
    cluster->psql("CREATE TABLE parent (id INTEGER PRIMARY KEY);"
                  "CREATE TABLE child (p INTEGER REFERENCES parent (id) DEFERRABLE INITIALLY DEFERRED)",
                  database);
    auto log = std::make_shared<Vorn::Test::CaptureLog>();
    Connection db(log);
    db.open(cluster->odbcConnectionString(database));
    db.execute("INSERT INTO child VALUES (42)");
    EXPECT_THROW(db.commit(), Vorn::Db::Odbc::DriverException) << "the deferred check fails at commit";
    // The failed commit leaves the counter at the one statement it held.
    EXPECT_EQ(db.queryCounter(), 1) << "the statements of the failed transaction are still counted";
    log->getAndClear();
    // The server ended the transaction with the failed commit: a retry would commit nothing and
    // report success, so it is refused until the caller rolls back.
    EXPECT_EQ(Vorn::Test::messageOf([&] { db.commit(); }),
              "Commit refused: a statement failed during the transaction; roll it back first");
    db.rollback();
    // After the rollback the server holds no child row.
    EXPECT_EQ(cluster->psql("SELECT count(*) FROM child", database), "0\n");
}

TEST(OdbcConnection, LostConnectionReconnectsAndRefusesCommitUntilRollback)
{
    OdbcIni::install();
    std::string why;
    PostgresCluster* cluster = PostgresCluster::shared(&why);
    if (cluster == nullptr)
        GTEST_SKIP() << "no PostgreSQL server on this machine: " << why;
    const std::string database = cluster->createDatabase("lost");
    Connection db(nullptr);
    db.open(cluster->odbcConnectionString(database));
    db.execute("CREATE TABLE t (a INTEGER)");
    db.commit();
    db.execute("INSERT INTO t VALUES (1)");
    auto rs = db.createRecordset();
    // Reads the server process id of this connection so psql can end exactly that session.
    rs->open("SELECT pg_backend_pid() AS pid");
    const int pid = rs->getInt("pid");
    rs->close();
    cluster->psql("SELECT pg_terminate_backend(" + std::to_string(pid) + ")");

    // The first statement after the session ends reports a lost connection, yet the connection
    // stays marked open with its transaction lost.
    EXPECT_THROW(db.execute("INSERT INTO t VALUES (2)"), Vorn::Db::Odbc::ConnectionLostException);
    EXPECT_TRUE(db.opened());
    EXPECT_TRUE(db.transactionLost());
    // The reconnect opens a new transaction that does not hold row 1.
    EXPECT_EQ(db.execute("INSERT INTO t VALUES (3)"), 1) << "the next statement reconnects first";
    // Commit stays refused after the reconnect until a rollback clears the lost state.
    EXPECT_THROW(db.commit(), Vorn::Db::DbException);
    db.rollback();
    EXPECT_FALSE(db.transactionLost());
    db.execute("INSERT INTO t VALUES (4)");
    db.commit();
    // Only 4 remains: 1 went with the ended session, 2 failed and 3 was rolled back.
    EXPECT_EQ(cluster->psql("SELECT string_agg(a::text, ',') FROM t", database), "4\n");
}
