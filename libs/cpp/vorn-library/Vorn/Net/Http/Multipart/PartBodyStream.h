#pragma once

#include <memory>
#include <string>
#include <vector>
#include <Vorn/IO/AbstractStream.h>

namespace Vorn::IO {
class BufferedInputStream;
}

namespace Vorn::Net::Http::Multipart {

/// The body of one part, read from the multipart input up to (not including) the delimiter
/// CR LF "--" boundary, which stays for the reader. Made by the reader; never holds more than one
/// buffer of the part. A body that ends before its delimiter throws GenericException
/// "Invalid multipart. End boundary not found.".
class VORN_API PartBodyStream : public Vorn::IO::AbstractStream {
public:
    PartBodyStream(std::shared_ptr<Vorn::IO::BufferedInputStream> input, const std::string& delimiter);
    ~PartBodyStream() override;

    int capabilities() const override { return 0; }
    uint64_t read(void* buffer, uint64_t size) override;
    void copy(Vorn::IO::IStream& out) override;
    bool eof() override { return m_end; }

private:
    /// Looks at up to `window` bytes and consumes what surely belongs to the body; returns that
    /// count (the bytes are at the start of the scratch buffer).
    uint64_t step(uint64_t window);

    std::shared_ptr<Vorn::IO::BufferedInputStream> m_input;
    std::vector<unsigned char> m_scratch;
    std::string m_delimiter;
    bool m_end = false;
};

} // namespace Vorn::Net::Http::Multipart
