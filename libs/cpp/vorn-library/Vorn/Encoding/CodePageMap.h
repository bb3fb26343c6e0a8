#pragma once

#include <string>
#include <Vorn/Export.h>

namespace Vorn::Encoding {

/// Windows code-page numbers and the iconv charsets that stand for them. Code page 0, the
/// system's legacy code page, is the charset of the environment's LC_CTYPE, read once; the
/// plain ASCII charset of the C locale counts as UTF-8. Thread-safe.
class VORN_API CodePageMap {
public:
    /// The iconv name of a code page ("WINDOWS-1252" for 1252, the system charset for 0);
    /// nullptr when the number is not in the map.
    static const char* charsetName(int codePage);
    /// The code page whose iconv name is `charset` (letter case ignored), 0 when none is.
    static int codePageOf(const std::string& charset);
    /// The charset of a locale name as newlocale reads it ("" is the environment's); ASCII is
    /// reported as "UTF-8". Empty when the locale does not exist.
    static std::string localeCharset(const char* localeName);
    /// The charset code page 0 stands for.
    static const std::string& systemCharset();
};

} // namespace Vorn::Encoding
