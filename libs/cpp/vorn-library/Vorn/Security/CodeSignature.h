#pragma once

#include <string>
#include <vector>
#include <Vorn/Export.h>

namespace Vorn::Security {

/// Checks the detached CMS signature "<file>.sig" (DER SignedData) of a plug-in file against a
/// dedicated trust store: a CA file, or a folder whose *.pem and *.crt files are the trusted
/// certificates and whose *.crl files are the only revocation data (nothing is fetched). The
/// store's folder and files must be owned by root or the effective user and not be writable by
/// group or others (FileSystem::TrustedPath); links in the folder are not followed.
/// The signer certificate must carry the extended key usage codeSigning.
/// The checks never throw: every failure answers false with a reason for the caller's log.
/// Thread-safe: objects hold only the store's location.
class VORN_API CodeSignature {
public:
    explicit CodeSignature(std::string trustStore);

    /// Opens the file and verifies it (see verifyDescriptor).
    bool verify(const std::string& path, std::string* reason = nullptr) const;
    /// Verifies the bytes read from the open descriptor `fd` (its current content, whatever its
    /// name now points at) against "<path>.sig", so a caller can verify and then load the
    /// very same file through the descriptor.
    bool verifyDescriptor(int fd, const std::string& path, std::string* reason = nullptr) const;

    /// Whether what the trust store holds is safely owned and readable (a store that does not
    /// exist holds nothing and passes; verifying then fails); `reason` learns why not, naming
    /// the path at fault.
    bool checkTrustStore(std::string* reason = nullptr) const;

    /// The public-key bits of the certificate that signed "<path>.sig", empty on any failure.
    static std::vector<unsigned char> signerPublicKey(const std::string& path);

    /// The trust store used by Utils::verifySignedExecutable: set by the host from its
    /// configuration; by default the folder "trust" beside the running program.
    static std::string defaultTrustStore();
    static void setDefaultTrustStore(const std::string& trustStore);

    const std::string& trustStore() const { return m_trustStore; }

    /// Largest signature file accepted.
    static constexpr long MaxSignatureSize = 1024 * 1024;

private:
    std::string m_trustStore;
};

} // namespace Vorn::Security
