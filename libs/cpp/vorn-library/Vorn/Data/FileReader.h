#pragma once

#include <string>
#include <string_view>
#include <Vorn/Export.h>

namespace Vorn::Data {

/// Loads and saves whole files, as bytes or as UTF-16 code units (little-endian, no byte-order
/// mark added or removed). Paths are UTF-8, used up to their first NUL. Stateless; the failures
/// of IO::FileStream pass through.
class VORN_API FileReader {
public:
    static std::string load(const std::string& path);
    /// An odd number of bytes throws GenericException
    /// "File \"%s\" can not be loaded into wide string. | error=Size does not match size of wide char".
    static std::u16string loadWide(std::string_view path);
    /// Creates or empties the file and writes the bytes.
    static void save(const std::string& path, const std::string& data);
    static void saveWide(std::string_view path, const std::u16string& text);
};

} // namespace Vorn::Data
