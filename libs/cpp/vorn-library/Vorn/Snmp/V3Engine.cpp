/*
 * Keeps one process-wide v3 engine and counts its boots in a text file shared between processes.
 * init must run once before get, and a second init throws. On the first bootNumber call, lazyBoot
 * takes a process mutex and an exclusive flock on a ".lock" file. It then reads every engine's
 * line, raises this engine's count (starting at 1 when absent), rewrites the whole file, and
 * passes the engine id and boot number to net-snmp. m_boots stays 0 until all of this succeeds, so
 * a failed attempt is tried again on the next call.
 */
#include <Vorn/Snmp/V3Engine.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <Vorn/detail/UniqueFd.h>
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Snmp/detail/Library.h>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

namespace Vorn::Snmp {

std::shared_ptr<V3Engine> V3Engine::singleton;

namespace {

// A function-local static is built on first use, so it does not depend on static initialisation
// order.
std::mutex& bootMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Two upper-case digits per byte, high nibble first; for example, byte 0x3A becomes "3A".
std::string hexOf(const std::string& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

/// The boot-counter file: one line per engine, "<engine id in hex> <boots>".
/// Results: 0 found, -1 no file, -2 no entry for the engine, -3 unreadable.
int readBootCounter(const std::string& path, const std::string& engineHex, int& boots,
                    std::vector<std::pair<std::string, long long>>& entries)
{
    std::ifstream in(path);
    if (!in)
        return errno == ENOENT ? -1 : -3;
    int result = -2;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id;
        long long count = 0;
        // One malformed line, a negative count or a count beyond int's range makes the whole file
        // unreadable (-3) rather than being skipped.
        if (!(fields >> id >> count) || count < 0 || count > 2147483647)
            return -3;
        if (id == engineHex) {
            boots = static_cast<int>(count);
            result = 0;
        }
        // Every line is kept, including other engines' lines, so the rewrite preserves them; with
        // duplicate ids, the last match sets boots.
        entries.emplace_back(id, count);
    }
    return result;
}

/// Writes the whole file through a temporary file and a rename, so a reader never sees half.
int saveBootCounter(const std::string& path, const std::vector<std::pair<std::string, long long>>& entries)
{
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        for (const auto& [id, count] : entries)
            out << id << ' ' << count << '\n';
        out.flush();
        // The flush comes before the state check so that buffered write errors show up here.
        if (!out)
            return -1;
    }
    // The temporary sits beside the target, so rename replaces the file in a single step.
    if (::rename(temporary.c_str(), path.c_str()) != 0)
        return -2;
    return 0;
}

} // namespace

void V3Engine::init(std::string engineId, std::string bootCounterFile)
{
    if (singleton)
        throw GenericException("SNMP v3 engine already initialized");
    singleton.reset(new V3Engine(std::move(engineId), std::move(bootCounterFile)));
}

bool V3Engine::initalized()
{
    return singleton != nullptr;
}

std::shared_ptr<V3Engine> V3Engine::get()
{
    if (!singleton)
        throw GenericException("SNMP v3 engine not yet initialized");
    return singleton;
}

int V3Engine::bootNumber()
{
    lazyBoot();
    return m_boots;
}

void V3Engine::lazyBoot()
{
    std::lock_guard lock(bootMutex());
    // A nonzero value means this process already booted the engine.
    if (m_boots != 0)
        return;
    detail::ensureLibrary();
    // Read, count and write back under a lock shared by every process using the file.
    Vorn::detail::UniqueFd lockFile(::open((m_bootCounterFile + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    // The lock lasts until lockFile is destroyed when the function returns, so the read, count and
    // write all happen under it.
    if (lockFile.get() < 0 || ::flock(lockFile.get(), LOCK_EX) != 0)
        throw GenericException(format("Failed to get last SNMP v3 engine boot | error code: %d", -errno));
    const std::string engineHex = hexOf(m_engineId);
    int boots = 0;
    std::vector<std::pair<std::string, long long>> entries;
    const int read = readBootCounter(m_bootCounterFile, engineHex, boots, entries);
    // No file (-1) and no entry (-2) both continue with boots 0, so the first count written is 1.
    if (read < -2)
        throw GenericException(format("Failed to get last SNMP v3 engine boot | error code: %d", read));
    const int next = boots + 1;
    bool replaced = false;
    for (auto& [id, count] : entries)
        if (id == engineHex) {
            count = next;
            replaced = true;
        }
    if (!replaced)
        entries.emplace_back(engineHex, next);
    if (const int saved = saveBootCounter(m_bootCounterFile, entries); saved != 0)
        throw GenericException(format("Failed to save new SNMP v3 engine boot | error code: %d", saved));
    // An empty engine id skips this call and leaves the library's engine id as it is.
    if (!m_engineId.empty() &&
        set_exact_engineID(reinterpret_cast<const u_char*>(m_engineId.data()), m_engineId.size()) != SNMPERR_SUCCESS)
        throw GenericException(format("Failed to create SNMP v3 engine | error code: %d", -1));
    // The library takes the boot number the way its configuration token "engineBoots" does.
    std::string bootsText = std::to_string(next);
    engineBoots_conf("engineBoots", bootsText.data());
    // Assigned last, so any earlier throw leaves m_boots at 0.
    m_boots = next;
}

} // namespace Vorn::Snmp
