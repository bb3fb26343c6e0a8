/*
 * Splits a multipart message body into parts. The constructor takes the boundary from the
 * Content-Type and wraps the message body in one buffered input, which the reader and every part
 * body share. getNextPart first drains whatever the caller left of the previous part. It then
 * checks the boundary line, reads the part headers with the HTTP header reader under tight limits,
 * and hands out a PartBodyStream that stops before the next delimiter. The closing boundary sets a
 * flag, and every later call then returns nothing.
 */
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/IO/BufferedInputStream.h>
#include <Vorn/IO/NullStream.h>
#include <Vorn/Net/Http/Message.h>
#include <Vorn/Net/Http/Multipart/PartBodyStream.h>
#include <Vorn/Net/Http/Multipart/Reader.h>
#include <Vorn/Net/Http/Reader.h>

namespace Vorn::Net::Http::Multipart {

namespace {

// Part headers are few and short; a peer must not make the reader collect more.
Vorn::Net::Http::ReaderLimits partHeaderLimits()
{
    Vorn::Net::Http::ReaderLimits limits;
    limits.maxHeaderLine = 8192;
    limits.maxHeaderCount = 32;
    limits.maxHeaderBytes = 16384;
    limits.nonAsciiValues = true; // file names come as raw UTF-8 and are passed on as they came
    // A part names its field and file once: a repeated one could pass a check of the first while
    // the application used the last.
    limits.onceOnly = {"Content-Disposition", "Content-Type", "Content-Transfer-Encoding"};
    return limits;
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

char lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The buffered input together with the body stream it reads, so both live as long as any user.
struct SharedInput {
    explicit SharedInput(std::shared_ptr<Vorn::IO::IStream> source)
        : body(std::move(source)), buffered(*body, Reader::m_bufferSize)
    {
    }
    // Must stay declared before buffered, because members are built in declaration order: body has
    // to exist when buffered is built over *body, and swapping the two would hand buffered an
    // unbuilt stream.
    std::shared_ptr<Vorn::IO::IStream> body;
    Vorn::IO::BufferedInputStream buffered;
};

} // namespace

Reader::Reader(const Vorn::Net::Http::Message& message)
{
    const std::string contentType = message.headers().contentType();
    const std::optional<std::string> boundary = parseBoundary(contentType);
    if (!boundary) {
        throw Vorn::ArgumentException(Vorn::format(
            "Invalid multipart request. Request doesn't contain any boundary. | contentType=%s", contentType.c_str()));
    }
    m_boundary = "--" + *boundary;
    auto shared = std::make_shared<SharedInput>(message.body());
    // Aliasing constructor: the pointer addresses the buffered member but owns the whole
    // SharedInput, so the body stream lives as long as the reader or any part body holds this
    // pointer.
    m_input = std::shared_ptr<Vorn::IO::BufferedInputStream>(shared, &shared->buffered);
}

Reader::~Reader() = default;

std::optional<std::string> Reader::parseBoundary(const std::string& contentType)
{
    // Parameters follow the media type, each "; name=value", the value a token or a quoted string.
    size_t at = contentType.find(';');
    while (at != std::string::npos && at < contentType.size()) {
        ++at;
        while (at < contentType.size() && isBlank(contentType[at])) {
            ++at;
        }
        const size_t nameStart = at;
        // The name runs to '=' or ';'. For "multipart/mixed; Boundary = abc" it is "Boundary ",
        // which is trimmed to "Boundary" and lowered to "boundary"; the value after the blanks is
        // "abc".
        while (at < contentType.size() && contentType[at] != '=' && contentType[at] != ';') {
            ++at;
        }
        size_t nameEnd = at;
        while (nameEnd > nameStart && isBlank(contentType[nameEnd - 1])) {
            --nameEnd;
        }
        std::string name;
        for (size_t i = nameStart; i < nameEnd; ++i) {
            name += lower(contentType[i]);
        }
        if (at >= contentType.size() || contentType[at] == ';') {
            continue; // a parameter without value
        }
        ++at; // '='
        while (at < contentType.size() && isBlank(contentType[at])) {
            ++at;
        }
        std::string value;
        if (at < contentType.size() && contentType[at] == '"') {
            ++at;
            while (at < contentType.size() && contentType[at] != '"') {
                // A backslash takes the next character as it is, so the quoted a\"b yields a"b. A
                // backslash in the last position is kept.
                if (contentType[at] == '\\' && at + 1 < contentType.size()) {
                    ++at;
                }
                value += contentType[at++];
            }
            at = contentType.find(';', at);
        } else {
            const size_t end = std::min(contentType.find(';', at), contentType.size());
            value = contentType.substr(at, end - at);
            while (!value.empty() && isBlank(value.back())) {
                value.pop_back();
            }
            at = end;
        }
        // Only the first boundary parameter counts. If it is empty, longer than maxBoundaryLength
        // or holds CR or LF, the result is nothing, even when a later parameter would do.
        if (name == "boundary") {
            if (value.empty() || value.size() > maxBoundaryLength || value.find_first_of("\r\n") != std::string::npos) {
                return std::nullopt;
            }
            return value;
        }
    }
    return std::nullopt;
}

void Reader::expect(const std::string& text)
{
    std::string seen(text.size(), '\0');
    uint64_t got = 0;
    while (got < text.size()) {
        const uint64_t count = m_input->read(seen.data() + got, text.size() - got);
        if (count == 0) {
            throw Vorn::GenericException("Invalid multipart. Unexpected end of data.");
        }
        got += count;
    }
    if (seen != text) {
        throw Vorn::GenericException("Invalid multipart. Boundary line expected.");
    }
}

std::optional<Part> Reader::getNextPart()
{
    // Skipping the rest of the previous body leaves the input at its delimiter, which the body
    // stream does not consume, so the checks below see CR LF first.
    if (m_currentPart) {
        Vorn::IO::NullStream sink;
        m_currentPart->body->copy(sink);
        m_currentPart.reset();
    }
    if (m_finished) {
        return std::nullopt;
    }
    // A boundary line: "--" boundary at the start, CR LF "--" boundary after a part.
    unsigned char first = 0;
    if (m_input->peek(&first, 1) == 0) {
        throw Vorn::GenericException("Invalid multipart. Unexpected end of data.");
    }
    // CR starts the delimiter after a part, and '-' can only be the opening boundary at the very
    // start. Any other first byte, preamble text included, is refused.
    if (first == '\r') {
        expect("\r\n");
    } else if (first != '-') {
        throw Vorn::GenericException(
            Vorn::format("Invalid multipart. Boundary line expected. | char=0x%x", static_cast<unsigned>(first)));
    }
    expect(m_boundary);
    char tail[2] = {};
    if (m_input->read(tail, 1) != 1 || m_input->read(tail + 1, 1) != 1) {
        throw Vorn::GenericException("Invalid multipart. Unexpected end of data.");
    }
    // Two dashes after the boundary close the message. Nothing after them is read, and m_finished
    // makes every later call return nothing.
    if (tail[0] == '-' && tail[1] == '-') {
        m_finished = true;
        return std::nullopt;
    }
    if (tail[0] != '\r' || tail[1] != '\n') {
        throw Vorn::InvalidOperationException("Invalid multipart. Boundary line not ended by CR LF.");
    }
    Part part;
    // Reads up to and including the empty line, so the input then stands at the body's first byte.
    // A repeated Content-Disposition, Content-Type or Content-Transfer-Encoding throws.
    Vorn::Net::Http::Reader({}, partHeaderLimits()).readHeaders(*m_input, part.headers);
    part.body = std::make_shared<PartBodyStream>(m_input, "\r\n" + m_boundary);
    m_currentPart = part;
    return part;
}

} // namespace Vorn::Net::Http::Multipart
