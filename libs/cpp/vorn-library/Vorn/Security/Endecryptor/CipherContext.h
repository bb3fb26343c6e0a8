#pragma once

#include <cstdint>
#include <string>
#include <Vorn/Export.h>

struct evp_cipher_st;
struct evp_cipher_ctx_st;

namespace Vorn::Security::Endecryptor {

/// What Encryptor and Decryptor share: one OpenSSL cipher context with its cipher, key and iv,
/// run in one direction. One thread at a time.
class VORN_API CipherContext {
public:
    enum class Direction { Encrypt, Decrypt };

    CipherContext(const CipherContext&) = delete;
    CipherContext& operator=(const CipherContext&) = delete;

    int cipherBlockSize() const { return m_blockSize; }

protected:
    CipherContext(const evp_cipher_st* cipher, const std::string& key, const std::string& iv, Direction direction);
    ~CipherContext();

    /// Starts a run with the block at `iv` as the chaining value, or the stored iv when null.
    void init(const void* iv);
    /// Empties the context for a run that starts elsewhere; init() follows.
    void reset();
    bool isInitialised() const { return m_initialised; }
    /// Throws unless a run is started.
    void checkInitialised() const;
    /// Returns the bytes written to `output`.
    int update(const void* input, int length, void* output);
    /// Ends the run: the padding block (encrypting), or the last block without it (decrypting).
    int final(void* output);

private:
    evp_cipher_ctx_st* m_context = nullptr;
    bool m_initialised = false;
    const evp_cipher_st* m_cipher;
    std::string m_cipherName;
    int32_t m_blockSize = 0;
    std::string m_key;
    std::string m_iv;
    Direction m_direction;
};

} // namespace Vorn::Security::Endecryptor
