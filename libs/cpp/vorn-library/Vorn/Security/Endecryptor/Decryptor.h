#pragma once

#include <cstdint>
#include <string>
#include <Vorn/Security/Endecryptor/CipherContext.h>
#include <Vorn/Security/Endecryptor/Options.h>

namespace Vorn::Security::Endecryptor {

/// One OpenSSL decryption context with its cipher, key and iv. CBC carries no integrity check:
/// a changed ciphertext decrypts to changed plaintext unless its padding breaks. One thread at a time.
class VORN_API Decryptor : public CipherContext {
public:
    Decryptor(const evp_cipher_st* cipher, const std::string& key, const std::string& iv);
    /// Throws GenericException "Unsupported algorithm" for any algorithm but 0.
    explicit Decryptor(const Options& options);

    /// The output must hold length + block size bytes. Returns the bytes written.
    int decrypt(const void* input, int length, void* output);
    /// The last block without its padding; fails on bad padding.
    int finish(void* output, int capacity);
    /// Starts a new run with the block at `iv` as the chaining value, or the stored iv when null.
    void reinitialise(const void* iv);
    uint64_t cipherBlockStart(uint64_t offset) const { return offset - offset % cipherBlockSize(); }
};

} // namespace Vorn::Security::Endecryptor
