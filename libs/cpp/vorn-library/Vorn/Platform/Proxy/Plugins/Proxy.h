#pragma once

#include <optional>
#include <string>
#include <Vorn/Platform/ServiceProxy.h>

namespace Vorn::Platform::Proxy::Plugins {

/// The client of the host's plug-in service ("Plugins").
class VORN_API Proxy : public ServiceProxy {
public:
    Proxy(IServiceCaller& caller, const std::string& reference);
    Proxy(const Proxy&) = default;
    Proxy(Proxy&&) noexcept = default;
    ~Proxy() override;

    /// The file of the loaded plug-in of that name; none when there is no such plug-in.
    std::optional<std::string> pluginPath(const std::string& name);
};

} // namespace Vorn::Platform::Proxy::Plugins
