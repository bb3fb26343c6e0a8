#pragma once

// Choosing and checking a cipher for the contexts. Library-internal; OpenSSL stays here.

#include <openssl/evp.h>
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Security/Endecryptor/Options.h>

#include <string>

namespace Vorn::Security::Endecryptor::detail {

/// OpenSSL reads as many key and iv bytes as the cipher needs: shorter material is refused
/// before it could be read past its end.
inline void checkMaterial(const evp_cipher_st* cipher, const std::string& key, const std::string& iv)
{
    const int keyLength = EVP_CIPHER_get_key_length(cipher);
    const int ivLength = EVP_CIPHER_get_iv_length(cipher);
    if (key.size() != static_cast<size_t>(keyLength) || iv.size() < static_cast<size_t>(ivLength))
        throw ArgumentException(
            format("Key or iv does not fit the cipher | cipherName=%s | keyLength=%zu | ivLength=%zu",
                   EVP_CIPHER_get0_name(cipher), key.size(), iv.size()));
}

inline const evp_cipher_st* cipherOf(const Options& options)
{
    if (options.algorithm != 0)
        throw GenericException("Unsupported algorithm");
    return EVP_aes_256_cbc();
}

} // namespace Vorn::Security::Endecryptor::detail
