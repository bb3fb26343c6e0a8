#pragma once

#include <cstddef>
#include <memory>
#include <vector>
#include <Vorn/IO/AbstractStream.h>

namespace Vorn::Net::Http {

/// The body of a message in chunked transfer coding, decoded while it is read. Chunk extensions
/// and trailer fields are read and ignored. Framing errors and an inner stream that ends inside the
/// body throw HttpException "400 Bad Request | ..." from read and peek (a trailer past the header
/// limits "431 ..."). A read returns what is at hand of the current chunk without waiting for more
/// chunks, so a body relayed through it moves as its sender writes it.
class VORN_API ChunkedTransferBodyStream : public Vorn::IO::AbstractStream {
public:
    /// More hexadecimal digits than this in a chunk-size line are refused: the size must fit.
    static constexpr int kMaxChunkSizeDigits = 15;
    /// Longer extensions on one chunk-size line are refused: a peer must not make us read a line
    /// without end.
    static constexpr size_t kMaxChunkExtensionBytes = 4096;

    explicit ChunkedTransferBodyStream(std::shared_ptr<Vorn::IO::IStream> inner);
    ChunkedTransferBodyStream(const ChunkedTransferBodyStream&) = default;
    ChunkedTransferBodyStream(ChunkedTransferBodyStream&&) = default;
    ChunkedTransferBodyStream& operator=(const ChunkedTransferBodyStream&) = default;
    ChunkedTransferBodyStream& operator=(ChunkedTransferBodyStream&&) = default;
    ~ChunkedTransferBodyStream() override;

    int capabilities() const override;
    int64_t getPosition() override { return m_position; }
    uint64_t read(void* buffer, uint64_t size) override;
    uint64_t peek(void* buffer, uint64_t size) override;
    void flush() override {}
    void setEof() override { m_closed = true; }

private:
    void readChunkSize();
    void readTrailer();
    /// Crosses the framing to the next chunk's data; false after the last chunk and its trailer.
    bool nextChunk();
    /// One read of the inner stream inside the current chunk.
    uint64_t readChunkData(unsigned char* into, uint64_t size);
    size_t buffered() const { return m_buffer.size() - m_head; }

    std::vector<unsigned char> m_buffer; // decoded bytes; the unconsumed ones start at m_head
    size_t m_head = 0;
    int64_t m_position = 0;      // decoded bytes consumed
    int64_t m_remaining = -1;    // bytes left in the current chunk; -1 before the first size line
    bool m_end = false;          // the last chunk has been read; buffered bytes may remain
    bool m_closed = false;       // setEof: nothing more is returned
    int64_t m_innerPosition = 0; // bytes taken from the inner stream, for error messages
    std::shared_ptr<Vorn::IO::IStream> m_inner;
};

} // namespace Vorn::Net::Http
