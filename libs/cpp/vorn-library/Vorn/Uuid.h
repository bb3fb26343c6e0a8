#pragma once

#include <string>
#include <Vorn/Export.h>

/// 128-bit identifiers in their 16-byte binary form and their 36-character text form
/// ("00010203-0405-0607-0809-0a0b0c0d0e0f": the bytes in storage order, lower-case hex).
/// The empty text stands for no UUID in both forms. UUIDs identify; they are not secrets and
/// must never be used as keys, tokens or passwords.
namespace Vorn::Uuid {

/// Throws GenericException "Invalid binary UUID size %zu. It must be 16 bytes.".
VORN_API std::string binaryToAscii(const std::string& binary);
/// Throws GenericException "Invalid ASCII UUID size %zu. It must be 36 bytes." and, for a
/// character that is not a hex digit or a '-' where one belongs, "Invalid ASCII UUID | position=%zu".
VORN_API std::string asciiToBinary(const std::string& text);
/// A random UUID (version 4, RFC 4122 variant) in binary form.
VORN_API std::string createRandom();
/// A time-based UUID (version 1, RFC 4122 variant, random node) in binary form; later calls in
/// one process give larger timestamps.
VORN_API std::string createSequential();
/// The MD5 digest of the text formatted as a UUID text (no version or variant bits set).
VORN_API std::string asciiFromString(const std::string& text);

} // namespace Vorn::Uuid
