#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <Vorn/Platform/ServiceProxy.h>

namespace Vorn::Platform::Proxy::DataStore {

class Transaction;

/// The client of the platform's key/value store ("DataStore"): transactions and direct reads.
/// Must be owned by a std::shared_ptr before begin() is called.
class VORN_API Proxy : public ServiceProxy {
public:
    Proxy(IServiceCaller& caller, const std::string& reference);
    Proxy(const Proxy&) = default;
    Proxy(Proxy&&) noexcept = default;
    ~Proxy() override;

    /// Opens a transaction on the host. A null reply gives an inactive transaction; a reply that
    /// is no integer throws VariantInvalidOperationException before any transaction exists.
    Transaction begin();
    /// The committed value of the key, outside any transaction; none when it is absent.
    std::optional<std::string> getKey(std::string_view key);
};

} // namespace Vorn::Platform::Proxy::DataStore
