/*
 * Gives tests a throwaway PostgreSQL server: the default constructor makes a temporary folder,
 * runs initdb and pg_ctl start (as the postgres user when run as root), and the destructor stops
 * the server and removes the folder. m_started and m_ownsFolder decide what a destructor cleans,
 * which lets startAndHandOver leave a running server behind a hand-over file and stopHandedOver
 * later clean it up. shared() gives one cluster per process, either read from that file or started
 * here. OdbcIni writes driver and data-source ini files into a temporary folder and points the
 * ODBC environment variables at them.
 */
#include "PostgresCluster.h"

#include <algorithm>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

namespace Vorn::Test {

namespace {

// Only the account runuser and getpwnam use; initdb and the connection strings name the database
// user "postgres" on their own.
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
    // Among the entries that hold bin/initdb, the one whose path compares greatest as a string
    // wins; a missing root only sets ec, giving an empty answer.
    for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
        if (std::filesystem::exists(entry.path() / "bin" / "initdb") && entry.path().string() > best)
            best = entry.path().string();
    }
    return best.empty() ? std::string() : best + "/bin";
}

ChildResult PostgresCluster::runAsServerUser(const std::vector<std::string>& argv)
{
    // The PostgreSQL server programs refuse to run as root, so root runs them through runuser as
    // the postgres account.
    if (::geteuid() != 0)
        return runChild(argv, {}, {}, std::chrono::seconds(120));
    std::vector<std::string> wrapped = {"/usr/sbin/runuser", "-u", ServerUser, "--"};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return runChild(wrapped, {}, {}, std::chrono::seconds(120));
}

PostgresCluster::PostgresCluster(std::filesystem::path folder, int port) : m_folder(std::move(folder)), m_port(port) {}

namespace {

std::filesystem::path newFolder()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "vorn-postgres-XXXXXX").string();
    // mkdtemp replaces the XXXXXX of `pattern` in place, so the returned string is the folder
    // made.
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    return pattern;
}

} // namespace

// Delegating: the destructor runs (stops the server, removes the folder) when the rest throws.
PostgresCluster::PostgresCluster() : PostgresCluster(newFolder(), 0)
{
    // Set first, so a throw below still has the destructor remove the folder.
    m_ownsFolder = true;
    const std::string bin = binDir();
    if (bin.empty())
        throw std::runtime_error("PostgreSQL server programs are not installed");
    if (::geteuid() == 0) {
        const passwd* user = ::getpwnam(ServerUser);
        if (user == nullptr)
            throw std::runtime_error("running as root and there is no postgres user to run the server as");
        // The postgres account must own the folder to write the data directory, log and socket
        // there.
        if (::chown(m_folder.c_str(), user->pw_uid, user->pw_gid) != 0)
            throw std::runtime_error("cannot hand the cluster folder to the postgres user");
    }
    const std::string data = (m_folder / "data").string();
    // Trust authentication lets every connection in without a password, as the empty Pwd of the
    // ODBC string expects.
    ChildResult init = runAsServerUser(
        {bin + "/initdb", "-D", data, "-U", "postgres", "-A", "trust", "-E", "UTF8", "--no-locale", "-N"});
    if (init.exitCode != 0)
        throw std::runtime_error("initdb failed: " + joinOutput(init));
    // Each attempt takes a fresh port, so a start that failed on its port may succeed on the next;
    // the loop ends at the first success.
    for (int attempt = 0; attempt < 5 && !m_started; ++attempt) {
        m_port = freeTcpPort();
        // -k puts the server's Unix socket in the folder, which the connection strings below name
        // as host; fsync and full page writes are off, for a cluster whose data is thrown away.
        const std::string options = "-p " + std::to_string(m_port) + " -k " + m_folder.string() +
                                    " -c listen_addresses=127.0.0.1 -c fsync=off -c synchronous_commit=off"
                                    " -c full_page_writes=off -c max_connections=60";
        ChildResult start = runAsServerUser({bin + "/pg_ctl", "-D", data, "-l", (m_folder / "server.log").string(),
                                             "-o", options, "-w", "-t", "60", "start"});
        m_started = start.exitCode == 0;
    }
    if (!m_started)
        throw std::runtime_error("pg_ctl start failed: " + readFile(m_folder / "server.log"));
}

PostgresCluster::~PostgresCluster()
{
    if (m_started)
        runAsServerUser({binDir() + "/pg_ctl", "-D", (m_folder / "data").string(), "-m", "immediate", "-w", "stop"});
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    if (m_ownsFolder)
        std::filesystem::remove_all(m_folder, ec);
}

namespace {

const char* PortKey = "port=";
const char* FolderKey = "folder=";
const char* UnavailableKey = "unavailable=";

/// The value of the line "key=value" of the hand-over file, or "" when it has none.
std::string handOverValue(const std::string& text, const std::string& key)
{
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // Keys match at a line's start and the first match wins: in "port=5433\nfolder=/tmp/x",
        // "port=" gives "5433".
        if (line.compare(0, key.size(), key) == 0)
            return line.substr(key.size());
    }
    return {};
}

} // namespace

