#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>
#include <Vorn/Export.h>

namespace Vorn::System {

/// Answers a few WMI classes of "ROOT\CIMV2" from /proc, /sys and /etc/os-release:
/// Win32_OperatingSystem, Win32_ComputerSystem, Win32_ComputerSystemProduct, Win32_BIOS,
/// Win32_BaseBoard and Win32_Processor. It accepts
///   SELECT <*|property list> FROM <class> [WHERE <property> = '<value>']
/// with keywords, class and property names in any case. Anything else, an unknown class or an
/// unknown property gives an empty list; a source that cannot be read gives an empty text.
/// Thread-safe: an object holds only its root.
class VORN_API WmiMap {
public:
    /// One object: property name (lower case) → value.
    using Object = std::map<std::string, std::string>;

    /// `root` is prefixed to every file read ("/" for the machine).
    explicit WmiMap(std::string root);

    std::vector<std::string> query(std::string_view property, std::string_view wql) const;
    /// Every object of the class (the class name in any case); empty for an unknown class.
    std::vector<Object> objects(std::string_view className) const;

private:
    std::string file(const std::string& path) const;
    std::string firstLine(const std::string& path) const;
    std::string dmi(const std::string& name) const;
    std::vector<Object> processors() const;

    std::string m_root;
};

} // namespace Vorn::System
