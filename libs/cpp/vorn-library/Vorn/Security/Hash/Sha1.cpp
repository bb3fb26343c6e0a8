/*
 * Fixes the digest name to SHA1 with its 20-byte length.
 */
#include <Vorn/Security/Hash/Sha1.h>

namespace Vorn::Security::Hash {

Sha1::Sha1() : HashFunction("SHA1", 20) {}

} // namespace Vorn::Security::Hash