PostgresCluster* PostgresCluster::shared(std::string* whyNot)
{
    static std::mutex mutex;
    static std::unique_ptr<PostgresCluster> cluster;
    static std::string failure;
    std::lock_guard lock(mutex);
    // A cluster or a failure is kept for the rest of the process, so a failed start is never tried
    // again and every later caller gets the same reason.
    if (!cluster && failure.empty()) {
        const char* handedOver = std::getenv("VORN_TEST_POSTGRES_CLUSTER");
        std::error_code ec;
        if (handedOver != nullptr && *handedOver != '\0' && std::filesystem::exists(handedOver, ec)) {
            const std::string text = readFile(handedOver);
            const std::string port = handOverValue(text, PortKey);
            const std::string folder = handOverValue(text, FolderKey);
            if (!port.empty() && !folder.empty())
                cluster.reset(new PostgresCluster(folder, std::stoi(port)));
            else
                failure = handOverValue(text, UnavailableKey);
            // An empty reason would make the next call try again, so a file that names nothing
            // still gets one.
            if (!cluster && failure.empty())
                failure = "the file " + std::string(handedOver) + " names no cluster";
        } else {
            try {
                cluster = std::make_unique<PostgresCluster>();
            } catch (const std::exception& e) {
                failure = e.what();
            }
        }
    }
    // Empty when a cluster is available.
    if (whyNot != nullptr)
        *whyNot = failure;
    return cluster.get();
}

void PostgresCluster::startAndHandOver(const std::filesystem::path& file)
{
    // A server left by an earlier run is stopped before a new one is started.
    stopHandedOver(file);
    const std::filesystem::path partial = file.string() + ".partial";
    try {
        PostgresCluster cluster;
        writeFile(partial,
                  PortKey + std::to_string(cluster.m_port) + "\n" + FolderKey + cluster.m_folder.string() + "\n");
        // The file is written under another name and then renamed, so a reader of `file` never
        // sees half of it.
        std::filesystem::rename(partial, file);
        // From here on the hand-over file owns the server and its folder.
        cluster.m_started = false;
        cluster.m_ownsFolder = false;
    } catch (const std::exception& e) {
        std::string reason = e.what();
        // The reason must fit on one line, since handOverValue reads a value up to its line's end.
        std::replace(reason.begin(), reason.end(), '\n', ' ');
        writeFile(file, UnavailableKey + reason + "\n");
    }
}

void PostgresCluster::stopHandedOver(const std::filesystem::path& file)
{
    std::error_code ec;
    if (!std::filesystem::exists(file, ec))
        return;
    const std::string text = readFile(file);
    const std::string folder = handOverValue(text, FolderKey);
    if (!folder.empty()) {
        // Port 0 does not matter: stopping uses only the folder.
        PostgresCluster cluster(folder, 0);
        cluster.m_started = true; // the destructor stops the server and removes the folder
        cluster.m_ownsFolder = true;
    }
    std::filesystem::remove(file, ec);
}

std::string PostgresCluster::odbcConnectionString(const std::string& database) const
{
    return "Driver=" + std::string(OdbcIni::PostgresDriver) + ";Server=" + m_folder.string() +
           ";Port=" + std::to_string(m_port) + ";Database=" + database +
           ";Uid=postgres;Pwd=;BoolsAsChar=0;UseServerSidePrepare=0;Protocol=7.4-1";
}

std::string PostgresCluster::libpqConnectionString(const std::string& database) const
{
    // A host that is a directory makes libpq connect over the Unix socket that -k put in the
    // folder.
    return "host=" + m_folder.string() + " port=" + std::to_string(m_port) + " dbname=" + database + " user=postgres";
}

std::string PostgresCluster::psql(const std::string& sql, const std::string& database) const
{
    ChildResult result =
        runChild({"/usr/bin/psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", m_folder.string(), "-p",
                  std::to_string(m_port), "-U", "postgres", "-d", database, "-c", sql},
                 {}, {}, std::chrono::seconds(60));
    if (result.exitCode != 0)
        throw std::runtime_error("psql failed: " + joinOutput(result));
    return result.out;
}

std::string PostgresCluster::createDatabase(const std::string& prefix)
{
    // Every test program of a run may share the cluster: the process id keeps the names apart.
    const std::string name = prefix + "_" + std::to_string(::getpid()) + "_" + std::to_string(++m_databases);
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
    // Made on first use and kept until the process ends, so the ini files outlive every
    // connection.
    static IniFiles files;
    return files;
}

} // namespace

const std::string& OdbcIni::install()
{
    // The lambda runs once per process, so drivers are loaded and the environment set only on the
    // first call.
    static const std::string folder = [] {
        IniFiles& files = iniFiles();
        // The driver manager unloads a driver with its last connection; keeping both loaded lets leak
        // reports of the sanitizer builds name the driver that leaked (and suppress it) instead of
        // "<unknown module>".
        for (const char* driver : {SqliteDriver, PostgresDriver}) {
            ::dlopen(driver, RTLD_NOW | RTLD_NODELETE);
        }
        // The sections name the drivers VornSQLite and VornPostgreSQL, which data sources can
        // refer to.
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
    // install runs first so that odbc.ini exists and the environment points at it.
    install();
    IniFiles& files = iniFiles();
    std::lock_guard lock(files.mutex);
    // Reading and rewriting under the mutex keeps two threads from losing each other's section; a
    // repeated name is appended as another section.
    const std::string current = readFile(files.dir / "odbc.ini");
    writeFile(files.dir / "odbc.ini", current + "[" + name + "]\n" + attributes + "\n\n");
}

} // namespace Vorn::Test
