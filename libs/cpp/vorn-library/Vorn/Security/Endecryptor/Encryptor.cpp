#include <openssl/err.h>
#include <openssl/evp.h>
#include <Vorn/Format.h>
#include <Vorn/Security/Endecryptor/detail/Cipher.h>
#include <Vorn/Security/Endecryptor/Encryptor.h>
#include <Vorn/Security/Endecryptor/EndecryptorException.h>

namespace Vorn::Security::Endecryptor {

using detail::checkMaterial;
using detail::cipherOf;

Encryptor::Encryptor(const evp_cipher_st* cipher, const std::string& key, const std::string& iv)
    : m_cipher(cipher), m_cipherName(EVP_CIPHER_get0_name(cipher)), m_blockSize(EVP_CIPHER_get_block_size(cipher)),
      m_key(key), m_iv(iv)
{
    checkMaterial(cipher, key, iv);
    m_context = EVP_CIPHER_CTX_new();
    if (!m_context)
        throw EndecryptorException(format("Creating cipher context failed | cipherName=%s", m_cipherName.c_str()));
    init(nullptr);
}

Encryptor::Encryptor(const Options& options) : Encryptor(cipherOf(options), options.key, options.iv) {}

Encryptor::~Encryptor()
{
    EVP_CIPHER_CTX_free(m_context);
}

void Encryptor::init(const void* iv)
{
    m_initialised = false;
    if (EVP_EncryptInit_ex(m_context, m_cipher, nullptr, reinterpret_cast<const unsigned char*>(m_key.data()),
                           reinterpret_cast<const unsigned char*>(iv ? iv : m_iv.data())) != 1)
        throw EndecryptorException(format("Encryption initializing failed | cipherName=%s", m_cipherName.c_str()));
    m_initialised = true;
}

int Encryptor::encrypt(const void* input, int length, void* output, int /*capacity*/)
{
    if (!m_initialised)
        throw EndecryptorException(
            format("Encryption failed. Context is not initialized. | cipherName=%s", m_cipherName.c_str()));
    int written = 0;
    if (EVP_EncryptUpdate(m_context, static_cast<unsigned char*>(output), &written,
                          static_cast<const unsigned char*>(input), length) != 1)
        throw EndecryptorException(format("Error while encrypting data | cipherName=%s", m_cipherName.c_str()));
    return written;
}

int Encryptor::finish(void* output, int /*capacity*/)
{
    if (!m_initialised)
        init(nullptr);
    int written = 0;
    m_initialised = false;
    if (EVP_EncryptFinal_ex(m_context, static_cast<unsigned char*>(output), &written) != 1)
        throw EndecryptorException(
            format("Error while finishing encrypting data | cipherName=%s", m_cipherName.c_str()));
    return written;
}

int Encryptor::initStartEncryptingAt(const void* data, int /*length*/, uint64_t bufferOffset, int totalOffset)
{
    m_initialised = false;
    if (EVP_CIPHER_CTX_reset(m_context) != 1)
        throw EndecryptorException(
            format("Error while resetting cipher context | cipherName=%s", m_cipherName.c_str()));
    if (bufferOffset == 0 && totalOffset < m_blockSize) {
        init(nullptr);
        return 0;
    }
    const uint64_t point = bufferOffset + static_cast<uint64_t>(totalOffset);
    const int64_t start = static_cast<int64_t>(point - point % m_blockSize) - static_cast<int64_t>(bufferOffset);
    if (start < m_blockSize)
        throw ArgumentException(
            format("Cannot initialize encryptor for the given offset. IV cannot be determined | bufferOffset=%d | "
                   "totalOffset=%d",
                   static_cast<int>(bufferOffset), totalOffset));
    init(static_cast<const unsigned char*>(data) + start - m_blockSize);
    return static_cast<int>(start);
}

} // namespace Vorn::Security::Endecryptor
