#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <Vorn/Json/Object.h>
#include <Vorn/Platform/Proxy/DataStore/Proxy.h>
#include <Vorn/Variant.h>

namespace Vorn::Platform::Proxy::DataStore {

/// One transaction open on the host's store, by id (0: none open). It is closed exactly when a
/// commit or rollback returns normally; destroying an open one rolls it back. Not thread-safe: one
/// transaction belongs to one thread at a time.
class VORN_API Transaction {
public:
    Transaction(std::shared_ptr<Proxy> proxy, long long id);
    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&& other) noexcept;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    /// Rolls an open transaction back; never throws.
    ~Transaction();

    bool active() const { return m_id != 0; }
    long long id() const { return m_id; }

    void commit();
    void rollback();
    /// {full key: value text} of every key that begins with the prefix, pending writes included.
    Variant getKeySubtree(std::string_view key);
    /// The same keys folded into nested objects below the prefix; a key that also has keys below
    /// it is an object whose member "." holds its own value.
    Variant getKeySubtreeAsTree(std::string_view key);
    /// Stages a set of every member of the JSON object text ({key: value}). The text must be one
    /// JSON object and nothing more (white space aside), else Vorn::ArgumentException is thrown
    /// and nothing is sent; the object
    /// is sent as re-encoded, so caller text can never add members to the call itself.
    Transaction& setKeyBatch(const std::string& keyValuePairs);

    /// The value as this transaction sees it, converted to T (null, an absent key, gives T's
    /// conversion of null).
    template <class T> T getKey(std::string_view key) { return static_cast<T>(getKeyValue(key)); }

private:
    Variant getKeyValue(std::string_view key);
    Variant callWithTx(const char* operation, const Json::Object& params);

    long long m_id = 0;
    std::shared_ptr<Proxy> m_proxy;
};

} // namespace Vorn::Platform::Proxy::DataStore
