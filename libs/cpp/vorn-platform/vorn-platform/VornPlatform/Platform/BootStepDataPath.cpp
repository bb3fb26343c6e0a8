/*
 * Resolves [platform] dataPath while holding the node's mutex. A missing key, or a value whose
 * expansion still holds a %name%, is replaced by "%platformPath%". A "registry:" URL is then
 * replaced by the registry string it names, and the result is written back. An empty result stops
 * the boot. Otherwise the path becomes the variable "dataPath", so later settings such as
 * "%dataPath%/bootlog-%date%.txt" can expand it.
 */
#include <Vorn/Config/Config.h>
#include <Vorn/Config/SettingCheck.h>
#include <Vorn/Data/RegKey.h>
#include <Vorn/Exception.h>
#include <Vorn/FileSystem/Path.h>
#include <Vorn/Format.h>
#include <Vorn/Log/ILog.h>
#include <Vorn/ServiceLocator.h>
#include <Vorn/Url.h>
#include <VornPlatform/Platform/BootStepDataPath.h>

#include <algorithm>
#include <regex>

namespace VornPlatform {

namespace {

constexpr const char* defaultDataPath = "%platformPath%";

/// True when the expanded text still names a variable: one the environment does not define.
bool hasUnresolvedVariable(const std::string& text)
{
    // Matches a percent sign, a letter or underscore, more letters, digits or underscores, and a
    // closing percent sign. For example, "%DATA_DIR%/x" matches and "50%" does not.
    static const std::regex variable("%[A-Za-z_][A-Za-z0-9_]*%");
    return std::regex_search(text, variable);
}

} // namespace

std::optional<std::string> BootStepDataPath::fromRegistry(const std::string& text)
{
    Vorn::Url url;
    try {
        url.setUrl(text);
    } catch (const std::exception&) {
        // setUrl throws on text that is not a URL, so an ordinary folder path takes this return.
        return std::nullopt; // not a URL: a folder
    }
    if (url.scheme() != "registry") {
        return std::nullopt;
    }
    // registry:///HKEY_LOCAL_MACHINE/Software/...#Value: registry key paths use '\'.
    std::string path = Vorn::FileSystem::Path::normalizePath(url.path());
    std::replace(path.begin(), path.end(), '/', '\\');
    const size_t first = path.find_first_not_of('\\');
    path = first == std::string::npos ? std::string() : path.substr(first);
    const Vorn::Data::RegKey::ParsedPath parsed = Vorn::Data::RegKey::parsePath(path);
    Vorn::Data::RegKey key;
    key.open(parsed.root, parsed.subKey, true);
    // A value that is missing under the key gives "", which start then rejects as an unset data
    // path.
    return key.valueString(url.fragment(), "");
}

void BootStepDataPath::start()
{
    Vorn::ServiceLocator& locator = m_locator;
    const auto config = locator.get<Vorn::Config::Config>();
    const auto log = locator.get<Vorn::Log::ILog>();
    const auto platform = config->node("platform");

    std::string dataPath;
    std::string place;
    {
        std::lock_guard lock(platform->mutex());
        // Where the key is written, before the value is resolved in its place.
        place = Vorn::Config::settingPlace(*platform, "dataPath");
        if (!platform->find("dataPath")) {
            platform->setValue("dataPath", defaultDataPath);
        }
        dataPath = platform->value<std::string>("dataPath");
        // This check runs on the expanded value, after any default has been written.
        // "%platformPath%" is defined by the configuration step, so the default itself resolves.
        if (hasUnresolvedVariable(dataPath)) {
            // dataPath names an environment variable that is not set: the default applies.
            log->notice(Vorn::format("Data path variable not set, using the default | value=%s", dataPath.c_str()));
            platform->setValue("dataPath", defaultDataPath);
            dataPath = platform->value<std::string>("dataPath");
        }
        if (const std::optional<std::string> fromRegistry = BootStepDataPath::fromRegistry(dataPath)) {
            dataPath = *fromRegistry;
            platform->setValue("dataPath", dataPath);
        }
    }
    // An empty path can come from a key written empty or from a registry value that is missing.
    if (dataPath.empty()) {
        throw Vorn::GenericException("Data path is not set | " + place);
    }
    config->variables().set("dataPath", dataPath);
    if (log->levelEnabled(Vorn::Log::Level::Debug)) {
        log->debug(Vorn::format("Data path initialized | path=%s", dataPath.c_str()));
    }
}

const std::vector<ConfigKey>& BootStepDataPath::configKeys()
{
    static const std::vector<ConfigKey> keys = {
        {"platform", "dataPath", ConfigValueType::Text},
    };
    return keys;
}

} // namespace VornPlatform
