// The cipher contexts, the error type and the key derivation.
#include <Vorn/Format.h>
#include <Vorn/Security/Endecryptor/Decryptor.h>
#include <Vorn/Security/Endecryptor/Encryptor.h>
#include <Vorn/Security/Endecryptor/EndecryptorException.h>
#include <Vorn/Security/Endecryptor/Utils.h>
#include <openssl/err.h>
#include <openssl/evp.h>

namespace Vorn::Security::Endecryptor {

namespace {

// Takes the earliest queued error, since ERR_get_error pops from the front, then empties the
// queue, so each message names one error and later calls start clean.
std::string opensslError()
{
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return "unknown";
    char text[256];
    ERR_error_string_n(code, text, sizeof(text));
    return text;
}

/// OpenSSL reads as many key and iv bytes as the cipher needs: shorter material is refused
/// before it could be read past its end.
void checkMaterial(const evp_cipher_st* cipher, const std::string& key, const std::string& iv)
{
    const int keyLength = EVP_CIPHER_get_key_length(cipher);
    const int ivLength = EVP_CIPHER_get_iv_length(cipher);
    // The key must match exactly, while a longer iv is accepted and only its first ivLength bytes
    // are used; e.g. AES-256-CBC needs a 32-byte key and at least 16 iv bytes.
    if (key.size() != static_cast<size_t>(keyLength) || iv.size() < static_cast<size_t>(ivLength))
        throw ArgumentException(format("Key or iv does not fit the cipher | cipherName=%s | keyLength=%zu | ivLength=%zu",
                                       EVP_CIPHER_get0_name(cipher), key.size(), iv.size()));
}

const evp_cipher_st* cipherOf(const Options& options)
{
    // Only algorithm 0 is accepted and it means AES-256-CBC; any other value throws before a
    // context is made.
    if (options.algorithm != 0)
        throw GenericException("Unsupported algorithm");
    return EVP_aes_256_cbc();
}

} // namespace

// The OpenSSL error is read at construction time, so the exception must be built right after the
// failing call, before another OpenSSL call changes the queue.
EndecryptorException::EndecryptorException(const std::string& message)
    : GenericException(message + " | error=" + opensslError())
{
}

EndecryptorException::~EndecryptorException() = default;

// ---- Decryptor

Decryptor::Decryptor(const evp_cipher_st* cipher, const std::string& key, const std::string& iv)
    : m_cipher(cipher), m_cipherName(EVP_CIPHER_get0_name(cipher)), m_blockSize(EVP_CIPHER_get_block_size(cipher)),
      m_key(key), m_iv(iv)
{
    checkMaterial(cipher, key, iv);
    m_context = EVP_CIPHER_CTX_new();
    if (!m_context)
        throw EndecryptorException(format("Creating cipher context failed | cipherName=%s", m_cipherName.c_str()));
    // The object is ready for decrypt() right after construction, with the stored iv as the
    // chaining value.
    init(nullptr);
}

Decryptor::Decryptor(const Options& options) : Decryptor(cipherOf(options), options.key, options.iv) {}

Decryptor::~Decryptor()
{
    EVP_CIPHER_CTX_free(m_context);
}

// The flag is cleared first, so a failed init leaves the object unusable until a later init
// succeeds.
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

// Writes at most one trailing block of plaintext with the padding removed, so output needs room
// for one block; the capacity argument is ignored. After finish, even one that throws, decrypt
// needs reinitialise first.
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

// Resets the context and restarts it with the given chaining block or the stored iv, which lets a
// reader start again at any block boundary.
void Decryptor::reinitialise(const void* iv)
{
    m_initialised = false;
    if (EVP_CIPHER_CTX_reset(m_context) != 1)
        throw EndecryptorException(format("Error while resetting cipher context | cipherName=%s", m_cipherName.c_str()));
    init(iv);
}

// ---- Encryptor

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

// Unlike Decryptor::finish, a finished or never-started run is restarted with the stored iv first,
// so finishing it emits one full padding block.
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
        throw EndecryptorException(format("Error while resetting cipher context | cipherName=%s", m_cipherName.c_str()));
    // Within the first block no chaining value is needed: the run restarts with the stored iv and
    // encrypting starts at offset 0.
    if (bufferOffset == 0 && totalOffset < m_blockSize) {
        init(nullptr);
        return 0;
    }
    // With 16-byte blocks, bufferOffset 0 and totalOffset 40 give point 40 and start 32, so the
    // block at data+16 becomes the iv and 32 is returned. With bufferOffset 100 and totalOffset 5,
    // start is 96-100 = -4, so the check below throws.
    const uint64_t point = bufferOffset + static_cast<uint64_t>(totalOffset);
    const int64_t start = static_cast<int64_t>(point - point % m_blockSize) - static_cast<int64_t>(bufferOffset);
    // The preceding block must lie inside data, which needs start to be at least one block.
    if (start < m_blockSize)
        throw ArgumentException(
            format("Cannot initialize encryptor for the given offset. IV cannot be determined | bufferOffset=%d | "
                   "totalOffset=%d",
                   static_cast<int>(bufferOffset), totalOffset));
    // In CBC the ciphertext block just before start is the chaining value for the block at start,
    // so data must already hold encrypted bytes there.
    init(static_cast<const unsigned char*>(data) + start - m_blockSize);
    return static_cast<int>(start);
}

// ---- key derivation

std::pair<std::string, std::string> Utils::calculateKeyIV(const std::string& password, const std::string& salt,
                                                          int iterations, const evp_md_st* digest, int keyLength,
                                                          int ivLength)
{
    // Negative lengths are refused before their sum sizes the buffer.
    if (keyLength < 0 || ivLength < 0) {
        throw GenericException(format("Generating key and iv failed | digestName=%s", EVP_MD_get0_name(digest)));
    }
    // PBKDF2 runs once for keyLength + ivLength bytes, which are then split; e.g. 32 and 16 derive
    // 48 bytes, the first 32 becoming the key and the last 16 the iv.
    std::string bytes(static_cast<size_t>(keyLength + ivLength), '\0');
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), iterations,
                          digest, keyLength + ivLength, reinterpret_cast<unsigned char*>(bytes.data())) != 1) {
        // Empties the queue so this failure is not picked up by a later OpenSSL error report.
        ERR_clear_error();
        throw GenericException(format("Generating key and iv failed | digestName=%s", EVP_MD_get0_name(digest)));
    }
    return {bytes.substr(0, static_cast<size_t>(keyLength)), bytes.substr(static_cast<size_t>(keyLength))};
}

} // namespace Vorn::Security::Endecryptor
