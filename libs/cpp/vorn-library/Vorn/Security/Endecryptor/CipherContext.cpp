/*
 * Implements CipherContext, one OpenSSL cipher context run in the direction chosen at
 * construction, so a single set of init, update and final calls serves both encrypting and
 * decrypting. The constructor checks the key and iv sizes, creates the context and starts a run
 * with the stored iv. reset empties the context and init restarts it, optionally with another
 * chaining block. Error messages come from a per-direction text table, so each direction keeps its
 * own wording.
 */
#include <openssl/evp.h>
#include <Vorn/Format.h>
#include <Vorn/Security/Endecryptor/CipherContext.h>
#include <Vorn/Security/Endecryptor/detail/Cipher.h>
#include <Vorn/Security/Endecryptor/EndecryptorException.h>

namespace Vorn::Security::Endecryptor {

namespace {

/// The failures as each direction words them.
struct Texts {
    const char* initFailed;
    const char* notInitialised;
    const char* updateFailed;
    const char* finalFailed;
};

constexpr Texts encryptTexts{"Encryption initializing failed", "Encryption failed. Context is not initialized.",
                             "Error while encrypting data", "Error while finishing encrypting data"};
constexpr Texts decryptTexts{"Decryption initializing failed", "Decryption failed. Context is not initialized.",
                             "Error while Decrypting data", "Error while finishing decrypting data"};

// Any value other than Encrypt gets the decrypt texts.
const Texts& textsOf(CipherContext::Direction direction)
{
    return direction == CipherContext::Direction::Encrypt ? encryptTexts : decryptTexts;
}

} // namespace

CipherContext::CipherContext(const evp_cipher_st* cipher, const std::string& key, const std::string& iv,
                             Direction direction)
    : m_cipher(cipher), m_cipherName(EVP_CIPHER_get0_name(cipher)), m_blockSize(EVP_CIPHER_get_block_size(cipher)),
      m_key(key), m_iv(iv), m_direction(direction)
{
    detail::checkMaterial(cipher, key, iv);
    m_context = EVP_CIPHER_CTX_new();
    if (!m_context)
        throw EndecryptorException(format("Creating cipher context failed | cipherName=%s", m_cipherName.c_str()));
    init(nullptr);
}

CipherContext::~CipherContext()
{
    EVP_CIPHER_CTX_free(m_context);
}

void CipherContext::init(const void* iv)
{
    m_initialised = false;
    // The last argument sets the direction on each init: 1 encrypts, 0 decrypts.
    if (EVP_CipherInit_ex(m_context, m_cipher, nullptr, reinterpret_cast<const unsigned char*>(m_key.data()),
                          reinterpret_cast<const unsigned char*>(iv ? iv : m_iv.data()),
                          m_direction == Direction::Encrypt ? 1 : 0) != 1)
        throw EndecryptorException(format("%s | cipherName=%s", textsOf(m_direction).initFailed, m_cipherName.c_str()));
    m_initialised = true;
}

// Leaves the context unusable until init is called again, and update throws in between.
void CipherContext::reset()
{
    m_initialised = false;
    if (EVP_CIPHER_CTX_reset(m_context) != 1)
        throw EndecryptorException(
            format("Error while resetting cipher context | cipherName=%s", m_cipherName.c_str()));
}

void CipherContext::checkInitialised() const
{
    if (!m_initialised)
        throw EndecryptorException(
            format("%s | cipherName=%s", textsOf(m_direction).notInitialised, m_cipherName.c_str()));
}

// The count returned may differ from length, because the cipher holds back partial or final blocks
// until later calls.
int CipherContext::update(const void* input, int length, void* output)
{
    checkInitialised();
    int written = 0;
    if (EVP_CipherUpdate(m_context, static_cast<unsigned char*>(output), &written,
                         static_cast<const unsigned char*>(input), length) != 1)
        throw EndecryptorException(
            format("%s | cipherName=%s", textsOf(m_direction).updateFailed, m_cipherName.c_str()));
    return written;
}

// Ends the run without checking that it was started, and marks it ended before calling OpenSSL, so
// update needs a new init afterwards even when this call throws.
int CipherContext::final(void* output)
{
    int written = 0;
    m_initialised = false;
    if (EVP_CipherFinal_ex(m_context, static_cast<unsigned char*>(output), &written) != 1)
        throw EndecryptorException(
            format("%s | cipherName=%s", textsOf(m_direction).finalFailed, m_cipherName.c_str()));
    return written;
}

} // namespace Vorn::Security::Endecryptor
