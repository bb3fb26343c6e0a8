#pragma once

#include <string>
#include <vector>
#include <Vorn/IO/AbstractStream.h>
#include <Vorn/Net/Http/Multipart/Part.h>

namespace Vorn::Net::Http::Multipart {

/// A multipart body made of parts, produced only through copy: each part's body is copied
/// through, never held. Reports a length (capability Position) exactly when every part body
/// knows its own. The boundary is the caller's and must not occur in any part.
class VORN_API WriterStream : public Vorn::IO::AbstractStream {
public:
    WriterStream(const std::vector<Part>& parts, const std::string& boundary);
    WriterStream(const WriterStream&) = default;
    WriterStream(WriterStream&&) = default;
    WriterStream& operator=(const WriterStream&) = default;
    WriterStream& operator=(WriterStream&&) = default;
    ~WriterStream() override;

    int capabilities() const override;
    /// The exact count copy writes; NotSupportedException when a part body has no known length.
    int64_t getLength() override;
    /// Always 0: the body is only ever produced whole.
    int64_t getPosition() override;
    void copy(Vorn::IO::IStream& out) override;

private:
    std::string firstBoundary() const { return "--" + m_boundary + "\r\n"; }
    std::string boundary() const { return "\r\n--" + m_boundary + "\r\n"; }
    std::string endBoundary() const { return "\r\n--" + m_boundary + "--\r\n"; }

    std::vector<Part> m_parts;
    std::string m_boundary;
};

} // namespace Vorn::Net::Http::Multipart
