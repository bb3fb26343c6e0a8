/*
 * Parses HTTP/1.x messages from a stream. readRequest and readResponse read the start line through
 * a ByteSource and drop the framing headers the message already held. They then call
 * readHeaderBlock, which checks every header line, enforces the limits and tallies what arrived
 * into a Framing. From that tally they refuse ambiguous messages and pick the body:
 * createBodyStream wraps the stream as chunked or length-bounded or hands it back whole, while an
 * unframed message gets an empty body or none. readHeaders runs the header block alone.
 */
#include <cinttypes>
#include <Vorn/Format.h>
#include <Vorn/IO/IStream.h>
#include <Vorn/IO/NullStream.h>
#include <Vorn/Net/Http/ChunkedTransferBodyStream.h>
#include <Vorn/Net/Http/ContentLengthBodyStream.h>
#include <Vorn/Net/Http/detail/ByteSource.h>
#include <Vorn/Net/Http/HttpException.h>
#include <Vorn/Net/Http/Method.h>
#include <Vorn/Net/Http/Reader.h>
#include <Vorn/Net/Http/Request.h>
#include <Vorn/Net/Http/Response.h>

namespace Vorn::Net::Http {

namespace {

using detail::ByteSource;

const std::string kTransferEncoding = "Transfer-Encoding";
const std::string kContentEncoding = "Content-Encoding";
const std::string kNone;
// Eighteen digits reach at most 999,999,999,999,999,999, below the int64 maximum of about 9.22e18,
// so the loop in parseContentLength cannot overflow.
constexpr size_t kMaxContentLengthDigits = 18; // keeps the value inside int64

bool isAlpha(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool isDigit(unsigned char c)
{
    return c >= '0' && c <= '9';
}
// Header names may hold only letters, digits and '-'; a name with '_' or '.' reaches
// source.unexpected.
bool isTokenChar(unsigned char c)
{
    return isAlpha(c) || isDigit(c) || c == '-';
}
bool isVisible(unsigned char c)
{
    return c >= 0x21 && c <= 0x7E;
}
bool isVersionChar(unsigned char c)
{
    return isDigit(c) || c == '.';
}
// Space is allowed, so a reason phrase such as "Not Found" is read whole; the field ends at CR.
bool isPhraseChar(unsigned char c)
{
    return c >= 0x20 && c <= 0x7E;
}

Vorn::Version parseVersion(const std::string& text)
{
    std::optional<Vorn::Version> version = Vorn::Version::fromString(text, '.', '-');
    if (!version) {
        throw GenericException(format("Invalid version syntax | version=%s | separator=%c", text.c_str(), '.'));
    }
    return *version;
}

int64_t parseContentLength(const std::string& value)
{
    // Digits only: "007" gives 7, while "", "+5", "-1" and "5 " are refused with 400.
    if (value.empty() || value.size() > kMaxContentLengthDigits) {
        throw HttpException(format("400 Bad Request | Invalid Content-Length | value=%s", value.c_str()));
    }
    int64_t length = 0;
    for (const char c : value) {
        if (!isDigit(static_cast<unsigned char>(c))) {
            throw HttpException(format("400 Bad Request | Invalid Content-Length | value=%s", value.c_str()));
        }
        length = length * 10 + (c - '0');
    }
    return length;
}

// The framing headers a message held before it is read describe no bytes on the wire: only those
// that arrive may frame the body, or a chunked body would sit beside an earlier "Content-Length: 0"
// and readers that believe the length would see no body. A held Content-Length still means what it
// always meant for a message that arrives without framing: an empty body, not one to the end.
bool dropHeldFraming(Headers& headers)
{
    const bool heldLength = headers.isSet(Headers::CONTENT_LENGTH);
    headers.erase(Headers::CONTENT_LENGTH);
    headers.erase(kTransferEncoding);
    return heldLength;
}

// No body, and no length header that did not arrive either.
void setEmptyBody(Message& message)
{
    message.setBody(std::make_shared<Vorn::IO::NullStream>());
    message.headers().erase(Headers::CONTENT_LENGTH);
}

} // namespace

// What the header block just read said about the body, as opposed to what the message held before.
struct Reader::Framing {
    bool contentLength = false;
    bool transferEncoding = false;
    int hosts = 0;
    int authorizations = 0;
    int proxyAuthorizations = 0;
};

Reader::Reader() = default;
Reader::Reader(const std::set<std::string>& ignoredHeaders, const ReaderLimits& limits)
    : m_ignoredHeaders(ignoredHeaders), m_limits(limits)
{
}
Reader::Reader(const Reader&) = default;
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(const Reader&) = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

void Reader::readRequest(std::shared_ptr<Vorn::IO::IStream> in, Request& request)
{
    int64_t position = 0;
    ByteSource source(*in, position);
    const char* tooLong = "414 Request-URI Too Large";
    const size_t limit = m_limits.maxStartLine;
    size_t lineLength = 0;
    request.setMethod(source.field(' ', isAlpha, lineLength, limit, tooLong));
    request.setRequestUri(source.field(' ', isVisible, lineLength, limit, tooLong));
    source.match("HTTP/");
    const std::string version = source.field('\r', isVersionChar, lineLength, limit, tooLong);
    source.expect('\n');
    request.setVersion(parseVersion(version));

    // Must run before the header block is read, or a Content-Length or Transfer-Encoding that just
    // arrived would be erased along with the held ones. The return value records whether one was
    // held.
    const bool unframedIsEmpty = dropHeldFraming(request.headers());
    const Framing framing = readHeaderBlock(*in, request.headers(), position);
    if (framing.hosts > 1) {
        // Which one names the target is unknown, and a proxy may have picked the other.
        throw HttpException("400 Bad Request | More than one Host header");
    }
    if (framing.authorizations > 1 || framing.proxyAuthorizations > 1) {
        // A filter in front may have checked the first while the last one would be used.
        throw HttpException("400 Bad Request | Repeated Authorization header");
    }
    if (framing.transferEncoding && framing.contentLength) {
        // Two framings for one body: which one a proxy in front of us believed is unknown.
        throw HttpException("400 Bad Request | Both Transfer-Encoding and Content-Length");
    }
    if (framing.transferEncoding || framing.contentLength) {
        request.setBody(createBodyStream(std::move(in), request.headers(), false));
    } else if (Method::hasRequestBody(request.method())) {
        if (!unframedIsEmpty) {
            throw HttpException("411 Length Required");
        }
        setEmptyBody(request);
    }
}

void Reader::readResponse(std::shared_ptr<Vorn::IO::IStream> in, Response& response)
{
    int64_t position = 0;
    ByteSource source(*in, position);
    const char* tooLong = "400 Bad Request | Status line too long";
    const size_t limit = m_limits.maxStartLine;
    size_t lineLength = 0;
    source.match("HTTP/");
    response.setVersion(parseVersion(source.field(' ', isVersionChar, lineLength, limit, tooLong)));
    const std::string status = source.field(' ', isDigit, lineLength, limit, tooLong);
    // Three digits, the first not 0 (100 to 999): anything else is no status, whatever it would
    // convert to.
    if (status.size() != 3 || status[0] == '0') {
        throw HttpException(format("400 Bad Request | Invalid status code | value=%.16s", status.c_str()));
    }
    // The field admits only digits and the check above fixes three of them, so std::stoi cannot
    // throw here and yields 100 to 999.
    response.setStatusCode(std::stoi(status), true);
    response.setReasonPhrase(source.field('\r', isPhraseChar, lineLength, limit, tooLong));
    source.expect('\n');

    const bool unframedIsEmpty = dropHeldFraming(response.headers());
    const Framing framing = readHeaderBlock(*in, response.headers(), position);
    // A response without arriving framing and without a held Content-Length falls through to
    // createBodyStream. That returns the stream itself, so the body runs to the stream's end.
    if (!framing.transferEncoding && !framing.contentLength && unframedIsEmpty) {
        setEmptyBody(response);
        return;
    }
    response.setBody(createBodyStream(std::move(in), response.headers(), true));
}

void Reader::readHeaders(Vorn::IO::IStream& in, Headers& headers)
{
    int64_t position = 0;
    readHeaderBlock(in, headers, position);
}

Reader::Framing Reader::readHeaderBlock(Vorn::IO::IStream& in, Headers& headers, int64_t& position)
{
    static const char* const kTooLarge = "431 Request Header Fields Too Large | Header fields too large";
    ByteSource source(in, position);
    Framing framing;
    std::optional<std::string> contentLength;
    std::string name;
    std::string value;
    name.reserve(64);
    value.reserve(256);
    size_t count = 0;
    size_t blockBytes = 0;
    // One flag per onceOnly name, set on its first occurrence in this block.
    std::vector<unsigned char> seenOnceOnly(m_limits.onceOnly.size(), 0);
    for (;;) {
        name.clear();
        value.clear();
        size_t lineLength = 0;
        auto countByte = [&] {
            // Each byte is checked against two bounds: the line's own length and the whole
            // block's. Only name and value bytes count, not ": " or CR LF.
            if (++lineLength > m_limits.maxHeaderLine || ++blockBytes > m_limits.maxHeaderBytes) {
                throw HttpException(kTooLarge);
            }
        };
        unsigned char c;
        for (;;) {
            c = source.next();
            if (isTokenChar(c)) {
                countByte();
                name += static_cast<char>(c);
            } else if (c == '\r' && name.empty()) {
                source.expect('\n');
                return framing;
            } else if (c == ':' && !name.empty()) {
                break;
            } else {
                source.unexpected(c);
            }
        }
        // Exactly one space must follow the colon: "Name:value" is refused, and a second space,
        // like trailing blanks, becomes part of the value.
        source.expect(' ');
        // Counted once the name is read, so with the default limit of 100 the 101st header throws
        // before its value is read.
        if (++count > m_limits.maxHeaderCount) {
            throw HttpException(kTooLarge);
        }
        // Names match the ignored set by exact case. An ignored header's value counts against the
        // limits but is neither checked nor stored, and it frames nothing.
        const bool ignored = m_ignoredHeaders.count(name) > 0;
        for (;;) {
            c = source.next();
            if (c == '\r') {
                break;
            }
            // Tab is below 0x20 and is refused like the other control bytes; bytes from 0x80 up
            // pass only with nonAsciiValues.
            if (!ignored && (c < 0x20 || c == 0x7F || (c > 0x7F && !m_limits.nonAsciiValues))) {
                source.unexpected(c);
            }
            countByte();
            if (!ignored) {
                value += static_cast<char>(c);
            }
        }
        source.expect('\n');
        if (ignored) {
            continue;
        }
        static const EqualToAsciiCaseInsensitive sameName;
        for (size_t i = 0; i < m_limits.onceOnly.size(); ++i) {
            // The post-increment tests the old count: 0 on the first occurrence lets it pass, and
            // any later occurrence throws.
            if (sameName(name, m_limits.onceOnly[i]) && seenOnceOnly[i]++) {
                throw HttpException(
                    format("400 Bad Request | Repeated header | name=%s", m_limits.onceOnly[i].c_str()));
            }
        }
        if (sameName(name, Headers::CONTENT_LENGTH)) {
            // A repeated Content-Length must repeat the exact text: "5" twice passes, while "5"
            // and "05" are refused.
            if (contentLength && *contentLength != value) {
                throw HttpException("400 Bad Request | Conflicting Content-Length headers");
            }
            contentLength = value;
            framing.contentLength = true;
        } else if (sameName(name, kTransferEncoding)) {
            framing.transferEncoding = true;
        } else if (sameName(name, "Host")) {
            ++framing.hosts;
        } else if (sameName(name, "Authorization")) {
            ++framing.authorizations;
        } else if (sameName(name, "Proxy-Authorization")) {
            ++framing.proxyAuthorizations;
        }
        headers.set(name, value);
    }
}

std::shared_ptr<Vorn::IO::IStream> Reader::createBodyStream(std::shared_ptr<Vorn::IO::IStream> in,
                                                            const Headers& headers, bool isResponse)
{
    const std::string& transferEncoding = headers.get(kTransferEncoding, kNone);
    if (!transferEncoding.empty()) {
        // Only the exact value "chunked" is taken, so "Chunked" or "gzip, chunked" get 406. A
        // Transfer-Encoding that arrived empty reads as none here and falls through to
        // Content-Length.
        if (transferEncoding != "chunked") {
            throw HttpException(
                format("406 Not Acceptable | Unsupported Transfer-Encoding | value=%s", transferEncoding.c_str()));
        }
        return std::make_shared<ChunkedTransferBodyStream>(std::move(in));
    }
    // A content coding belongs to the representation: a response carries it to its reader as it
    // is, while a request body coded so is more than this server can take.
    const std::string& contentEncoding = headers.get(kContentEncoding, kNone);
    if (!isResponse && !contentEncoding.empty()) {
        throw HttpException(
            format("406 Not Acceptable | Unsupported Content-Encoding | value=%s", contentEncoding.c_str()));
    }
    const std::string& contentLength = headers.get(Headers::CONTENT_LENGTH, kNone);
    // Tested with isSet rather than by the empty default, so a Content-Length that arrived empty
    // reaches parseContentLength and gets 400.
    if (headers.isSet(Headers::CONTENT_LENGTH)) {
        return std::make_shared<ContentLengthBodyStream>(std::move(in), parseContentLength(contentLength));
    }
    if (!isResponse) {
        throw HttpException("411 Length Required");
    }
    return in;
}

} // namespace Vorn::Net::Http
