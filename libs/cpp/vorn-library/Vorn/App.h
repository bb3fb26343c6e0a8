#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <Vorn/Export.h>
#include <Vorn/Version.h>

namespace Vorn {

class ServiceLocator;
namespace Data {
class RegKey;
}
namespace Locale::Vocabulary {
class Vocabulary;
}

/// The one application object of a process: where the program lives and what it is called (from
/// the version note built into the executable), its registry keys and data folders, process-unique
/// numbers, the vocabulary and the process-wide service locator. Identity and paths are set before
/// the program's threads start and are read without locks.
class VORN_API App {
public:
    App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;
    virtual ~App();

    static App* m_singleton;

    virtual bool initInstance();
    virtual int run() = 0;
    /// Removes the process's temporary folder; never fails.
    virtual int exitInstance();

    /// 1, 2, 3, ... across all threads.
    int getNextId();

    ServiceLocator* serviceLocator() { return m_serviceLocator.get(); }
    /// The executable's folder with a trailing separator.
    const std::string& appPath() const { return m_appPath; }
    const std::string& appName() const { return m_appName; }
    const std::string& appNameVersion() const { return m_appNameVersion; }
    const std::string& company() const { return m_company; }
    const Version& appVersion() const { return m_appVersion; }
    std::shared_ptr<Locale::Vocabulary::Vocabulary> vocabulary() { return m_vocabulary; }

    /// Reads name, version and company from the version note of the running executable.
    void setAppIdentityFromSelf();

    /// HKEY_CURRENT_USER\Software\<company>\<product>\<subKey>, created when missing.
    std::shared_ptr<Data::RegKey> appRegistryKey(const std::string& subKey);
    /// HKEY_LOCAL_MACHINE\Software\<company>\<product>[\<subKey>], created or opened read-only.
    std::shared_ptr<Data::RegKey> appLocalMachineRegistryKey(const std::string& subKey, bool create);
    static std::shared_ptr<Data::RegKey> getLocalMachineRegistryKey(const std::string& path, bool create);

    /// The data folders, created when missing, each with a trailing separator:
    /// ${XDG_DATA_HOME}/<company>/<product>/, ${XDG_CONFIG_HOME}/<company>/<product>/, /var/lib/<product>/.
    std::string localAppDataPath();
    std::string appDataPath();
    std::string commonAppDataPath();

private:
    std::string applicationKeyPath() const;

    std::string m_appNameVersion;
    std::string m_registryCompany;
    std::string m_registryProduct;
    std::atomic<int> m_nextId{1};
    std::string m_appPath;
    std::string m_commonAppDataPath;
    std::unique_ptr<ServiceLocator> m_serviceLocator;
    std::string m_appName;
    Version m_appVersion;
    std::string m_company;
    std::shared_ptr<Locale::Vocabulary::Vocabulary> m_vocabulary;
};

} // namespace Vorn
