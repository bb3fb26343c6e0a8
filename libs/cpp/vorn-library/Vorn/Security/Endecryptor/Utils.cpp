/*
 * Derives a key and an iv together from a password with PBKDF2-HMAC. One output of keyLength +
 * ivLength bytes is split: the first keyLength bytes become the key and the rest the iv. Negative
 * lengths and OpenSSL failures both throw with the digest's name.
 */
#include <openssl/err.h>
#include <openssl/evp.h>
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Security/Endecryptor/Utils.h>

namespace Vorn::Security::Endecryptor {

std::pair<std::string, std::string> Utils::calculateKeyIV(const std::string& password, const std::string& salt,
                                                          int iterations, const evp_md_st* digest, int keyLength,
                                                          int ivLength)
{
    // Checked before the sum sizes the buffer, where a negative length would become a huge size_t.
    if (keyLength < 0 || ivLength < 0) {
        throw GenericException(format("Generating key and iv failed | digestName=%s", EVP_MD_get0_name(digest)));
    }
    std::string bytes(static_cast<size_t>(keyLength + ivLength), '\0');
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                          iterations, digest, keyLength + ivLength,
                          reinterpret_cast<unsigned char*>(bytes.data())) != 1) {
        // Cleared so the failure does not linger in this thread's queue and surface in a later
        // EndecryptorException.
        ERR_clear_error();
        throw GenericException(format("Generating key and iv failed | digestName=%s", EVP_MD_get0_name(digest)));
    }
    // e.g. keyLength 32 and ivLength 16 give 48 bytes: 0..31 are the key, 32..47 the iv.
    return {bytes.substr(0, static_cast<size_t>(keyLength)), bytes.substr(static_cast<size_t>(keyLength))};
}

} // namespace Vorn::Security::Endecryptor
