#pragma once

#include <Vorn/Platform/IServiceCaller.h>

namespace VornPlatform::Plugins {

class Manager;

/// How the built-in services call any service of the bus: through the manager's proxy of the
/// reference, with its tracing and error wrapping, on the calling thread.
class ServiceCaller : public Vorn::Platform::IServiceCaller {
public:
    explicit ServiceCaller(Manager* manager) : m_manager(manager) {}

    /// The reply's "data", or null without it. An unregistered reference throws "Service not
    /// found | reference=%s"; service errors arrive as Vorn::Platform::ServiceException.
    Vorn::Variant call(const std::string& service, const std::string& operation,
                       const std::string& params) const override;
    /// The proxy's callDroppingReply().
    void callDroppingReply(const std::string& service, const std::string& operation,
                           const std::string& params) const override;

private:
    Manager* m_manager;
};

} // namespace VornPlatform::Plugins
