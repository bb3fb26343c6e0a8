/*
 * Forwards plug-in signature checks to CodeSignature.
 */
#include <Vorn/Security/Utils.h>

#include <Vorn/Security/CodeSignature.h>

namespace Vorn::Security {

bool Utils::verifySignedExecutable(const std::string& path, bool /*cacheOnly*/)
{
    // Builds a checker on the default trust store for each call; cacheOnly is not used.
    return CodeSignature(CodeSignature::defaultTrustStore()).verify(path);
}

std::vector<unsigned char> Utils::publicKeyFromCodeSigningCertificate(const std::string& path)
{
    return CodeSignature::signerPublicKey(path);
}

} // namespace Vorn::Security
