#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>
#include <Vorn/Export.h>

namespace Vorn::Data {

/// The predefined roots of the registry.
enum class Hive { LocalMachine, CurrentUser, ClassesRoot, Users, CurrentConfig };

/// Value types, numbered as the registry numbers them.
namespace RegType {
constexpr uint32_t None = 0;
constexpr uint32_t Sz = 1;
constexpr uint32_t ExpandSz = 2;
constexpr uint32_t Binary = 3;
constexpr uint32_t Dword = 4;
constexpr uint32_t MultiSz = 7;
constexpr uint32_t Qword = 11;
} // namespace RegType

/// The registry's error codes that the store and RegKey give.
namespace RegError {
constexpr uint32_t Ok = 0;
constexpr uint32_t NotFound = 2;
constexpr uint32_t AccessDenied = 5;
constexpr uint32_t InvalidData = 13;
constexpr uint32_t InvalidParameter = 87;
constexpr uint32_t MoreData = 234;
constexpr uint32_t NoMoreItems = 259;
constexpr uint32_t RegistryCorrupt = 1015;
constexpr uint32_t KeyDeleted = 1018;
constexpr uint32_t Timeout = 1460;
} // namespace RegError

/// One stored value. `data` holds the text of Sz and ExpandSz and the bytes of Binary;
/// `number` the Dword and Qword; `list` the texts of MultiSz.
struct RegValue {
    std::string name;
    uint32_t type = RegType::None;
    std::string data;
    uint64_t number = 0;
    std::vector<std::string> list;
};

/// A registry kept in files that several processes share. A key is a folder below its hive's
/// folder (names matched without regard to ASCII case, spelled as created); all values of a key
/// live in one JSON file in it. Writers take an exclusive lock on the key's own 0600 lock file
/// ".lock" (waiting at most the lock time limit) and replace the file atomically by rename, so
/// readers take no lock at all. Every operation returns a registry error code, 0 on success:
/// 2 missing key or value, 5 no right, 13 wrong type, 87 bad name, 1015 damaged value file,
/// 1018 the key was deleted meanwhile, 1460 the lock was not had within the time limit.
class VORN_API RegistryStore {
public:
    /// A key's place: its hive and the on-disk folder names below the hive's folder.
    struct Key {
        Hive hive = Hive::CurrentUser;
        std::vector<std::string> folders;
    };

    explicit RegistryStore(std::string root,
                           std::chrono::milliseconds lockTimeout = std::chrono::milliseconds(defaultLockTimeoutMs));

    /// How long a writer waits for another writer of the same key by default.
    static constexpr int defaultLockTimeoutMs = 10000;
    /// $VORN_REGISTRY_ROOT; else /var/lib/vorn/registry for root; else
    /// ${XDG_DATA_HOME:-$HOME/.local/share}/vorn/registry.
    static std::string defaultRoot();
    const std::string& root() const { return m_root; }

    /// Finds the child key named `name` below `parent`; `child` receives its place.
    uint32_t openKey(const Key& parent, const std::string& name, Key& child) const;
    /// Finds or creates the child key, under a lock on the parent's folder.
    uint32_t createKey(const Key& parent, const std::string& name, Key& child) const;
    /// 0 when the process may change the key, else 5.
    uint32_t checkWritable(const Key& key) const;
    /// Removes a key without sub-keys; a missing key is no error; one with sub-keys gives 5. The
    /// key is gone in one step: a writer of it that was under way when the delete came gets 1018.
    uint32_t deleteKey(const Key& parent, const std::string& name) const;

    /// The names of the sub-keys, sorted byte-wise.
    uint32_t subKeyNames(const Key& key, std::vector<std::string>& names) const;
    /// Every value, sorted byte-wise by name.
    uint32_t values(const Key& key, std::vector<RegValue>& values) const;
    uint32_t queryValue(const Key& key, const std::string& name, RegValue& value) const;
    /// Stores the value, replacing one of the same name (the first spelling of the name stays).
    uint32_t setValue(const Key& key, const RegValue& value) const;
    uint32_t deleteValue(const Key& key, const std::string& name) const;

private:
    std::string m_root;
    std::chrono::milliseconds m_lockTimeout;
};

} // namespace Vorn::Data
