#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <Vorn/Export.h>

namespace Vorn::Encoding {

/// Standard Base64 (RFC 4648 alphabet, "=" padding): 4 * ((size + 2) / 3) characters.
VORN_API std::string base64Encode(const unsigned char* data, size_t size);
inline std::string base64Encode(std::string_view bytes)
{
    return base64Encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

/// The bytes of standard Base64 text. Blanks, tabs and line breaks anywhere are skipped (wrapped
/// PEM and MIME text); missing padding is accepted. Any other byte outside the alphabet, padding
/// before the end or a lone final character throws GenericException
/// "Invalid Base64 text | position=%zu", so a damaged text never passes for a shorter one.
VORN_API std::string base64Decode(const std::string& text);

} // namespace Vorn::Encoding
