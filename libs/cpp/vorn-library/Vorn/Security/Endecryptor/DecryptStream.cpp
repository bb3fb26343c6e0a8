/*
 * Presents the decrypted bytes of an encrypted source stream as a readable, seekable stream.
 * refill reads up to 1024 blocks of ciphertext at a time, decrypts them into a spill buffer, and
 * finishes the decryptor on a short read; read serves bytes from that buffer. seek moves within
 * the buffered plaintext when it can. Otherwise it restarts the decryptor at a block boundary,
 * using the previous ciphertext block as the chaining value, and then reads forward to the target.
 */
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Security/Endecryptor/Decryptor.h>
#include <Vorn/Security/Endecryptor/DecryptStream.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace Vorn::Security::Endecryptor {

namespace {
constexpr int BlocksPerChunk = 1024;
}

DecryptStream::DecryptStream(IO::AbstractStream& source, std::unique_ptr<Decryptor> decryptor)
    : m_decryptor(std::move(decryptor)), m_source(&source), m_blockSize(m_decryptor->cipherBlockSize())
{
    m_input.resize(static_cast<size_t>(m_blockSize) * BlocksPerChunk);
    // The spill buffer must hold one decrypt call's output on a full chunk, which may include a
    // block held back from the previous chunk, plus the last block finish writes.
    m_spill.resize(m_input.size() + 2 * static_cast<size_t>(m_blockSize));
}

DecryptStream::DecryptStream(DecryptStream&& other) noexcept = default;

DecryptStream::~DecryptStream() = default;

int DecryptStream::capabilities() const
{
    return 5; // Read | Seek
}

void DecryptStream::refill()
{
    const uint64_t got = m_source->read(m_input.data(), m_input.size());
    size_t produced = 0;
    if (got > 0)
        produced = static_cast<size_t>(m_decryptor->decrypt(m_input.data(), static_cast<int>(got), m_spill.data()));
    // A source whose length is an exact multiple of the chunk size ends with a read of 0, which
    // also finishes the decryptor.
    if (got < m_input.size()) {
        m_finished = true; // a short read is the end of the ciphertext: strip the padding
        produced += static_cast<size_t>(m_decryptor->finish(m_spill.data() + produced, m_blockSize));
    }
    m_spillStart = 0;
    m_pending = produced;
}

uint64_t DecryptStream::read(void* buffer, uint64_t size)
{
    auto* out = static_cast<unsigned char*>(buffer);
    uint64_t delivered = 0;
    // A refill may produce no bytes while the decryptor holds back a block; the loop then simply
    // refills again until size is met or the stream is finished.
    while (delivered < size) {
        if (m_pending > 0) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(m_pending, size - delivered));
            std::memcpy(out + delivered, m_spill.data() + m_spillStart, n);
            m_spillStart += n;
            m_pending -= n;
            delivered += n;
            continue;
        }
        if (m_finished)
            break;
        refill();
    }
    m_position += static_cast<int64_t>(delivered);
    return delivered;
}

void DecryptStream::seek(int64_t offset, IO::SeekMode mode)
{
    if (mode == IO::SeekMode::END)
        throw GenericException("SeekMode::END mode not implemented by DecryptStream");
    const int64_t delta = mode == IO::SeekMode::BEGIN ? offset - m_position : offset;
    // A forward move inside the buffered plaintext only advances the cursor and does not touch the
    // source.
    if (delta >= 0 && static_cast<uint64_t>(delta) <= m_pending) {
        m_spillStart += static_cast<size_t>(delta);
        m_pending -= static_cast<size_t>(delta);
        m_position += delta;
        return;
    }
    const int64_t target = m_position + delta;
    // The bounds check is against the source (ciphertext) length. E.g. with 16-byte blocks, if
    // cipherBlockStart gives 32 for target 37, the ciphertext at 16..31 becomes the iv and 5 bytes
    // are read and dropped.
    if (target < 0 || target > m_source->getLength())
        throw GenericException("Seeking outside of the stream bounds no possible");
    m_finished = false;
    m_pending = 0;
    const int64_t block = static_cast<int64_t>(m_decryptor->cipherBlockStart(static_cast<uint64_t>(target)));
    if (block == 0) {
        m_source->seek(0, IO::SeekMode::BEGIN);
        m_decryptor->reinitialise(nullptr);
    } else {
        // The ciphertext block before the target's block is its chaining value.
        m_source->seek(block - m_blockSize, IO::SeekMode::BEGIN);
        std::vector<unsigned char> iv(static_cast<size_t>(m_blockSize));
        // A short iv read marks the stream finished, so later reads return nothing.
        if (m_source->read(iv.data(), iv.size()) != iv.size())
            m_finished = true;
        else
            m_decryptor->reinitialise(iv.data());
    }
    // The position is set to the block start so that the skipping read below advances it exactly
    // to target.
    m_position = block;
    // Skip the bytes between the block start and the target.
    std::vector<unsigned char> skip(static_cast<size_t>(target - block));
    if (!skip.empty())
        read(skip.data(), skip.size());
}

} // namespace Vorn::Security::Endecryptor
