#pragma once

// Names compared as the XML parser and the element look-ups compare them: ASCII letters match
// either case, every other byte only itself (internal).

#include <cstddef>
#include <string_view>

namespace Vorn::Xml::detail {

constexpr char lowerAscii(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lowerAscii(a[i]) != lowerAscii(b[i]))
            return false;
    return true;
}

} // namespace Vorn::Xml::detail
