#pragma once

#include <cstdint>
#include <string>
#include <Vorn/Export.h>
#include <Vorn/Security/Endecryptor/Options.h>

struct evp_cipher_st;
struct evp_cipher_ctx_st;

namespace Vorn::Security::Endecryptor {

/// One OpenSSL encryption context with its cipher, key and iv. One thread at a time.
class VORN_API Encryptor {
public:
    Encryptor(const evp_cipher_st* cipher, const std::string& key, const std::string& iv);
    /// Throws GenericException "Unsupported algorithm" for any algorithm but 0.
    explicit Encryptor(const Options& options);
    ~Encryptor();
    Encryptor(const Encryptor&) = delete;
    Encryptor& operator=(const Encryptor&) = delete;

    /// The output must hold length + block size bytes. Returns the bytes written.
    int encrypt(const void* input, int length, void* output, int capacity);
    /// Writes the padding block; the next run starts again from the stored iv.
    int finish(void* output, int capacity);
    /// Continues a ciphertext from a point inside it: `data` holds ciphertext that starts at
    /// stream offset `bufferOffset`, the point lies `totalOffset` bytes into it. Returns the
    /// position in `data` of the block boundary at or before the point, where encryption goes on.
    int initStartEncryptingAt(const void* data, int length, uint64_t bufferOffset, int totalOffset);
    int cipherBlockSize() const { return m_blockSize; }

private:
    void init(const void* iv);

    evp_cipher_ctx_st* m_context = nullptr;
    bool m_initialised = false;
    const evp_cipher_st* m_cipher;
    std::string m_cipherName;
    int32_t m_blockSize = 0;
    std::string m_key;
    std::string m_iv;
};

} // namespace Vorn::Security::Endecryptor
