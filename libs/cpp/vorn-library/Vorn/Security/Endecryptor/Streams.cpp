// The encrypting and decrypting streams and the decrypting mapped file.
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Security/Endecryptor/DecryptStream.h>
#include <Vorn/Security/Endecryptor/Decryptor.h>
#include <Vorn/Security/Endecryptor/EncryptStream.h>
#include <Vorn/Security/Endecryptor/EncryptedMemoryMappedFile.h>
#include <Vorn/Security/Endecryptor/Encryptor.h>

#include <algorithm>
#include <cstring>

namespace Vorn::Security::Endecryptor {

namespace {
// Each source read asks for this many cipher blocks, e.g. 16384 bytes with 16-byte blocks.
constexpr int BlocksPerChunk = 1024;
}

// ---- DecryptStream

DecryptStream::DecryptStream(IO::AbstractStream& source, std::unique_ptr<Decryptor> decryptor)
    : m_decryptor(std::move(decryptor)), m_source(&source), m_blockSize(m_decryptor->cipherBlockSize())
{
    // A whole number of blocks, so a full read never splits a block across refills.
    m_input.resize(static_cast<size_t>(m_blockSize) * BlocksPerChunk);
    // decrypt may write up to its input plus one block, and finish appends at most one more block,
    // hence two blocks of slack.
    m_spill.resize(m_input.size() + 2 * static_cast<size_t>(m_blockSize));
}

// The source stays borrowed by pointer; the decryptor and buffers move over.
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
    if (got < m_input.size()) {
        m_finished = true; // a short read is the end of the ciphertext: strip the padding
        // finish appends right after the decrypted bytes; for a ciphertext that is an exact number
        // of chunks, the closing empty read lands here and yields the held-back last block.
        produced += static_cast<size_t>(m_decryptor->finish(m_spill.data() + produced, m_blockSize));
    }
    // The new plaintext starts at spill's beginning.
    m_spillStart = 0;
    m_pending = produced;
}

uint64_t DecryptStream::read(void* buffer, uint64_t size)
{
    auto* out = static_cast<unsigned char*>(buffer);
    uint64_t delivered = 0;
    // Alternates copying pending plaintext and refilling until size is met or the stream is
    // finished and drained; e.g. with 10 bytes pending, a 25-byte read copies 10, refills, then
    // copies 15.
    while (delivered < size) {
        if (m_pending > 0) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(m_pending, size - delivered));
            std::memcpy(out + delivered, m_spill.data() + m_spillStart, n);
            m_spillStart += n;
            m_pending -= n;
            delivered += n;
            continue;
        }
        // Once finished and drained, read returns fewer bytes than asked, possibly zero, and eof()
        // reports true.
        if (m_finished)
            break;
        refill();
    }
    // Counts plaintext bytes, which is the coordinate seek works in.
    m_position += static_cast<int64_t>(delivered);
    return delivered;
}

void DecryptStream::seek(int64_t offset, IO::SeekMode mode)
{
    if (mode == IO::SeekMode::END)
        throw GenericException("SeekMode::END mode not implemented by DecryptStream");
    // Both modes become a relative delta; e.g. BEGIN 100 at position 60 gives delta 40.
    const int64_t delta = mode == IO::SeekMode::BEGIN ? offset - m_position : offset;
    // A forward seek within the pending plaintext only advances inside spill and leaves the source
    // untouched.
    if (delta >= 0 && static_cast<uint64_t>(delta) <= m_pending) {
        m_spillStart += static_cast<size_t>(delta);
        m_pending -= static_cast<size_t>(delta);
        m_position += delta;
        return;
    }
    const int64_t target = m_position + delta;
    // The bounds are checked against the source's ciphertext length.
    if (target < 0 || target > m_source->getLength())
        throw GenericException("Seeking outside of the stream bounds no possible");
    // Buffered plaintext is dropped, and decryption restarts at the target's block.
    m_finished = false;
    m_pending = 0;
    // e.g. target 100 with 16-byte blocks gives block 96: the source goes to 80, bytes 80..95
    // become the chaining value, then 4 decrypted bytes are skipped.
    const int64_t block = static_cast<int64_t>(m_decryptor->cipherBlockStart(static_cast<uint64_t>(target)));
    if (block == 0) {
        m_source->seek(0, IO::SeekMode::BEGIN);
        m_decryptor->reinitialise(nullptr);
    } else {
        // The ciphertext block before the target's block is its chaining value.
        m_source->seek(block - m_blockSize, IO::SeekMode::BEGIN);
        std::vector<unsigned char> iv(static_cast<size_t>(m_blockSize));
        // A short chaining read means the ciphertext ends before the target's block, so the stream
        // is marked finished and later reads return nothing.
        if (m_source->read(iv.data(), iv.size()) != iv.size())
            m_finished = true;
        else
            m_decryptor->reinitialise(iv.data());
    }
    // Set to the block start so the skip read below moves it on to the target.
    m_position = block;
    // Skip the bytes between the block start and the target.
    std::vector<unsigned char> skip(static_cast<size_t>(target - block));
    // The skip goes through read, which refills and decrypts as needed and keeps m_position in
    // step; the skipped bytes are discarded.
    if (!skip.empty())
        read(skip.data(), skip.size());
}

