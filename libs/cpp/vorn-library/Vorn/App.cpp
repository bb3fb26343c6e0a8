/*
 * Implements the process's one application object. The constructor seeds rand(), sets the locale,
 * works out the executable's folder and builds the service locator and the vocabulary.
 * setAppIdentityFromSelf reads name, version and company from the main program's JSON version note
 * and copies them into the registry company and product names. The registry keys and data folders
 * are all built from those two names, so it must run before any of those methods; until then both
 * names are empty and the paths have empty segments.
 */
#include <Vorn/App.h>
#include <Vorn/Data/RegKey.h>
#include <Vorn/Exception.h>
#include <Vorn/FileSystem/Path.h>
#include <Vorn/Format.h>
#include <Vorn/Json.h>
#include <Vorn/Locale/Vocabulary/Vocabulary.h>
#include <Vorn/ServiceLocator.h>
#include <Vorn/System/ElfNotes.h>

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <dlfcn.h>
#include <filesystem>
#include <optional>
#include <pwd.h>
#include <unistd.h>

namespace Vorn {

// Each constructor overwrites this, so it points at the most recently built App.
App* App::m_singleton = nullptr;

namespace {

/// The JSON text of the main program's version note, when it has one.
std::optional<std::string> mainProgramVersionNote()
{
    // A null name gives a handle to the main program itself; the dlclose below balances the
    // reference the dlopen took.
    void* self = ::dlopen(nullptr, RTLD_NOW); // the main program; never fails
    auto json = System::ElfNotes::versionJson(System::ElfNotes::ofModule(self));
    ::dlclose(self);
    return json;
}

std::string homeFolder()
{
    // HOME counts only when it is absolute; an empty or relative value falls through to the
    // password database.
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        return home;
    }
    passwd entry{};
    passwd* result = nullptr;
    // getpwuid_r keeps the entry's strings in this buffer; if they do not fit, it returns an error
    // and the function gives the empty string.
    char buffer[4096];
    if (::getpwuid_r(::geteuid(), &entry, buffer, sizeof buffer, &result) == 0 && result != nullptr &&
        result->pw_dir != nullptr && result->pw_dir[0] == '/') {
        return result->pw_dir;
    }
    // Empty means no home folder was found; xdgFolder turns that into its error.
    return {};
}

/// An XDG base folder: the variable when it holds an absolute path, else the home folder and the fallback.
std::string xdgFolder(const char* variable, const char* fallback, const char* error)
{
    // For example, with XDG_DATA_HOME unset and HOME=/home/u, the result is
    // "/home/u/.local/share".
    if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') {
        return value;
    }
    const std::string home = homeFolder();
    if (home.empty()) {
        throw GenericException(error);
    }
    return home + fallback;
}

std::string createFolder(const std::string& folder)
{
    // Does nothing for a folder that already exists and throws std::filesystem::filesystem_error
    // when it cannot create one.
    std::filesystem::create_directories(folder);
    return folder;
}

} // namespace

App::App()
{
    m_singleton = this;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // The monotonic time in milliseconds; tv_sec 12 and tv_nsec 345000000 give the seed 12345.
    std::srand(static_cast<unsigned>(now.tv_sec * 1000 + now.tv_nsec / 1000000));
    // LC_ALL comes first because it would overwrite the LC_CTYPE setting that follows.
    std::setlocale(LC_ALL, "C");
    // Numbers stay in "C" form, but libraries that convert text through the locale (ODBC drivers,
    // mbstowcs) must see UTF-8.
    std::setlocale(LC_CTYPE, "C.UTF-8");
    // For /opt/app/bin/prog this gives "/opt/app/bin/"; an empty path becomes "/".
    m_appPath = FileSystem::Path::stdExePath().parent_path().lexically_normal().string();
    if (m_appPath.empty() || m_appPath.back() != '/') {
        m_appPath += '/';
    }
    m_serviceLocator = std::make_unique<ServiceLocator>();
    Locale::Vocabulary::Options options;
    options.locale = "en";
    // Needs m_appPath, so it comes after it: the vocabulary folder lies next to the executable.
    m_vocabulary = std::make_shared<Locale::Vocabulary::Vocabulary>(m_appPath + "Vocabulary", options);
}

