#pragma once

// What the writer leaves out of comments and CDATA sections. Library-internal.

#include <string>

namespace Vorn::Xml::detail {

/// The bytes XML 1.0 allows in content: TAB, LF, CR and everything from 0x20 on.
inline std::string withoutForbiddenBytes(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 || c == '\t' || c == '\n' || c == '\r')
            out += c;
    }
    return out;
}

} // namespace Vorn::Xml::detail
