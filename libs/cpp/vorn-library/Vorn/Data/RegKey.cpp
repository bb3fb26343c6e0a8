/*
 * RegKey holds one open key of a RegistryStore as an optional Key plus a writable flag; the Key is
 * only a hive and a list of folder names. open and create reach a key by walking its sub-key path
 * one component at a time through the store, check write access once, and only then record the
 * key. Every read goes back to the store on each call, with no cache. Any nonzero store code is
 * turned into a Win32Exception through check. The static deleteKey works on its own store and
 * needs no open key.
 */
#include <Vorn/Data/RegKey.h>
#include <Vorn/Format.h>
#include <Vorn/Strings.h>
#include <Vorn/Win32Exception.h>

namespace Vorn::Data {

namespace {

// Zero is the store's success code; any other code is thrown unchanged as the exception's code.
void check(uint32_t code)
{
    if (code != 0) {
        throw Win32Exception(code, {});
    }
}

// An enumerated name must fit the 1,024-unit buffer of the registry calls, counted in UTF-16 units.
bool fitsNameBuffer(const std::string& name)
{
    // UTF-16 units are counted from the UTF-8 bytes. Each byte that is not a continuation byte
    // (10xxxxxx) starts a character, and lead bytes from 0xF0 upward start a character that needs
    // a surrogate pair. For example, "aé😀" is 61, C3 A9, F0 9F 98 80, which counts 1+1+2 = 4
    // units.
    size_t units = 0;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte & 0xC0) != 0x80) {
            units += byte >= 0xF0 ? 2 : 1;
        }
    }
    // A name of exactly 1,024 units already fails.
    return units < 1024;
}

} // namespace

RegKey::RegKey() : m_store(RegistryStore::defaultRoot()) {}

RegKey::RegKey(std::string storeRoot) : m_store(std::move(storeRoot)) {}

RegKey::~RegKey() = default;

void RegKey::close()
{
    // Only the stored Key and flag are dropped; nothing in the store is touched.
    m_key.reset();
    m_writable = false;
}

RegKey::operator RegRoot() const
{
    return RegRoot(requireOpen());
}

RegKey::ParsedPath RegKey::parsePath(const std::string& path)
{
    const std::vector<std::string> parts = explode(path, "\\", 2);
    // The hive word is matched with ==, so case counts: "hkey_current_user\x" throws. An empty
    // path throws too.
    const std::string word = parts.empty() ? std::string() : parts[0];
    const std::string rest = parts.size() > 1 ? parts[1] : std::string();
    static const std::pair<const char*, Hive> roots[] = {
        {"HKEY_LOCAL_MACHINE", Hive::LocalMachine},   {"HKEY_CURRENT_USER", Hive::CurrentUser},
        {"HKEY_CLASSES_ROOT", Hive::ClassesRoot},     {"HKEY_USERS", Hive::Users},
        {"HKEY_CURRENT_CONFIG", Hive::CurrentConfig},
    };
    for (const auto& [name, hive] : roots) {
        if (word == name) {
            return ParsedPath{hive, rest};
        }
    }
    throw GenericException(format("Unknown registry key | key=%s | path=%s", word.c_str(), path.c_str()));
}

// Returns the first failing code and leaves `out` untouched. An empty subKey yields the root's own
// key.
uint32_t RegKey::walk(const RegRoot& root, const std::string& subKey, bool create, RegistryStore::Key& out) const
{
    RegistryStore::Key current = root.key;
    if (!subKey.empty()) {
        for (const std::string& part : explode(subKey, "\\")) {
            RegistryStore::Key next;
            const uint32_t code =
                create ? m_store.createKey(current, part, next) : m_store.openKey(current, part, next);
            if (code != 0) {
                return code;
            }
            current = std::move(next);
        }
    }
    out = std::move(current);
    return 0;
}

void RegKey::open(const RegRoot& root, const std::string& subKey, bool readOnly)
{
    // The object is closed first, so a failed open leaves it closed rather than on the key it held
    // before.
    close();
    RegistryStore::Key key;
    check(walk(root, subKey, false, key));
    if (!readOnly) {
        // Write access is checked here only once; later writes rely on m_writable.
        check(m_store.checkWritable(key));
    }
    m_key = std::move(key);
    m_writable = !readOnly;
}

// Only Win32Exception becomes false; a GenericException, such as an unknown hive, still
// propagates.
bool RegKey::tryOpen(const RegRoot& root, const std::string& subKey, bool readOnly)
{
    try {
        open(root, subKey, readOnly);
        return true;
    } catch (const Win32Exception&) {
        return false;
    }
}

void RegKey::create(const RegRoot& root, const std::string& subKey)
{
    close();
    RegistryStore::Key key;
    check(walk(root, subKey, true, key));
    check(m_store.checkWritable(key));
    m_key = std::move(key);
    m_writable = true;
}

const RegistryStore::Key& RegKey::requireOpen() const
{
    if (!m_key) {
        throw GenericException("Not open");
    }
    return *m_key;
}

// A closed key throws "Not open" before the read-only case can throw AccessDenied.
void RegKey::requireWritable() const
{
    requireOpen();
    if (!m_writable) {
        throw Win32Exception(RegError::AccessDenied, {});
    }
}

