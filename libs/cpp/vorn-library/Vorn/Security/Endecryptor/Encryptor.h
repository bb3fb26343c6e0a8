#pragma once

#include <cstdint>
#include <string>
#include <Vorn/Security/Endecryptor/CipherContext.h>
#include <Vorn/Security/Endecryptor/Options.h>

namespace Vorn::Security::Endecryptor {

/// One OpenSSL encryption context with its cipher, key and iv. One thread at a time.
class VORN_API Encryptor : public CipherContext {
public:
    Encryptor(const evp_cipher_st* cipher, const std::string& key, const std::string& iv);
    /// Throws GenericException "Unsupported algorithm" for any algorithm but 0.
    explicit Encryptor(const Options& options);

    /// The output must hold length + block size bytes. Returns the bytes written.
    int encrypt(const void* input, int length, void* output, int capacity);
    /// Writes the padding block; the next run starts again from the stored iv.
    int finish(void* output, int capacity);
    /// Continues a ciphertext from a point inside it: `data` holds ciphertext that starts at
    /// stream offset `bufferOffset`, the point lies `totalOffset` bytes into it. Returns the
    /// position in `data` of the block boundary at or before the point, where encryption goes on.
    int initStartEncryptingAt(const void* data, int length, uint64_t bufferOffset, int totalOffset);
};

} // namespace Vorn::Security::Endecryptor
