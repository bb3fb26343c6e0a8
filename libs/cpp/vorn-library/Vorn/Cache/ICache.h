#pragma once

#include <string>
#include <Vorn/Export.h>

namespace Vorn::Cache {

/// A cache of text values under text keys.
class VORN_API ICache {
public:
    virtual ~ICache() = default;

    /// Stores the value; false when it could not be made room for.
    virtual bool setKey(const std::string& key, const std::string& value) = 0;
    /// Copies the value into `value`; false, with `value` unchanged, when the key is absent.
    virtual bool key(const std::string& key, std::string& value) const = 0;
    virtual bool keySet(const std::string& key) const = 0;
    virtual void deleteKey(const std::string& key) = 0;
    virtual void clear() = 0;
};

} // namespace Vorn::Cache
