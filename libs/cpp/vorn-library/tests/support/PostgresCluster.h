#pragma once
// A private PostgreSQL server for tests: initdb in a temp folder, pg_ctl on a free loopback port,
// run as the postgres user when the test runs as root (the server refuses root). Trust
// authentication for the postgres role on 127.0.0.1 and on the server's socket in that folder.
// Clients connect through the socket: it reaches the server from any network namespace, and each
// test program runs in a namespace of its own.
//
// Under CTest one cluster serves the whole run: the fixture program vorn_test_postgres_cluster
// starts it before the first test that needs it and stops it after the last, and hands it over in
// the file that VORN_TEST_POSTGRES_CLUSTER names. Without that variable (a test program run on its
// own) each program starts a cluster of its own.
#include "TestSupport.h"

#include <filesystem>
#include <memory>
#include <string>

namespace Vorn::Test {

class PostgresCluster {
public:
    /// Starts a cluster; throws std::runtime_error with the server's output when it cannot.
    PostgresCluster();
    ~PostgresCluster();
    PostgresCluster(const PostgresCluster&) = delete;
    PostgresCluster& operator=(const PostgresCluster&) = delete;

    /// The cluster handed over by the CTest fixture, or else one shared by every test of this
    /// program, started at the first call and stopped at exit; null (with the reason) when this
    /// machine has no PostgreSQL server programs.
    static PostgresCluster* shared(std::string* whyNot = nullptr);
    /// The fixture's side: starts a cluster that outlives this process and describes it in
    /// `file`, or writes there why there is none. A cluster left by an earlier run is stopped first.
    static void startAndHandOver(const std::filesystem::path& file);
    /// Stops the cluster that `file` describes, removes its folder and the file.
    static void stopHandedOver(const std::filesystem::path& file);
    /// The folder of initdb, pg_ctl and postgres, or "" when PostgreSQL is not installed.
    static std::string binDir();

    int port() const { return m_port; }
    /// A psqlODBC driver connection string. Booleans read as bits, and an error rolls the whole
    /// transaction back (the ORM's rule) instead of the driver wrapping every statement in a savepoint.
    std::string odbcConnectionString(const std::string& database = "postgres") const;
    /// A libpq connection string.
    std::string libpqConnectionString(const std::string& database = "postgres") const;
    /// Runs SQL through psql; throws std::runtime_error with psql's output when it fails.
    std::string psql(const std::string& sql, const std::string& database = "postgres") const;
    /// A fresh database, so tests do not see each other's tables.
    std::string createDatabase(const std::string& prefix);

private:
    PostgresCluster(std::filesystem::path folder, int port);
    static ChildResult runAsServerUser(const std::vector<std::string>& argv);

    std::filesystem::path m_folder; // data in "data", the server's socket in the folder itself
    int m_port = 0;
    bool m_started = false;    // stopped by the destructor
    bool m_ownsFolder = false; // removed by the destructor
    int m_databases = 0;
};

/// Points unixODBC at private odbcinst.ini and odbc.ini files (ODBCSYSINI, ODBCINSTINI, ODBCINI)
/// naming the SQLite and PostgreSQL drivers; nothing is read from or written to /etc.
class OdbcIni {
public:
    static const char* SqliteDriver;
    static const char* PostgresDriver;
    /// Installs the environment once per process and returns the folder holding the files.
    static const std::string& install();
    /// Adds a data source section to the private odbc.ini.
    static void addDataSource(const std::string& name, const std::string& attributes);
};

} // namespace Vorn::Test
