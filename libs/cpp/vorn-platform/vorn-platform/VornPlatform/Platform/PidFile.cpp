/*
 * Keeps a JSON file of the process id and a state in the configured data path. open computes the
 * path and writes the first state, setState rewrites it and requires open first, and close deletes
 * it. Each write goes to a fresh temporary file that rename then puts in place of the PID file.
 */
#include <Vorn/Config/Config.h>
#include <Vorn/Config/SettingCheck.h>
#include <Vorn/detail/UniqueFd.h>
#include <Vorn/detail/WriteAll.h>
#include <Vorn/Exception.h>
#include <Vorn/FileSystem/Path.h>
#include <Vorn/Format.h>
#include <Vorn/Json/Object.h>
#include <Vorn/Win32Exception.h>
#include <VornPlatform/Platform/PidFile.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace VornPlatform {

namespace {

Vorn::GenericException cannotOpen(const std::string& path, int error)
{
    return Vorn::GenericException(
        Vorn::format("The file \"%s\" can not be opened. | error=%s", path.c_str(), std::strerror(error)));
}

} // namespace

PidFile::PidFile(std::shared_ptr<Vorn::Config::Config> config) : m_config(std::move(config)) {}

bool PidFile::open(const std::string& state)
{
    const auto platform = m_config->node("platform");
    const std::string defaultName = Vorn::FileSystem::Path::parseFilename(Vorn::FileSystem::Path::exePath()) + ".pid";
    const std::string name = platform->value<std::string>("pidFilename", defaultName);
    if (name.empty()) {
        // The data path itself would be taken for the file.
        throw Vorn::GenericException("PID file name is empty: leave the key out for the default | " +
                                     Vorn::Config::settingPlace(*platform, "pidFilename"));
    }
    // Read without a default; the file is dataPath + "/" + name.
    const std::string folder = platform->value<std::string>("dataPath");
    m_path = folder + "/" + name;
    struct stat status {};
    // lstat tests the path itself, so a leftover symbolic link counts as a file that existed even
    // when its target is gone.
    const bool existed = ::lstat(m_path.c_str(), &status) == 0;
    writeState(state);
    // Set only after the first write succeeded: when writeState throws, open throws too and
    // setState keeps refusing.
    m_opened = true;
    return existed;
}

void PidFile::setState(const std::string& state)
{
    if (!m_opened) {
        throw Vorn::GenericException("PID file not opened");
    }
    writeState(state);
}

std::string PidFile::close() noexcept
{
    if (!m_opened) {
        return {};
    }
    // Cleared before the unlink, so a second close returns empty; a file that is already gone
    // (ENOENT) counts as removed.
    m_opened = false;
    if (::unlink(m_path.c_str()) != 0 && errno != ENOENT) {
        return Vorn::Win32Exception::lastError(m_path).what();
    }
    return {};
}

void PidFile::writeState(const std::string& state)
{
    const std::string text = Vorn::Json::Object().add("pid", static_cast<int>(::getpid())).add("state", state).toJson();
    // A fresh name each time, created exclusively (O_EXCL never opens what someone placed there).
    std::string temp = m_path + ".XXXXXX";
    // mkostemp fills in the six X and creates the file exclusively with O_CLOEXEC, so child
    // processes do not inherit the descriptor; its mode is widened to 0644 next.
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        throw cannotOpen(m_path, errno);
    }
    ::fchmod(fd, 0644);
    Vorn::detail::UniqueFd file(fd);
    const int writeError = Vorn::detail::writeAll(file.get(), text.data(), text.size());
    file.reset();
    // rename replaces a symbolic link at the path itself, never the file it points to.
    if (writeError != 0 || ::rename(temp.c_str(), m_path.c_str()) != 0) {
        // writeAll's error wins over rename's errno; the temporary file is removed either way, and
        // the error names the PID file's path.
        const int error = writeError != 0 ? writeError : errno;
        ::unlink(temp.c_str());
        throw cannotOpen(m_path, error);
    }
}

const std::vector<ConfigKey>& PidFile::configKeys()
{
    static const std::vector<ConfigKey> keys = {
        {"platform", "pidFilename", ConfigValueType::Text},
    };
    return keys;
}

} // namespace VornPlatform
