#include <Vorn/Format.h>
#include <Vorn/System/RuntimeDir.h>
#include <Vorn/Win32Exception.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace Vorn::System {

namespace {

std::string xdgRuntimeDir()
{
    const char* value = std::getenv("XDG_RUNTIME_DIR");
    // A relative value is ignored, as the XDG rules say.
    return value != nullptr && value[0] == '/' ? std::string(value) : std::string();
}

std::string userTmpFolder()
{
    return "vorn-" + std::to_string(static_cast<unsigned>(geteuid()));
}

} // namespace

void RuntimeDir::ensurePrivate(const std::string& path)
{
    if (mkdir(path.c_str(), 0700) == 0) {
        return;
    }
    const int err = errno;
    if (err != EEXIST) {
        throw Win32Exception::fromErrno(err, Vorn::format("Can not create private folder | path=%s", path.c_str()));
    }
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) {
        throw Win32Exception::lastError(Vorn::format("Can not check private folder | path=%s", path.c_str()));
    }
    // Whoever else owns it or can write into it can take the locks and pipes made there.
    if (!S_ISDIR(info.st_mode) || info.st_uid != geteuid() || (info.st_mode & 077) != 0) {
        throw Win32Exception(
            5, Vorn::format("Private folder is not safe: it must be a folder (not a link) of this user's own, with no "
                            "access for group or others | path=%s | owner=%u | user=%u | mode=%04o",
                            path.c_str(), static_cast<unsigned>(info.st_uid), static_cast<unsigned>(geteuid()),
                            static_cast<unsigned>(info.st_mode & 07777)));
    }
}

std::string RuntimeDir::privateFolder(const std::string& base, const std::string& relative)
{
    std::string path = base;
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    size_t start = 0;
    while (start < relative.size()) {
        size_t end = relative.find('/', start);
        if (end == std::string::npos) {
            end = relative.size();
        }
        if (end > start) {
            const std::string part = relative.substr(start, end - start);
            if (part == "." || part == "..") {
                throw Win32Exception(87, Vorn::format("Private folder name is invalid | path=%s", relative.c_str()));
            }
            path += (path == "/" ? "" : "/") + part;
            ensurePrivate(path);
        }
        start = end + 1;
    }
    return path;
}

namespace {

/// Where pipes go for the current environment and user, and the folder below base it must be.
std::pair<std::string, std::string> pipesLocation()
{
    std::string xdg = xdgRuntimeDir();
    if (!xdg.empty()) {
        return {std::move(xdg), "vorn/pipe"};
    }
    if (geteuid() == 0) {
        return {"/run", "vorn/pipe"};
    }
    return {"/tmp", userTmpFolder() + "/pipe"};
}

/// The pipe folder last made or checked, and the base and relative path it was made of. Once
/// checked it stays safe: its parents are private to this user (or root's), so nobody else can
/// replace it.
struct CheckedPipes {
    std::pair<std::string, std::string> location;
    std::string path;
};
std::mutex checkedPipesMutex;
CheckedPipes checkedPipes;

std::string checkPipes(std::pair<std::string, std::string> location)
{
    std::string path = RuntimeDir::privateFolder(location.first, location.second);
    std::lock_guard lock(checkedPipesMutex);
    checkedPipes = {std::move(location), path};
    return path;
}

} // namespace

std::string RuntimeDir::pipes()
{
    auto location = pipesLocation();
    {
        std::lock_guard lock(checkedPipesMutex);
        if (!checkedPipes.path.empty() && checkedPipes.location == location) {
            return checkedPipes.path;
        }
    }
    return checkPipes(std::move(location));
}

std::string RuntimeDir::recheckPipes()
{
    return checkPipes(pipesLocation());
}

std::string RuntimeDir::locks()
{
    // A folder of the caller's choosing (checked like every other): test runs keep their lock
    // files out of the machine's lock folder with it.
    if (const char* chosen = std::getenv("VORN_LOCK_DIR"); chosen != nullptr && chosen[0] != '\0') {
        ensurePrivate(chosen);
        return chosen;
    }
    return locks("/run");
}

std::string RuntimeDir::locks(const std::string& runBase)
{
    // Root's folder is below root-owned /run, never in world-writable /run/lock: there any local
    // user could create the folder first and keep a root host from starting.
    if (geteuid() == 0) {
        return privateFolder(runBase, "vorn/lock");
    }
    const std::string xdg = xdgRuntimeDir();
    if (!xdg.empty()) {
        return privateFolder(xdg, "vorn/lock");
    }
    return privateFolder("/tmp", userTmpFolder() + "/lock");
}

std::string RuntimeDir::tempBase()
{
    const char* value = std::getenv("TMPDIR");
    return value != nullptr && value[0] != '\0' ? std::string(value) : std::string("/tmp");
}

std::string RuntimeDir::createProcessTemp()
{
    std::string base = tempBase();
    std::error_code ec;
    if (!std::filesystem::is_directory(base, ec)) {
        throw std::filesystem::filesystem_error("temp_directory_path", base,
                                                ec ? ec : std::make_error_code(std::errc::not_a_directory));
    }
    while (base.size() > 1 && base.back() == '/') {
        base.pop_back();
    }
    std::string pattern = base + (base == "/" ? "" : "/") + "vorn-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        throw Win32Exception::lastError(Vorn::format("Can not create temporary folder | path=%s", pattern.c_str()));
    }
    return pattern;
}

} // namespace Vorn::System