App::~App()
{
    // Releases the vocabulary, then the locator, before the remaining members are destroyed.
    m_vocabulary.reset();
    m_serviceLocator.reset();
}

bool App::initInstance()
{
    return true;
}

int App::exitInstance()
{
    // Catches every std::exception, so exitInstance always returns 0.
    try {
        FileSystem::Path::removeTempPath();
    } catch (const std::exception&) {
        // Leaving must not fail; a folder that cannot be removed stays.
    }
    return 0;
}

int App::getNextId()
{
    // fetch_add returns the previous value, so the first caller gets 1.
    return m_nextId.fetch_add(1);
}

void App::setAppIdentityFromSelf()
{
    std::string productVersion;
    std::string description;
    std::optional<std::string> company;
    // Without a note, or with a damaged one, every field keeps its default.
    if (const auto note = mainProgramVersionNote()) {
        try {
            const Variant document = Json::parse(*note);
            const auto text = [&](const char* key) -> std::optional<std::string> {
                // A key counts only when the document is a map and the value is a string; any
                // other type is ignored.
                if (document.isMap() && document.contains(key) && document[key].isString())
                    return std::string(document[key].string());
                return std::nullopt;
            };
            if (const auto value = text("ProductVersion")) {
                productVersion = *value;
            }
            if (const auto value = text("FileDescription")) {
                description = *value;
            }
            if (const auto value = text("CompanyName")) {
                company = *value;
            }
        } catch (const Json::ParserException&) {
            // A damaged note counts as none: the defaults apply.
        }
    }
    Version version;
    // An empty ProductVersion leaves the version default-constructed.
    if (!productVersion.empty()) {
        version.set(productVersion, '.', '-');
    }
    m_appVersion = version;
    m_appName = description.empty() ? "No-name" : description;
    m_appNameVersion = m_appName + " " + m_appVersion.toString(false, true, '.', '-');
    // Unnamed programs are called "No-name", and the company defaults to "VORN".
    m_company = company ? *company : "VORN";
    m_registryCompany = m_company;
    m_registryProduct = m_appName;
}

std::string App::applicationKeyPath() const
{
    // With the defaults this gives "Software\VORN\No-name".
    return format("Software\\%s\\%s", m_registryCompany.c_str(), m_registryProduct.c_str());
}

std::shared_ptr<Data::RegKey> App::appRegistryKey(const std::string& subKey)
{
    // Creates the application key first so that the subkey can be created beneath it.
    Data::RegKey applicationKey;
    applicationKey.create(Data::Hive::CurrentUser, applicationKeyPath());
    auto key = std::make_shared<Data::RegKey>();
    key->create(applicationKey, subKey);
    return key;
}

std::shared_ptr<Data::RegKey> App::appLocalMachineRegistryKey(const std::string& subKey, bool create)
{
    // An empty subKey gives the application path alone, with no trailing backslash.
    return getLocalMachineRegistryKey(applicationKeyPath() + (subKey.empty() ? "" : "\\" + subKey), create);
}

std::shared_ptr<Data::RegKey> App::getLocalMachineRegistryKey(const std::string& path, bool create)
{
    auto key = std::make_shared<Data::RegKey>();
    if (create) {
        key->create(Data::Hive::LocalMachine, path);
    } else {
        key->open(Data::Hive::LocalMachine, path, true);
    }
    return key;
}

std::string App::localAppDataPath()
{
    const std::string base = xdgFolder("XDG_DATA_HOME", "/.local/share", "Error getting local app data path");
    // The result always ends in '/', for example "/home/u/.local/share/VORN/No-name/".
    return createFolder(format("%s/%s/%s/", base.c_str(), m_registryCompany.c_str(), m_registryProduct.c_str()));
}

std::string App::appDataPath()
{
    const std::string base = xdgFolder("XDG_CONFIG_HOME", "/.config", "Error getting app data path");
    return createFolder(format("%s/%s/%s/", base.c_str(), m_registryCompany.c_str(), m_registryProduct.c_str()));
}

std::string App::commonAppDataPath()
{
    // Cached after the first call, so the folder is created once; unlike the other folders, only
    // the product name is used.
    if (m_commonAppDataPath.empty()) {
        m_commonAppDataPath = createFolder(format("/var/lib/%s/", m_registryProduct.c_str()));
    }
    return m_commonAppDataPath;
}

} // namespace Vorn
