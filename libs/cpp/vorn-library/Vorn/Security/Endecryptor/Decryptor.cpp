#include <openssl/err.h>
#include <openssl/evp.h>
#include <Vorn/Format.h>
#include <Vorn/Security/Endecryptor/Decryptor.h>
#include <Vorn/Security/Endecryptor/detail/Cipher.h>
#include <Vorn/Security/Endecryptor/EndecryptorException.h>

namespace Vorn::Security::Endecryptor {

using detail::checkMaterial;
using detail::cipherOf;

Decryptor::Decryptor(const evp_cipher_st* cipher, const std::string& key, const std::string& iv)
    : m_cipher(cipher), m_cipherName(EVP_CIPHER_get0_name(cipher)), m_blockSize(EVP_CIPHER_get_block_size(cipher)),
      m_key(key), m_iv(iv)
{
    checkMaterial(cipher, key, iv);
    m_context = EVP_CIPHER_CTX_new();
    if (!m_context)
        throw EndecryptorException(format("Creating cipher context failed | cipherName=%s", m_cipherName.c_str()));
    init(nullptr);
}

Decryptor::Decryptor(const Options& options) : Decryptor(cipherOf(options), options.key, options.iv) {}

Decryptor::~Decryptor()
{
    EVP_CIPHER_CTX_free(m_context);
}

void Decryptor::init(const void* iv)
{
    m_initialised = false;
    if (EVP_DecryptInit_ex(m_context, m_cipher, nullptr, reinterpret_cast<const unsigned char*>(m_key.data()),
                           reinterpret_cast<const unsigned char*>(iv ? iv : m_iv.data())) != 1)
        throw EndecryptorException(format("Decryption initializing failed | cipherName=%s", m_cipherName.c_str()));
    m_initialised = true;
}

int Decryptor::decrypt(const void* input, int length, void* output)
{
    if (!m_initialised)
        throw EndecryptorException(
            format("Decryption failed. Context is not initialized. | cipherName=%s", m_cipherName.c_str()));
    int written = 0;
    if (EVP_DecryptUpdate(m_context, static_cast<unsigned char*>(output), &written,
                          static_cast<const unsigned char*>(input), length) != 1)
        throw EndecryptorException(format("Error while Decrypting data | cipherName=%s", m_cipherName.c_str()));
    return written;
}

int Decryptor::finish(void* output, int /*capacity*/)
{
    if (!m_initialised)
        throw EndecryptorException(
            format("Decryption failed. Context is not initialized. | cipherName=%s", m_cipherName.c_str()));
    int written = 0;
    m_initialised = false;
    if (EVP_DecryptFinal_ex(m_context, static_cast<unsigned char*>(output), &written) != 1)
        throw EndecryptorException(
            format("Error while finishing decrypting data | cipherName=%s", m_cipherName.c_str()));
    return written;
}

void Decryptor::reinitialise(const void* iv)
{
    m_initialised = false;
    if (EVP_CIPHER_CTX_reset(m_context) != 1)
        throw EndecryptorException(
            format("Error while resetting cipher context | cipherName=%s", m_cipherName.c_str()));
    init(iv);
}

} // namespace Vorn::Security::Endecryptor
