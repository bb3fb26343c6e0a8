/*
 * Encrypts plaintext written to it and sends the ciphertext to a target stream. write cuts the
 * input into 1 MiB slices and encrypts each into a reused output buffer. writeAllToTarget then
 * pushes every produced byte, looping over partial target writes. close asks the encryptor for its
 * final padding block and marks the stream closed, so any later write or close throws. The
 * destructor closes only when the caller has not.
 */
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Security/Endecryptor/Encryptor.h>
#include <Vorn/Security/Endecryptor/EncryptStream.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace Vorn::Security::Endecryptor {

EncryptStream::EncryptStream(IO::AbstractStream& target, std::unique_ptr<Encryptor> encryptor)
    : m_encryptor(std::move(encryptor)), m_target(&target)
{
}

EncryptStream::~EncryptStream()
{
    if (!m_closed) {
        try {
            close();
        } catch (...) {
            // A destructor cannot report; callers that care call close() themselves.
        }
    }
}

int EncryptStream::capabilities() const
{
    return 2; // Write
}

void EncryptStream::writeAllToTarget(const unsigned char* data, size_t size)
{
    size_t done = 0;
    while (done < size) {
        // The target may take fewer bytes than offered, so the rest is retried; a zero return
        // would otherwise loop forever and throws instead.
        const uint64_t n = m_target->write(data + done, size - done);
        if (n == 0)
            throw GenericException(
                format("Encrypted stream can not write to its target | written=%zu | size=%zu", done, size));
        done += static_cast<size_t>(n);
    }
}

uint64_t EncryptStream::write(const void* data, uint64_t size)
{
    if (m_closed)
        throw InvalidOperationException("Encrypted stream is already closed");
    const auto* input = static_cast<const unsigned char*>(data);
    const size_t blockSize = static_cast<size_t>(m_encryptor->cipherBlockSize());
    // In slices, so the cipher's int lengths never overflow.
    constexpr size_t Slice = 1 << 20;
    for (uint64_t done = 0; done < size;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(Slice, size - done));
        // Room for the slice plus one block, because the cipher may release a held-back block
        // together with the slice; e.g. a 1 MiB slice with 16-byte blocks needs 1048592 bytes.
        if (m_output.size() < n + blockSize)
            m_output.resize(n + blockSize);
        const int produced =
            m_encryptor->encrypt(input + done, static_cast<int>(n), m_output.data(), static_cast<int>(m_output.size()));
        writeAllToTarget(m_output.data(), static_cast<size_t>(produced));
        done += n;
        // Counts plaintext, not ciphertext, so position and length report what the caller wrote.
        m_written += n;
    }
    return size;
}

void EncryptStream::close()
{
    if (m_closed)
        throw InvalidOperationException("Encrypted stream is already closed");
    // Marked before finishing, so a failing close is not retried and a later write or close
    // throws.
    m_closed = true;
    try {
        const size_t blockSize = static_cast<size_t>(m_encryptor->cipherBlockSize());
        if (m_output.size() < blockSize)
            m_output.resize(blockSize);
        const int produced = m_encryptor->finish(m_output.data(), static_cast<int>(m_output.size()));
        writeAllToTarget(m_output.data(), static_cast<size_t>(produced));
    } catch (const std::exception& e) {
        throw GenericException(format("Error while closing encrypting stream | error=%s", e.what()));
    }
}

} // namespace Vorn::Security::Endecryptor
