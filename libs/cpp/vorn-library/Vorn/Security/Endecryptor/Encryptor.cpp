/*
 * Encryption side of the cipher context. encrypt forwards to update. finish first starts a context
 * from the stored iv when none is running, so a stream with nothing written still gets its final
 * block. initStartEncryptingAt resumes an existing ciphertext mid-way, using the block before a
 * boundary as the chaining value.
 */
#include <Vorn/Format.h>
#include <Vorn/Security/Endecryptor/detail/Cipher.h>
#include <Vorn/Security/Endecryptor/Encryptor.h>

namespace Vorn::Security::Endecryptor {

Encryptor::Encryptor(const evp_cipher_st* cipher, const std::string& key, const std::string& iv)
    : CipherContext(cipher, key, iv, Direction::Encrypt)
{
}

Encryptor::Encryptor(const Options& options) : Encryptor(detail::cipherOf(options), options.key, options.iv) {}

int Encryptor::encrypt(const void* input, int length, void* output, int /*capacity*/)
{
    return update(input, length, output);
}

int Encryptor::finish(void* output, int /*capacity*/)
{
    if (!isInitialised())
        init(nullptr);
    return final(output);
}

int Encryptor::initStartEncryptingAt(const void* data, int /*length*/, uint64_t bufferOffset, int totalOffset)
{
    reset();
    // A point inside the first block of the stream chains from the stored iv, so no earlier
    // ciphertext is needed and encryption goes on at 0.
    if (bufferOffset == 0 && totalOffset < cipherBlockSize()) {
        init(nullptr);
        return 0;
    }
    const int blockSize = cipherBlockSize();
    const uint64_t point = bufferOffset + static_cast<uint64_t>(totalOffset);
    // e.g. bufferOffset 8, totalOffset 40, 16-byte blocks: point 48, boundary 48, start 40, and
    // data[24..39] becomes the chaining block.
    const int64_t start = static_cast<int64_t>(point - point % blockSize) - static_cast<int64_t>(bufferOffset);
    // A boundary less than one block into data leaves no preceding ciphertext block in the buffer
    // to chain from.
    if (start < blockSize)
        throw ArgumentException(
            format("Cannot initialize encryptor for the given offset. IV cannot be determined | bufferOffset=%d | "
                   "totalOffset=%d",
                   static_cast<int>(bufferOffset), totalOffset));
    init(static_cast<const unsigned char*>(data) + start - blockSize);
    return static_cast<int>(start);
}

} // namespace Vorn::Security::Endecryptor
