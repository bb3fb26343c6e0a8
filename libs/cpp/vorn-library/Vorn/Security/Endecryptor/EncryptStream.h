#pragma once

#include <memory>
#include <vector>
#include <Vorn/IO/AbstractStream.h>

namespace Vorn::Security::Endecryptor {

class Encryptor;

/// Encrypts everything written to it into a target stream; `close` writes the padding block.
/// AES-CBC as used here has no authentication: it keeps stored data private, not unaltered.
/// One thread at a time.
class VORN_API EncryptStream : public IO::AbstractStream {
public:
    EncryptStream(IO::AbstractStream& target, std::unique_ptr<Encryptor> encryptor);
    /// Closes when still open; a failure of that close is not reported.
    ~EncryptStream() override;

    int capabilities() const override;
    /// Writes all of it or throws; InvalidOperationException once closed.
    uint64_t write(const void* data, uint64_t size) override;
    void close();
    int64_t getLength() override { return static_cast<int64_t>(m_written); }
    /// The plaintext bytes accepted so far.
    int64_t getPosition() override { return static_cast<int64_t>(m_written); }

private:
    void writeAllToTarget(const unsigned char* data, size_t size);

    std::unique_ptr<Encryptor> m_encryptor;
    std::vector<unsigned char> m_output;
    uint64_t m_written = 0;
    IO::AbstractStream* m_target;
    bool m_closed = false;
};

} // namespace Vorn::Security::Endecryptor
