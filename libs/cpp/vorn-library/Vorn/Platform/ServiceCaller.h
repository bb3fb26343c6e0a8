#pragma once

#include <atomic>
#include <cstddef>
#include <Vorn/Platform/IServiceCaller.h>

namespace Vorn::Platform {

/// The host's platform callback, and the form of a plug-in's call entry point: service,
/// operation and params as pointer and byte length each; the reply (a buffer from
/// vornTaskMemAlloc that the asking side frees with vornTaskMemFree) and its length out.
using PlatformCallback = void (*)(const char* service, size_t serviceLength, const char* operation,
                                  size_t operationLength, const char* params, size_t paramsLength, char** reply,
                                  size_t* replyLength);

/// The plug-in's way out to the service bus, through the platform callback the host handed over
/// at initialisation. Any number of threads may call at once; the callback is set at
/// initialisation and cleared at deinitialisation while other threads may be calling.
class VORN_API ServiceCaller : public IServiceCaller {
public:
    ServiceCaller() = default;
    ServiceCaller(const ServiceCaller& other) noexcept : m_callback(other.platformCallback()) {}
    ServiceCaller& operator=(const ServiceCaller& other) noexcept
    {
        setPlatformCallback(other.platformCallback());
        return *this;
    }
    ~ServiceCaller() override;

    void setPlatformCallback(PlatformCallback callback) noexcept
    {
        m_callback.store(callback, std::memory_order_release);
    }
    PlatformCallback platformCallback() const noexcept { return m_callback.load(std::memory_order_acquire); }

    /// Without a callback throws GenericException "Platform plugin is not initialized". The reply
    /// buffer is freed also when it does not parse.
    Variant call(const std::string& service, const std::string& operation, const std::string& params) const override;

private:
    std::atomic<PlatformCallback> m_callback{nullptr};
};

} // namespace Vorn::Platform
