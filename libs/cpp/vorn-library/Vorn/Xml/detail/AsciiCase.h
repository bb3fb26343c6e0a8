#pragma once

#include <string_view>

namespace Vorn::Xml::detail {

/// Equality of two names where ASCII letters match in either case (entity references, attribute
/// look-ups and end tags are matched this way); every other byte must be equal.
inline bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

} // namespace Vorn::Xml::detail
