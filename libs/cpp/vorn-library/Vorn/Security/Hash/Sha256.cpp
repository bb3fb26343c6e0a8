/*
 * Fixes the digest name to SHA256 with its 32-byte length.
 */
#include <Vorn/Security/Hash/Sha256.h>

namespace Vorn::Security::Hash {

Sha256::Sha256() : HashFunction("SHA256", 32) {}

} // namespace Vorn::Security::Hash
