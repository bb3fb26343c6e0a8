/*
 * Produces a multipart body: the opening boundary line, then each part's header block and body, a
 * boundary line between parts, and the closing line at the end. getLength adds up the same pieces
 * that copy writes, so the two must change together.
 */
#include <Vorn/Exception.h>
#include <Vorn/IO/StringStream.h>
#include <Vorn/Net/Http/Multipart/WriterStream.h>
#include <Vorn/Net/Http/Writer.h>

namespace Vorn::Net::Http::Multipart {

namespace {

std::string headerBlock(const Headers& headers)
{
    std::string text;
    Vorn::IO::StringStream out(text);
    Writer::writeRequestHeaders(out, headers);
    return out;
}

void writeText(Vorn::IO::IStream& out, const std::string& text)
{
    out.write(text.data(), text.size());
}

} // namespace

WriterStream::WriterStream(const std::vector<Part>& parts, const std::string& boundary)
    : m_parts(parts), m_boundary(boundary)
{
}

WriterStream::~WriterStream() = default;

int WriterStream::capabilities() const
{
    // One part without a known length takes Position away from the whole stream; with no parts,
    // both capabilities are reported.
    for (const Part& part : m_parts) {
        if (!(part.body->capabilities() & Vorn::IO::StreamCapability::Position)) {
            return Vorn::IO::StreamCapability::Read;
        }
    }
    return Vorn::IO::StreamCapability::Read | Vorn::IO::StreamCapability::Position;
}

int64_t WriterStream::getLength()
{
    if (!(capabilities() & Vorn::IO::StreamCapability::Position)) {
        throw Vorn::NotSupportedException();
    }
    // With boundary "b", the fixed lines are "--b\r\n" (5 bytes) and "\r\n--b--\r\n" (9), and each
    // line between parts is "\r\n--b\r\n" (7). Two parts give 21 plus their header blocks and
    // bodies.
    int64_t length = static_cast<int64_t>(firstBoundary().size() + endBoundary().size());
    for (size_t i = 0; i < m_parts.size(); ++i) {
        length += static_cast<int64_t>(headerBlock(m_parts[i].headers).size()) + m_parts[i].body->getLength();
        if (i + 1 < m_parts.size()) {
            length += static_cast<int64_t>(boundary().size());
        }
    }
    return length;
}

int64_t WriterStream::getPosition()
{
    return 0;
}

void WriterStream::copy(Vorn::IO::IStream& out)
{
    writeText(out, firstBoundary());
    for (size_t i = 0; i < m_parts.size(); ++i) {
        writeText(out, headerBlock(m_parts[i].headers));
        m_parts[i].body->copy(out);
        if (i + 1 < m_parts.size()) {
            writeText(out, boundary());
        }
    }
    writeText(out, endBoundary());
}

} // namespace Vorn::Net::Http::Multipart
