#pragma once

#include <memory>
#include <string>
#include <Vorn/Export.h>
#include <Vorn/Variant.h>

namespace Vorn::Platform {

class IServiceCaller;

/// The typed client of one service on the bus: every call of a proxy addresses its reference
/// through the plug-in's service caller, synchronously, and returns the reply's "data". A plain
/// ServiceProxy stands for a service that has no typed proxy. Holds no mutable state, so one proxy
/// may be used from several threads; the caller must outlive it.
class VORN_API ServiceProxy : public std::enable_shared_from_this<ServiceProxy> {
public:
    ServiceProxy(IServiceCaller& caller, const std::string& reference);
    ServiceProxy(const ServiceProxy& other)
        : std::enable_shared_from_this<ServiceProxy>(), m_caller(other.m_caller), m_reference(other.m_reference)
    {
    }
    ServiceProxy(ServiceProxy&& other) noexcept
        : std::enable_shared_from_this<ServiceProxy>(), m_caller(other.m_caller),
          m_reference(std::move(other.m_reference))
    {
    }
    virtual ~ServiceProxy();

    const std::string& reference() const { return m_reference; }
    IServiceCaller& caller() const { return m_caller; }

    /// Calls an operation of the proxy's service; the reply's "data".
    Variant call(const std::string& operation, const std::string& params) const;

private:
    IServiceCaller& m_caller;
    std::string m_reference;
};

} // namespace Vorn::Platform
