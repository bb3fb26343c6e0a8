/*
 * Maps a ciphertext window of a file and decrypts it into a fresh plaintext buffer that the
 * returned view co-owns. At offset zero the decryptor restarts from the stored iv. Elsewhere the
 * first whole cipher block inside the window is the chaining value, and decryption starts after
 * it. Only a window that reaches the file end is finished, so padding is handled there alone.
 * unmap releases the views, the buffer and the file mapping.
 */
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Security/Endecryptor/Decryptor.h>
#include <Vorn/Security/Endecryptor/EncryptedMemoryMappedFile.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace Vorn::Security::Endecryptor {

EncryptedMemoryMappedFile::EncryptedMemoryMappedFile(const std::string& path, std::unique_ptr<Decryptor> decryptor)
    : m_decryptor(std::move(decryptor)), m_file(path)
{
}

EncryptedMemoryMappedFile::~EncryptedMemoryMappedFile()
{
    unmap();
}

std::shared_ptr<IO::MemoryMapped::ViewReadOnly> EncryptedMemoryMappedFile::mapReadOnly(uint64_t offset, uint64_t length)
{
    m_decryptedView.reset();
    m_encryptedView = m_file.mapReadOnly(offset, length);
    const auto* cipher = reinterpret_cast<const unsigned char*>(m_encryptedView->data());
    const uint64_t windowSize = m_encryptedView->size();
    const uint64_t blockSize = static_cast<uint64_t>(m_decryptor->cipherBlockSize());
    uint64_t start = 0;
    if (offset == 0) {
        m_decryptor->reinitialise(nullptr);
    } else {
        // The distance to the first block boundary at or after offset; e.g. offset 4100 with
        // 16-byte blocks gives (16 - 4) % 16 = 12, so the chaining block is window bytes 12..27
        // and start is 28.
        const uint64_t skip = (blockSize - offset % blockSize) % blockSize;
        if (skip + blockSize > windowSize)
            throw GenericException(format("Encrypted window is too small to be decrypted | offset=%zu | length=%zu",
                                          static_cast<size_t>(offset), static_cast<size_t>(length)));
        m_decryptor->reinitialise(cipher + skip);
        start = skip + blockSize;
    }
    // A window ending inside the file stops at a block boundary; the cipher holds back its last
    // block anyway until it is finished.
    const bool reachesEnd = offset + windowSize >= m_file.getFileSize();
    // e.g. start 28 in a 100-byte window inside the file: (100 - 28) / 16 * 16 = 64, so bytes
    // 28..91 are decrypted and the trailing 8 are left out.
    const uint64_t end = reachesEnd ? windowSize : start + (windowSize - start) / blockSize * blockSize;
    // A fresh buffer each time: a view handed out earlier keeps its own bytes.
    m_plaintext = std::make_shared<std::string>(static_cast<size_t>(end - start + blockSize), '\0');
    auto* out = reinterpret_cast<unsigned char*>(m_plaintext->data());
    size_t produced = 0;
    constexpr uint64_t Slice = 1 << 20;
    for (uint64_t at = start; at < end;) {
        const uint64_t n = std::min(Slice, end - at);
        produced += static_cast<size_t>(m_decryptor->decrypt(cipher + at, static_cast<int>(n), out + produced));
        at += n;
    }
    if (reachesEnd)
        produced += static_cast<size_t>(m_decryptor->finish(out + produced, static_cast<int>(blockSize)));
    // Shrinks the buffer to the bytes actually produced, dropping the unused slack.
    m_plaintext->resize(produced);
    m_decryptedView =
        std::make_shared<IO::MemoryMapped::ViewReadOnly>(m_plaintext->data(), produced, offset + start, m_plaintext);
    return m_decryptedView;
}

void EncryptedMemoryMappedFile::unmap()
{
    m_decryptedView.reset();
    m_encryptedView.reset();
    m_plaintext.reset();
    m_file.unmap();
}

bool EncryptedMemoryMappedFile::mapped()
{
    return m_file.mapped();
}

} // namespace Vorn::Security::Endecryptor
