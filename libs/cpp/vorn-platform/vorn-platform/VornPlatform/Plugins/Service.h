#pragma once

#include <Vorn/Platform/Service.h>

#include <memory>

namespace VornPlatform::Plugins {

class Manager;

/// The platform service "Plugins": "pluginPath" answers the full file path of the plug-in
/// shared object registered under a name, or null.
class Service : public Vorn::Platform::Service {
public:
    /// Holds the manager weakly: the manager owns this service through the built-in plug-in.
    explicit Service(const std::shared_ptr<Manager>& manager);

private:
    std::weak_ptr<Manager> m_manager;
};

} // namespace VornPlatform::Plugins
