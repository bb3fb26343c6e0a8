#pragma once

#include <VornPlatform/Config.h>
#include <VornPlatform/Platform/AppIdentity.h>
#include <VornPlatform/Platform/BootStep.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Vorn {
class ServiceLocator;
}
namespace Vorn::Async::Threads {
class Manager;
}

namespace VornPlatform {

class Platform;

/// What a boot step may be constructed with: the steps look up and register the platform's parts
/// in `locator`, and learn the program's name, version and folder from `app`.
struct BootContext {
    const Config& config;
    std::shared_ptr<Vorn::Async::Threads::Manager> threads;
    Platform& platform;
    Vorn::ServiceLocator& locator;
    const AppIdentity& app;
};

/// The ordered list of boot steps a platform runs: each entry a display name and a factory that
/// constructs the step when the boot begins.
class BootSteps {
public:
    using Factory = std::function<std::unique_ptr<BootStep>(const BootContext&)>;
    struct Entry {
        std::string name;
        Factory factory;
    };

    /// The host's own steps in boot order.
    static BootSteps standard();

    BootSteps& add(std::string name, Factory factory);
    /// Inserts before or after the named step; an unknown name throws.
    BootSteps& insertBefore(const std::string& existing, std::string name, Factory factory);
    BootSteps& insertAfter(const std::string& existing, std::string name, Factory factory);
    /// Removes the named step; false when there is none.
    bool remove(const std::string& name);

    const std::vector<Entry>& entries() const { return m_entries; }
    std::vector<std::string> names() const;

private:
    std::vector<Entry>::iterator find(const std::string& name);

    std::vector<Entry> m_entries;
};

} // namespace VornPlatform
