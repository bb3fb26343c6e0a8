#pragma once

#include <memory>
#include <vector>
#include <Vorn/IO/AbstractStream.h>

namespace Vorn::Security::Endecryptor {

class Decryptor;

/// Decrypts a ciphertext stream while it is read; seeks to any plaintext position by
/// re-keying the chaining at the nearest block. The source must deliver full reads until its
/// end: a short read is the end of the ciphertext. One thread at a time.
class VORN_API DecryptStream : public IO::AbstractStream {
public:
    DecryptStream(IO::AbstractStream& source, std::unique_ptr<Decryptor> decryptor);
    DecryptStream(DecryptStream&& other) noexcept;
    ~DecryptStream() override;

    int capabilities() const override;
    uint64_t read(void* buffer, uint64_t size) override;
    /// BEGIN and CURRENT; END throws GenericException.
    void seek(int64_t offset, IO::SeekMode mode) override;
    int64_t getPosition() override { return m_position; }
    bool eof() override { return m_finished && m_pending == 0; }

private:
    /// Reads and decrypts the next chunk of the source into the spill buffer.
    void refill();

    std::unique_ptr<Decryptor> m_decryptor;
    IO::AbstractStream* m_source;
    std::vector<unsigned char> m_input;
    std::vector<unsigned char> m_spill;
    size_t m_spillStart = 0;
    size_t m_pending = 0;
    int m_blockSize;
    bool m_finished = false;
    int64_t m_position = 0;
};

} // namespace Vorn::Security::Endecryptor
