#pragma once

#include <optional>
#include <string>
#include <Vorn/Data/RegistryStore.h>
#include <Vorn/Export.h>

namespace Vorn::Data {

/// Where a key is opened or created: a hive, or an open key.
struct VORN_API RegRoot {
    RegRoot(Hive hive) : key{hive, {}} {} // NOLINT: a hive is a root as it stands
    explicit RegRoot(RegistryStore::Key place) : key(std::move(place)) {}
    RegistryStore::Key key;
};

/// One open key of the registry. Failures throw Win32Exception with the registry's error code.
/// Used in place or through a shared pointer; one object serves one thread at a time.
class VORN_API RegKey {
public:
    struct ParsedPath {
        Hive root;
        std::string subKey;
    };

    /// Closed; keys live in the store below RegistryStore::defaultRoot().
    RegKey();
    /// Closed; keys live in the store below `storeRoot`.
    explicit RegKey(std::string storeRoot);
    RegKey(const RegKey&) = delete;
    RegKey& operator=(const RegKey&) = delete;
    ~RegKey();

    void close();
    bool opened() const { return m_key.has_value(); }
    /// The open key as a root for opening or creating keys below it; throws "Not open" when closed.
    operator RegRoot() const;
    /// The two registry views are one tree here; the flag is kept for callers that ask.
    void force64bitHive() { m_view64 = true; }
    bool view64() const { return m_view64; }

    static ParsedPath parsePath(const std::string& path);

    void open(const RegRoot& root, const std::string& subKey, bool readOnly);
    bool tryOpen(const RegRoot& root, const std::string& subKey, bool readOnly);
    /// Opens what exists and creates what is missing, one component at a time; opened with full access.
    void create(const RegRoot& root, const std::string& subKey);

    int subKeyCount();
    bool subKeyName(int index, std::string& name);
    bool valueName(int index, std::string& name, unsigned long* type);

    std::string valueString(const std::string& name, const std::string& defaultValue);
    int valueInt(const std::string& name, int defaultValue);
    std::string valueBinary(const std::string& name);

    void set(const std::string& name, int value);
    void set(const std::string& name, const std::string& value);
    void set(const std::string& name, const char* value) { set(name, std::string(value)); }
    void setBinary(const std::string& name, const std::string& bytes);

    void deleteValue(const std::string& name);
    static void deleteKey(const RegRoot& root, const std::string& subKey, bool view64);
    /// The same in the store below `storeRoot`.
    static void deleteKey(const std::string& storeRoot, const RegRoot& root, const std::string& subKey);

private:
    uint32_t walk(const RegRoot& root, const std::string& subKey, bool create, RegistryStore::Key& out) const;
    const RegistryStore::Key& requireOpen() const;
    void requireWritable() const;
    void write(const RegValue& value);

    RegistryStore m_store;
    std::optional<RegistryStore::Key> m_key;
    bool m_writable = false;
    bool m_view64 = false;
};

} // namespace Vorn::Data
