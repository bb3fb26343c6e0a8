/*
 * Fixes the digest name to MD5 with its 16-byte length.
 */
#include <Vorn/Security/Hash/Md5.h>

namespace Vorn::Security::Hash {

Md5::Md5() : HashFunction("MD5", 16) {}

} // namespace Vorn::Security::Hash