int RegKey::subKeyCount()
{
    std::vector<std::string> names;
    check(m_store.subKeyNames(requireOpen(), names));
    return static_cast<int>(names.size());
}

// Each call lists every sub-key again. The store returns the names sorted, so an index keeps
// meaning the same name while the key is unchanged. An out-of-range index returns false and leaves
// `name` as it was.
bool RegKey::subKeyName(int index, std::string& name)
{
    std::vector<std::string> names;
    check(m_store.subKeyNames(requireOpen(), names));
    if (index < 0 || static_cast<size_t>(index) >= names.size()) {
        return false;
    }
    if (!fitsNameBuffer(names[static_cast<size_t>(index)])) {
        throw Win32Exception(RegError::MoreData, {});
    }
    name = names[static_cast<size_t>(index)];
    return true;
}

bool RegKey::valueName(int index, std::string& name, unsigned long* type)
{
    std::vector<RegValue> values;
    check(m_store.values(requireOpen(), values));
    if (index < 0 || static_cast<size_t>(index) >= values.size()) {
        return false;
    }
    const RegValue& value = values[static_cast<size_t>(index)];
    if (!fitsNameBuffer(value.name)) {
        throw Win32Exception(RegError::MoreData, {});
    }
    name = value.name;
    if (type != nullptr) {
        *type = value.type;
    }
    return true;
}

// Unlike valueInt and valueBinary, this throws when the key is closed. Only Sz is accepted, so an
// ExpandSz value throws InvalidData.
std::string RegKey::valueString(const std::string& name, const std::string& defaultValue)
{
    RegValue value;
    const uint32_t code = m_store.queryValue(requireOpen(), name, value);
    if (code == RegError::NotFound) {
        return defaultValue;
    }
    check(code);
    if (value.type != RegType::Sz) {
        throw Win32Exception(RegError::InvalidData, {});
    }
    // The registry's text ends at its first zero character.
    return value.data.substr(0, value.data.find('\0'));
}

int RegKey::valueInt(const std::string& name, int defaultValue)
{
    if (!m_key) {
        return defaultValue;
    }
    RegValue value;
    const uint32_t code = m_store.queryValue(*m_key, name, value);
    if (code == RegError::NotFound) {
        return defaultValue;
    }
    check(code);
    if (value.type != RegType::Dword) {
        throw Win32Exception(RegError::InvalidData, {});
    }
    // The store keeps numbers in 64 bits; a DWORD above 32 bits is refused as MoreData rather than
    // cut down.
    if (value.number > 0xFFFFFFFFu) {
        throw Win32Exception(RegError::MoreData, {});
    }
    // The bits are reinterpreted: 0xFFFFFFFF reads back as -1.
    return static_cast<int>(static_cast<uint32_t>(value.number));
}

std::string RegKey::valueBinary(const std::string& name)
{
    if (!m_key) {
        return {};
    }
    RegValue value;
    const uint32_t code = m_store.queryValue(*m_key, name, value);
    if (code == RegError::NotFound) {
        return {};
    }
    check(code);
    if (value.type != RegType::Binary) {
        throw Win32Exception(RegError::InvalidData, {});
    }
    return value.data;
}

void RegKey::write(const RegValue& value)
{
    requireWritable();
    check(m_store.setValue(*m_key, value));
}

void RegKey::set(const std::string& name, int value)
{
    // A negative int is stored as its 32-bit pattern, so -1 becomes 4294967295, which valueInt
    // turns back into -1.
    write(RegValue{name, RegType::Dword, {}, static_cast<uint32_t>(value), {}});
}

void RegKey::set(const std::string& name, const std::string& value)
{
    write(RegValue{name, RegType::Sz, value, 0, {}});
}

void RegKey::setBinary(const std::string& name, const std::string& bytes)
{
    write(RegValue{name, RegType::Binary, bytes, 0, {}});
}

void RegKey::deleteValue(const std::string& name)
{
    requireWritable();
    check(m_store.deleteValue(*m_key, name));
}

void RegKey::deleteKey(const RegRoot& root, const std::string& subKey, bool /*view64*/)
{
    // The view flag has no effect; the store below the default root is used.
    deleteKey(RegistryStore::defaultRoot(), root, subKey);
}

void RegKey::deleteKey(const std::string& storeRoot, const RegRoot& root, const std::string& subKey)
{
    const RegistryStore store(storeRoot);
    // The parent is everything before the last backslash. "A\B" walks to "A" and deletes "B"
    // there, while "B" alone is deleted straight below the root.
    const size_t slash = subKey.rfind('\\');
    RegKey parent(storeRoot);
    RegistryStore::Key parentKey;
    if (slash != std::string::npos) {
        const uint32_t code = parent.walk(root, subKey.substr(0, slash), false, parentKey);
        // A missing parent means the key is already gone, so this returns without an error.
        if (code == RegError::NotFound) {
            return;
        }
        check(code);
    } else {
        parentKey = root.key;
    }
    check(store.deleteKey(parentKey, slash == std::string::npos ? subKey : subKey.substr(slash + 1)));
}

} // namespace Vorn::Data
