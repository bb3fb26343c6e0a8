#pragma once

#include <string>
#include <utility>
#include <Vorn/Export.h>

struct evp_md_st;

namespace Vorn::Security::Endecryptor {

class VORN_API Utils {
public:
    /// PBKDF2-HMAC over the digest: keyLength + ivLength bytes, the first keyLength the key.
    /// Throws GenericException "Generating key and iv failed | digestName=%s".
    static std::pair<std::string, std::string> calculateKeyIV(const std::string& password, const std::string& salt,
                                                              int iterations, const evp_md_st* digest, int keyLength,
                                                              int ivLength);
};

} // namespace Vorn::Security::Endecryptor
