#pragma once

#include <string>
#include <vector>
#include <Vorn/Export.h>

namespace Vorn::Security {

/// Code-signature checks of plug-in files (see CodeSignature for the scheme).
class VORN_API Utils {
public:
    Utils() = delete;

    /// True when "<path>.sig" is a valid code-signing signature of the file that chains to the
    /// default trust store. Never throws. Revocation data is only what the trust store holds,
    /// so both values of `cacheOnly` check the same way.
    static bool verifySignedExecutable(const std::string& path, bool cacheOnly);
    /// The public-key bits of the signer certificate, empty when the file has no readable
    /// signature.
    static std::vector<unsigned char> publicKeyFromCodeSigningCertificate(const std::string& path);
};

} // namespace Vorn::Security
