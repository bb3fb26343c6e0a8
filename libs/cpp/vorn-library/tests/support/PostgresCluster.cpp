#include "PostgresCluster.h"

#include <dlfcn.h>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include <pwd.h>
#include <unistd.h>

namespace Vorn::Test {

namespace {

const char* ServerUser = "postgres";

std::string joinOutput(const ChildResult& result)
{
    return result.out + result.err;
}

} // namespace

std::string PostgresCluster::binDir()
{
    const std::filesystem::path root = "/usr/lib/postgresql";
    std::error_code ec;
    std::string best;
    for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
        if (std::filesystem::exists(entry.path() / "bin" / "initdb") && entry.path().string() > best)
            best = entry.path().string();
    }
    return best.empty() ? std::string() : best + "/bin";
}

ChildResult PostgresCluster::runAsServerUser(const std::vector<std::string>& argv) const
{
    if (::geteuid() != 0)
        return runChild(argv, {}, {}, std::chrono::seconds(120));
    std::vector<std::string> wrapped = {"/usr/sbin/runuser", "-u", ServerUser, "--"};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return runChild(wrapped, {}, {}, std::chrono::seconds(120));
}

PostgresCluster::PostgresCluster()
{
    const std::string bin = binDir();
    if (bin.empty())
        throw std::runtime_error("PostgreSQL server programs are not installed");
    if (::geteuid() == 0) {
        const passwd* user = ::getpwnam(ServerUser);
        if (user == nullptr)
            throw std::runtime_error("running as root and there is no postgres user to run the server as");
        if (::chown(m_dir.path().c_str(), user->pw_uid, user->pw_gid) != 0)
            throw std::runtime_error("cannot hand the cluster folder to the postgres user");
    }
    const std::string data = (m_dir / "data").string();
    ChildResult init = runAsServerUser({bin + "/initdb", "-D", data, "-U", "postgres", "-A", "trust", "-E", "UTF8",
                                        "--no-locale", "-N"});
    if (init.exitCode != 0)
        throw std::runtime_error("initdb failed: " + joinOutput(init));
    for (int attempt = 0; attempt < 5 && !m_started; ++attempt) {
        m_port = freeTcpPort();
        const std::string options = "-p " + std::to_string(m_port) + " -k " + m_dir.path().string() +
                                    " -c listen_addresses=127.0.0.1 -c fsync=off -c synchronous_commit=off"
                                    " -c full_page_writes=off -c max_connections=60";
        ChildResult start = runAsServerUser({bin + "/pg_ctl", "-D", data, "-l", (m_dir / "server.log").string(), "-o",
                                             options, "-w", "-t", "60", "start"});
        m_started = start.exitCode == 0;
    }
    if (!m_started)
        throw std::runtime_error("pg_ctl start failed: " + readFile(m_dir / "server.log"));
}

PostgresCluster::~PostgresCluster()
{
    if (m_started)
        runAsServerUser({binDir() + "/pg_ctl", "-D", (m_dir / "data").string(), "-m", "immediate", "-w", "stop"});
}

PostgresCluster* PostgresCluster::shared(std::string* whyNot)
{
    static std::mutex mutex;
    static std::unique_ptr<PostgresCluster> cluster;
    static std::string failure;
    std::lock_guard lock(mutex);
    if (!cluster && failure.empty()) {
        try {
            cluster = std::make_unique<PostgresCluster>();
        } catch (const std::exception& e) {
            failure = e.what();
        }
    }
    if (whyNot != nullptr)
        *whyNot = failure;
    return cluster.get();
}

std::string PostgresCluster::odbcConnectionString(const std::string& database) const
{
    return "Driver=" + std::string(OdbcIni::PostgresDriver) + ";Server=127.0.0.1;Port=" + std::to_string(m_port) +
           ";Database=" + database + ";Uid=postgres;Pwd=;BoolsAsChar=0;UseServerSidePrepare=0;Protocol=7.4-1";
}

std::string PostgresCluster::libpqConnectionString(const std::string& database) const
{
    return "host=127.0.0.1 port=" + std::to_string(m_port) + " dbname=" + database + " user=postgres";
}

std::string PostgresCluster::psql(const std::string& sql, const std::string& database) const
{
    ChildResult result = runChild({"/usr/bin/psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", "127.0.0.1", "-p",
                                   std::to_string(m_port), "-U", "postgres", "-d", database, "-c", sql},
                                  {}, {}, std::chrono::seconds(60));
    if (result.exitCode != 0)
        throw std::runtime_error("psql failed: " + joinOutput(result));
    return result.out;
}

std::string PostgresCluster::createDatabase(const std::string& prefix)
{
    const std::string name = prefix + "_" + std::to_string(++m_databases);
    psql("CREATE DATABASE " + name);
    return name;
}

const char* OdbcIni::SqliteDriver = "/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so";
const char* OdbcIni::PostgresDriver = "/usr/lib/x86_64-linux-gnu/odbc/psqlodbcw.so";

namespace {

struct IniFiles {
    TempDir dir;
    std::mutex mutex;
};

IniFiles& iniFiles()
{
    static IniFiles files;
    return files;
}

} // namespace

const std::string& OdbcIni::install()
{
    static const std::string folder = [] {
        IniFiles& files = iniFiles();
        // The driver manager unloads a driver with its last connection; keeping both loaded lets leak
        // reports of the sanitizer builds name the driver that leaked (and suppress it) instead of
        // "<unknown module>".
        for (const char* driver : {SqliteDriver, PostgresDriver}) {
            ::dlopen(driver, RTLD_NOW | RTLD_NODELETE);
        }
        writeFile(files.dir / "odbcinst.ini", "[VornSQLite]\nDriver=" + std::string(SqliteDriver) +
                                                   "\n\n[VornPostgreSQL]\nDriver=" + std::string(PostgresDriver) + "\n");
        writeFile(files.dir / "odbc.ini", "");
        ::setenv("ODBCSYSINI", files.dir.path().c_str(), 1);
        ::setenv("ODBCINSTINI", "odbcinst.ini", 1);
        ::setenv("ODBCINI", (files.dir / "odbc.ini").c_str(), 1);
        return files.dir.path().string();
    }();
    return folder;
}

void OdbcIni::addDataSource(const std::string& name, const std::string& attributes)
{
    install();
    IniFiles& files = iniFiles();
    std::lock_guard lock(files.mutex);
    const std::string current = readFile(files.dir / "odbc.ini");
    writeFile(files.dir / "odbc.ini", current + "[" + name + "]\n" + attributes + "\n\n");
}

} // namespace Vorn::Test