// ---- EncryptStream

EncryptStream::EncryptStream(IO::AbstractStream& target, std::unique_ptr<Encryptor> encryptor)
    : m_encryptor(std::move(encryptor)), m_target(&target)
{
}

EncryptStream::~EncryptStream()
{
    // Only an unclosed stream is closed here, so an explicit close followed by destruction never
    // throws twice.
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
        const uint64_t n = m_target->write(data + done, size - done);
        // A target that accepts nothing would otherwise stall this loop, so a zero write is an
        // error.
        if (n == 0)
            throw GenericException(format("Encrypted stream can not write to its target | written=%zu | size=%zu", done, size));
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
        // The buffer only grows; once it holds a full slice plus a block, it is reused for every
        // later write.
        if (m_output.size() < n + blockSize)
            m_output.resize(n + blockSize);
        const int produced = m_encryptor->encrypt(input + done, static_cast<int>(n), m_output.data(),
                                                  static_cast<int>(m_output.size()));
        writeAllToTarget(m_output.data(), static_cast<size_t>(produced));
        done += n;
        m_written += n;
    }
    return size;
}

void EncryptStream::close()
{
    if (m_closed)
        throw InvalidOperationException("Encrypted stream is already closed");
    m_closed = true;
    try {
        const size_t blockSize = static_cast<size_t>(m_encryptor->cipherBlockSize());
        if (m_output.size() < blockSize)
            m_output.resize(blockSize);
        // finish needs at most one block, which the resize above guarantees even when write was
        // never called.
        const int produced = m_encryptor->finish(m_output.data(), static_cast<int>(m_output.size()));
        writeAllToTarget(m_output.data(), static_cast<size_t>(produced));
    } catch (const std::exception& e) {
        // Cipher and target failures are rewrapped with the closing context, and the stream stays
        // marked closed.
        throw GenericException(format("Error while closing encrypting stream | error=%s", e.what()));
    }
}

// ---- EncryptedMemoryMappedFile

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
    // Dropped before remapping; a caller still holding the old view keeps that view's plaintext
    // alive through its own reference.
    m_decryptedView.reset();
    m_encryptedView = m_file.mapReadOnly(offset, length);
    const auto* cipher = reinterpret_cast<const unsigned char*>(m_encryptedView->data());
    const uint64_t windowSize = m_encryptedView->size();
    const uint64_t blockSize = static_cast<uint64_t>(m_decryptor->cipherBlockSize());
    uint64_t start = 0;
    if (offset == 0) {
        m_decryptor->reinitialise(nullptr);
    } else {
        const uint64_t skip = (blockSize - offset % blockSize) % blockSize;
        // The window must hold the whole chaining block; e.g. offset 4100 with skip 12 needs at
        // least 28 bytes.
        if (skip + blockSize > windowSize)
            throw GenericException(format("Encrypted window is too small to be decrypted | offset=%zu | length=%zu",
                                          static_cast<size_t>(offset), static_cast<size_t>(length)));
        // The chaining block is ciphertext read straight from the mapping, so it must be read
        // before decryption of the following bytes begins.
        m_decryptor->reinitialise(cipher + skip);
        start = skip + blockSize;
    }
    // A window ending inside the file stops at a block boundary; the cipher holds back its last
    // block anyway until it is finished.
    const bool reachesEnd = offset + windowSize >= m_file.getFileSize();
    const uint64_t end = reachesEnd ? windowSize : start + (windowSize - start) / blockSize * blockSize;
    // A fresh buffer each time: a view handed out earlier keeps its own bytes.
    m_plaintext = std::make_shared<std::string>(static_cast<size_t>(end - start + blockSize), '\0');
    auto* out = reinterpret_cast<unsigned char*>(m_plaintext->data());
    size_t produced = 0;
    constexpr uint64_t Slice = 1 << 20;
    // Slices of 1 MiB keep each decrypt length within int.
    for (uint64_t at = start; at < end;) {
        const uint64_t n = std::min(Slice, end - at);
        produced += static_cast<size_t>(m_decryptor->decrypt(cipher + at, static_cast<int>(n), out + produced));
        at += n;
    }
    // Only a window reaching the file end calls finish, which returns the last block without its
    // padding.
    if (reachesEnd)
        produced += static_cast<size_t>(m_decryptor->finish(out + produced, static_cast<int>(blockSize)));
    m_plaintext->resize(produced);
    m_decryptedView = std::make_shared<IO::MemoryMapped::ViewReadOnly>(m_plaintext->data(), produced, offset + start,
                                                                       m_plaintext);
    return m_decryptedView;
}

void EncryptedMemoryMappedFile::unmap()
{
    // Views are released before the file mapping; a decrypted view already handed out stays usable
    // because it shares the plaintext buffer.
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
