#pragma once

#include <cstdint>
#include <string>
#include <Vorn/Export.h>
#include <Vorn/Security/Endecryptor/Options.h>

struct evp_cipher_st;
struct evp_cipher_ctx_st;

namespace Vorn::Security::Endecryptor {

/// One OpenSSL decryption context with its cipher, key and iv. CBC carries no integrity check:
/// a changed ciphertext decrypts to changed plaintext unless its padding breaks. One thread at a time.
class VORN_API Decryptor {
public:
    Decryptor(const evp_cipher_st* cipher, const std::string& key, const std::string& iv);
    /// Throws GenericException "Unsupported algorithm" for any algorithm but 0.
    explicit Decryptor(const Options& options);
    ~Decryptor();
    Decryptor(const Decryptor&) = delete;
    Decryptor& operator=(const Decryptor&) = delete;

    /// The output must hold length + block size bytes. Returns the bytes written.
    int decrypt(const void* input, int length, void* output);
    /// The last block without its padding; fails on bad padding.
    int finish(void* output, int capacity);
    /// Starts a new run with the block at `iv` as the chaining value, or the stored iv when null.
    void reinitialise(const void* iv);
    uint64_t cipherBlockStart(uint64_t offset) const { return offset - offset % m_blockSize; }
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
