/*
 * Tests the HTTP message reader and writer. The reader parses a start line and headers from a
 * shared input stream into a Request or Response, then attaches a body stream framed by
 * Content-Length, by chunked transfer coding, or by the end of input. Most checks look at three
 * things: the parsed fields, the status carried by the HttpException that refusals throw, and what
 * the reader left unread in the input. Writer tests serialize messages, feed the output back
 * through the reader, and check that line breaks in the start line or headers are refused.
 * TrickleStream drives the reader one byte at a time, and statusFor turns a request text into the
 * status a server would answer.
 */
#include <gtest/gtest.h>
#include <map>
#include <Vorn/Format.h>
#include <Vorn/IO/NullStream.h>
#include <Vorn/IO/StringStream.h>
#include <Vorn/Net/Http/ChunkedTransferBodyStream.h>
#include <Vorn/Net/Http/ContentLengthBodyStream.h>
#include <Vorn/Net/Http/HttpException.h>
#include <Vorn/Net/Http/Reader.h>
#include <Vorn/Net/Http/Request.h>
#include <Vorn/Net/Http/Response.h>
#include <Vorn/Net/Http/Writer.h>

using namespace Vorn::Net::Http;
using Vorn::IO::StringStream;

namespace {

// Hands out at most one byte per call, as a slow peer would.
class TrickleStream : public Vorn::IO::AbstractStream {
public:
    explicit TrickleStream(std::string text) : m_text(std::move(text)) {}
    // Read and Peek only, so the reader has to work from peeked and read bytes and cannot lean on
    // any other stream capability.
    int capabilities() const override { return Vorn::IO::StreamCapability::Read | Vorn::IO::StreamCapability::Peek; }
    uint64_t read(void* buffer, uint64_t size) override
    {
        // Read is a peek followed by advancing the position, so both return the same byte and only
        // read consumes it.
        const uint64_t count = peek(buffer, size);
        m_position += count;
        return count;
    }
    uint64_t peek(void* buffer, uint64_t size) override
    {
        // Zero is returned for an empty request and at the end of the text; readAll treats any
        // result other than 1 as the end of the body.
        if (size == 0 || m_position >= m_text.size()) {
            return 0;
        }
        *static_cast<char*>(buffer) = m_text[m_position];
        return 1;
    }
    // Holds what the reader left unconsumed; tests compare it with the text after the message to
    // show that body framing stopped exactly at the message end.
    std::string rest() const { return m_text.substr(m_position); }

private:
    std::string m_text;
    // Index of the next byte to hand out; it moves by at most one per read and stops at the text
    // size.
    size_t m_position = 0;
};

// Shared because the reader takes its input as a shared pointer, and tests read the unconsumed
// remainder back from the same object.
std::shared_ptr<StringStream> textStream(const std::string& text)
{
    return std::make_shared<StringStream>(text, true);
}

// The status a server answers for a request text: 0 when the head and body read cleanly.
int statusFor(const std::string& text, const ReaderLimits& limits = {})
{
    // The body is copied out as well as the head, because framing errors such as a truncated body
    // or a bad chunk only surface while the body is read.
    try {
        Request request;
        // The empty first argument is the list of header names to ignore, as ReaderTest's Cookie
        // case shows.
        Reader({}, limits).readRequest(textStream(text), request);
        Vorn::IO::NullStream sink;
        request.body()->copy(sink);
        return 0;
    } catch (const HttpException& e) {
        return e.statusCode();
    } catch (const std::exception&) {
        // Any other exception also counts as a bad request, so a parse failure is still scored
        // when it is not thrown as an HttpException.
        return 400;
    }
}

// Asks for one byte per call, so the body stream only ever serves the smallest possible reads; the
// loop stops at the first short read.
std::string readAll(Vorn::IO::IStream& body)
{
    std::string text;
    char c;
    while (body.read(&c, 1) == 1) {
        text += c;
    }
    return text;
}

} // namespace

// Header names match without regard to case: the last duplicate supplies the value ("y"), but the
// stored key keeps the first spelling ("Accept"). Headers already in the request survive the read.
TEST(HttpReaderTest, ReadsRequestLineAndHeadersIntoTheRequest)
{
    Request request;
    request.headers().set("Kept", "yes");
    auto in = textStream("GET /a?x=1 HTTP/1.1\r\nAccept: x\r\nX-Two:  two spaces \r\naccept: y\r\n\r\nrest");
    Reader().readRequest(in, request);
    EXPECT_EQ(request.method(), "GET");
    EXPECT_EQ(request.requestUri(), "/a?x=1");
    EXPECT_EQ(request.version(), Vorn::Version(1, 1, 0, 0));
    EXPECT_EQ(request.headers().get("ACCEPT", std::string()), "y");
    EXPECT_EQ(request.headers().headers().find("accept")->first, "Accept");
    // Only the single space after the colon is stripped; the second leading space and the trailing
    // space stay in the value.
    EXPECT_EQ(request.headers().get("x-two", std::string()), " two spaces ");
    EXPECT_EQ(request.headers().get("Kept", std::string()), "yes");
    EXPECT_FALSE(request.hasBody());
    // The remainder is exactly "rest", so the reader consumed through the blank line and no
    // further, because this GET carries no framing headers.
    EXPECT_EQ(in->toString(), "rest");
}

// Names in the ignore list are compared case-sensitively and as whole names: "Cookie" is skipped,
// while "COOKIE" is kept and "cookie2" is not taken as a prefix match.
TEST(HttpReaderTest, IgnoredHeadersAreMatchedExactly)
{
    Request request;
    Reader({"Cookie"})
        .readRequest(textStream("GET / HTTP/1.1\r\nCookie: a\tb\r\ncookie2: c\r\nCOOKIE: d\r\n\r\n"), request);
    EXPECT_EQ(request.headers().get("Cookie", std::string()), "d"); // only the exact spelling is skipped
    EXPECT_TRUE(request.headers().isSet("cookie2"));
}

TEST(HttpReaderTest, MalformedRequestsGetTheirStatus)
{
    struct Case {
        const char* name;
        std::string text;
        int status;
    };
    // At 9000 bytes the text is too long for both the request target (414) and a header line (431)
    // under the default limits.
    const std::string big(9000, 'a');
    std::string manyHeaders = "GET / HTTP/1.1\r\n";
    // 101 header lines are enough to draw 431 from the default limits.
    for (int i = 0; i < 101; ++i) {
        manyHeaders += Vorn::format("H%d: v\r\n", i);
    }
    const Case cases[] = {
        {"valid post", "POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nok", 0},
        {"tab in target", "GET /a\tb HTTP/1.1\r\n\r\n", 400},
        {"digit in method", "G3T / HTTP/1.1\r\n\r\n", 400},
        {"lower-case protocol", "GET / http/1.1\r\n\r\n", 400},
        {"bad version", "GET / HTTP/1.x\r\n\r\n", 400},
        {"version without numbers", "GET / HTTP/.\r\n\r\n", 400},
        {"no space after colon", "GET / HTTP/1.1\r\nHost:x\r\n\r\n", 400},
        {"space before colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", 400},
        {"folded header", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", 400},
        {"bare LF", "GET / HTTP/1.1\nHost: x\n\n", 400},
        {"control byte in value", std::string("GET / HTTP/1.1\r\nA: b\x01\r\n\r\n"), 400},
        {"ends inside headers", "GET / HTTP/1.1\r\nHost: x\r\n", 400},
        {"transfer coding gzip", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 406},
        {"transfer coding Chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n", 406},
        {"content coding", "POST / HTTP/1.1\r\nContent-Encoding: gzip\r\nContent-Length: 1\r\n\r\nx", 406},
        {"negative length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
        {"length with junk", "POST / HTTP/1.1\r\nContent-Length: 5abc\r\n\r\nhello", 400},
        {"length with plus", "POST / HTTP/1.1\r\nContent-Length: +5\r\n\r\nhello", 400},
        {"length too large", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", 400},
        {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n", 400},
        {"two authorizations", "GET / HTTP/1.1\r\nAuthorization: Basic a\r\nauthorization: Basic b\r\n\r\n", 400},
        {"two proxy authorizations", "GET / HTTP/1.1\r\nProxy-Authorization: a\r\nProxy-Authorization: a\r\n\r\n", 400},
        {"one of each authorization", "GET / HTTP/1.1\r\nAuthorization: a\r\nProxy-Authorization: b\r\n\r\n", 0},
        {"byte above ASCII in value", "GET / HTTP/1.1\r\nA: \xC3\xA9\r\n\r\n", 400},
        {"DEL in value", "GET / HTTP/1.1\r\nA: b\x7F\r\n\r\n", 400},
        {"conflicting lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nxy", 400},
        {"both framings", "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
        {"truncated body", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nshort", 400},
        {"LF inside a chunk extension",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5;x\n=1\r\nhello\r\n0\r\n\r\n", 400},
        {"blank after a chunk size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5 \r\nhello\r\n0\r\n\r\n",
         400},
        {"chunk extension too long",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5;" + std::string(5000, 'x') + "\r\nhello\r\n0\r\n\r\n",
         400},
        {"chunk size overflow",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\nx\r\n0\r\n\r\n", 400},
        {"chunk without CRLF", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabX\r\n0\r\n\r\n", 400},
        {"truncated chunk", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", 400},
        {"trailer without its end", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: y\r\n", 400},
        {"folded trailer", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: y\r\n z\r\n\r\n", 400},
        {"long target", "GET /" + big + " HTTP/1.1\r\n\r\n", 414},
        {"long header", "GET / HTTP/1.1\r\nX: " + big + "\r\n\r\n", 431},
        {"too many headers", manyHeaders + "\r\n", 431},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case runs with default limits; SCOPED_TRACE attaches the case name to any failure.
        EXPECT_EQ(statusFor(c.text), c.status);
    }

    ReaderLimits small;
    small.maxHeaderBytes = 30;
    // Each header line is 15 bytes with its CRLF, so the three together (45) exceed the 30-byte
    // limit whether or not the request line counts.
    EXPECT_EQ(statusFor("GET / HTTP/1.1\r\nA: 0123456789\r\nB: 0123456789\r\nC: 0123456789\r\n\r\n", small), 431);
}

TEST(HttpReaderTest, LengthHeadersDecideWhetherAPostHasABody)
{
    Request cleared;
    Reader().readRequest(textStream("POST / HTTP/1.1\r\n\r\n"), cleared);
    EXPECT_EQ(cleared.body()->toString(), ""); // the cleared message's own "Content-Length: 0"

    Request emptied;
    // Clearing the headers removes the Content-Length: 0 that a new message carries, so a POST
    // with no framing has no length to fall back on and is refused with 411.
    emptied.headers().clear();
    try {
        Reader().readRequest(textStream("POST / HTTP/1.1\r\n\r\n"), emptied);
        FAIL() << "no exception";
    } catch (const HttpException& e) {
        EXPECT_STREQ(e.what(), "411 Length Required");
        EXPECT_EQ(e.statusCode(), 411);
    }
}

// Framing headers that did not arrive on the wire are removed, so the new message's own
// Content-Length: 0 is gone for chunked and unframed input. An unframed request or response has no
// body, and a response's trailing bytes are not read as one.
TEST(HttpReaderTest, FramingHeadersAreOnlyThoseThatArrived)
{
    // Read into new messages, which hold "Content-Length: 0" of their own.
    struct Case {
        const char* name;
        std::string message;
        const char* contentLength; // nullptr: absent
        bool hasBody;
        std::string body;
    };
    const Case cases[] = {
        {"chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", nullptr, true, "abc"},
        {"content-length", "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", "3", true, "abc"},
        {"unframed", "POST / HTTP/1.1\r\n\r\n", nullptr, false, ""},
        {"response chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", nullptr,
         true, "abc"},
        {"response unframed", "HTTP/1.1 200 OK\r\n\r\nnot the body", nullptr, false, ""},
        // A content coding is the sender's representation, passed on as it came (a request with one is refused).
        {"response content coding",
         "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 3\r\n\r\n\x1f\x8b\x08", "3", true,
         "\x1f\x8b\x08"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Request request;
        Response response;
        Message* message = &request;
        // rfind from position 0 is a prefix test: any text starting with "HTTP/" is a status line
        // and goes through readResponse.
        if (c.message.rfind("HTTP/", 0) == 0) {
            Reader().readResponse(textStream(c.message), response);
            message = &response;
        } else {
            Reader().readRequest(textStream(c.message), request);
        }
        EXPECT_EQ(message->headers().isSet(Headers::CONTENT_LENGTH), c.contentLength != nullptr);
        if (c.contentLength) {
            EXPECT_EQ(message->headers().get(Headers::CONTENT_LENGTH, std::string()), c.contentLength);
        }
        EXPECT_EQ(message->hasBody(), c.hasBody);
        EXPECT_EQ(message->body()->toString(), c.body);
    }

    // A message read again drops the framing of the earlier one.
    Request reused;
    Reader().readRequest(textStream("PUT / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"), reused);
    // The second read replaces the first one's chunked framing with Content-Length, so no stale
    // Transfer-Encoding remains to misframe the body.
    Reader().readRequest(textStream("PUT / HTTP/1.1\r\nContent-Length: 2\r\n\r\nok"), reused);
    EXPECT_FALSE(reused.headers().isSet("Transfer-Encoding"));
    EXPECT_EQ(reused.body()->toString(), "ok");
}

TEST(HttpReaderTest, BodyOfAnyMethodIsFramedNotLeftForTheNextRequest)
{
    for (const char* method : {"GET", "DELETE", "OPTIONS"}) {
        SCOPED_TRACE(method);
        // The body begins with "GET /" to show that five declared bytes are taken as body whatever
        // they look like, leaving "xNEXT" for the next request.
        auto in = textStream(std::string(method) + " / HTTP/1.1\r\nContent-Length: 5\r\n\r\nGET /x" + "NEXT");
        Request request;
        Reader().readRequest(in, request);
        ASSERT_TRUE(request.hasBody());
        EXPECT_EQ(request.body()->toString(), "GET /");
        EXPECT_EQ(in->toString(), "xNEXT");
    }
    auto in = textStream("GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\nNEXT");
    Request request;
    Reader().readRequest(in, request);
    EXPECT_EQ(request.body()->toString(), "abc");
    EXPECT_EQ(in->toString(), "NEXT");
}

TEST(HttpReaderTest, BodiesReadFromOneBytePieces)
{
    struct Case {
        const char* name;
        std::string message;
        std::string body;
        std::string after;
    };
    const Case cases[] = {
        {"content-length", "POST /u HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloNEXT", "hello", "NEXT"},
        {"chunked",
         "PUT /u HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nA\r\n, 10 bytes\r\n0\r\n\r\nNEXT",
         "hello, 10 bytes", "NEXT"},
        {"chunked upper hex",
         "PATCH /u HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1B\r\n" + std::string(27, 'z') + "\r\n0\r\n\r\n",
         std::string(27, 'z'), ""},
        {"empty chunked", "POST /u HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\nNEXT", "", "NEXT"},
        {"chunk extensions and a trailer are ignored",
         "POST /u HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n3 ;a;b=\"q;\\\"\"\r\nabc\r\n"
         "0;last\r\nX-Sum: 8\r\nContent-Length: 99\r\n\r\nNEXT",
         "helloabc", "NEXT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto in = std::make_shared<TrickleStream>(c.message);
        Request request;
        Reader().readRequest(in, request);
        EXPECT_EQ(readAll(*request.body()), c.body);
        EXPECT_EQ(in->rest(), c.after);
        // The position after a full read equals the body length, which counts decoded bytes and
        // not the chunk syntax.
        EXPECT_EQ(request.body()->getPosition(), static_cast<int64_t>(c.body.size()));
    }

    // A response without length headers runs until the peer closes.
    auto in = std::make_shared<TrickleStream>("HTTP/1.0 200 OK\r\nServer: x\r\n\r\nall of it");
    Response response;
    // Clearing the default Content-Length: 0 leaves the HTTP/1.0 response unframed, so its body is
    // everything up to the end of input.
    response.headers().clear();
    Reader().readResponse(in, response);
    EXPECT_EQ(readAll(*response.body()), "all of it");
}

TEST(HttpReaderTest, ChunkedStreamPeeksWithoutConsuming)
{
    ChunkedTransferBodyStream body(textStream("3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
    char buffer[8] = {};
    // A peek of 4 spans the chunk boundary ("abc" then "d"); the read that follows still returns
    // all five bytes from the start, so the peek consumed nothing.
    EXPECT_EQ(body.peek(buffer, 4), 4u);
    EXPECT_EQ(std::string(buffer, 4), "abcd");
    EXPECT_EQ(body.read(buffer, 8), 5u);
    EXPECT_EQ(std::string(buffer, 5), "abcde");
    EXPECT_EQ(body.read(buffer, 8), 0u);
    EXPECT_EQ(body.getPosition(), 5);

    ChunkedTransferBodyStream closed(textStream("3\r\nabc\r\n0\r\n\r\n"));
    // After setEof, read returns 0 although chunk data remains in the input.
    closed.setEof();
    EXPECT_EQ(closed.read(buffer, 8), 0u);
}

TEST(HttpReaderTest, ContentLengthStreamRefusesNegativeLengthAndTruncation)
{
    // A negative length is refused when the stream is built, with no read attempted.
    EXPECT_THROW(ContentLengthBodyStream(textStream("x"), -1), Vorn::ArgumentException);
    ContentLengthBodyStream body(textStream("abc"), 5);
    char buffer[8];
    // The first read returns the 3 bytes available; the next finds input ended short of the
    // declared 5 and throws HttpException.
    EXPECT_EQ(body.read(buffer, 8), 3u);
    EXPECT_THROW(body.read(buffer, 8), HttpException);
    EXPECT_EQ(body.capabilities(), 0x19);
}

TEST(HttpReaderTest, ReadsStatusLines)
{
    struct Case {
        const char* text;
        int status; // -1: refused
        const char* phrase;
    };
    // A status line needs the space after the code even when the phrase is empty: "200 " parses,
    // "200" is refused, and a non-digit in the code is refused too.
    for (const Case& c :
         {Case{"HTTP/1.1 200 \r\nContent-Length: 0\r\n\r\n", 200, ""},
          Case{"HTTP/1.1 404 Nicht da\r\nContent-Length: 0\r\n\r\n", 404, "Nicht da"},
          Case{"HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n", -1, ""}, Case{"HTTP/1.1 2x0 OK\r\n\r\n", -1, ""}}) {
        SCOPED_TRACE(c.text);
        Response response;
        if (c.status < 0) {
            EXPECT_ANY_THROW(Reader().readResponse(textStream(c.text), response));
            continue;
        }
        Reader().readResponse(textStream(c.text), response);
        EXPECT_EQ(response.statusCode(), c.status);
        EXPECT_EQ(response.reasonPhrase(), c.phrase);
    }
}

TEST(HttpWriterTest, WritesMessagesAsTheyAre)
{
    std::string text;
    auto out = std::make_shared<StringStream>(text);
    Request request;
    request.setRequestUri("/x");
    Writer::writeRequest(*out, request);
    // A default request is written as GET HTTP/1.1 and carries its own Content-Length: 0.
    EXPECT_EQ(static_cast<std::string>(*out), "GET /x HTTP/1.1\r\nContent-Length: 0\r\n\r\n");

    std::string second;
    StringStream response204(second);
    Response response;
    response.setStatusCode(204, false).setReasonPhrase("");
    response.setVersion(Vorn::Version(1, 0, 7, 9));
    Writer::writeResponse(response204, response);
    EXPECT_EQ(static_cast<std::string>(response204), "HTTP/1.0 204 \r\nContent-Length: 0\r\n\r\n");
}

TEST(HttpWriterTest, RoundTripsThroughTheReader)
{
    Request request;
    request.setMethod("POST").setRequestUri("/path?q=%20");
    request.headers().set("Host", "h").set("X-A", "1");
    request.setBody(std::make_shared<StringStream>(std::string(20000, 'b'), true));
    std::string wire;
    StringStream out(wire);
    Writer::writeRequest(out, request);

    Request back;
    // The written text, read out of the StringStream as a string, goes back through the reader.
    Reader().readRequest(textStream(out), back);
    EXPECT_EQ(back.method(), "POST");
    EXPECT_EQ(back.requestUri(), "/path?q=%20");
    const auto& sent = request.headers().headers();
    const auto& received = back.headers().headers();
    using Sorted = std::map<std::string, std::string>;
    // Copying both header sets into std::map makes the comparison independent of the order each
    // container iterates in.
    EXPECT_EQ(Sorted(received.begin(), received.end()), Sorted(sent.begin(), sent.end()));
    EXPECT_EQ(back.body()->toString(), std::string(20000, 'b'));
}

TEST(HttpWriterTest, RefusesLineBreaksInHeadersAndStartLine)
{
    struct Case {
        const char* name;
        std::function<void(Request&)> spoil;
    };
    const Case cases[] = {
        {"value with CR LF", [](Request& r) { r.headers().set("Location", "/a\r\nSet-Cookie: x=1"); }},
        {"value with LF", [](Request& r) { r.headers().set("X", "a\nb"); }},
        {"name with CR", [](Request& r) { r.headers().set("X\r", "a"); }},
        {"target", [](Request& r) { r.setRequestUri("/a HTTP/1.1\r\nHost: evil\r\n\r\nGET /b"); }},
        {"method", [](Request& r) { r.setMethod("GET\n"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Request request;
        c.spoil(request);
        std::string text;
        StringStream out(text);
        // The throw happens before any byte is written, so the output stays empty and a
        // half-written message never reaches the stream.
        EXPECT_THROW(Writer::writeRequest(out, request), Vorn::ArgumentException);
        EXPECT_EQ(static_cast<std::string>(out), "");
    }
    Response response;
    // A reason phrase holding CR LF is refused in the same way as the request's start line and
    // headers.
    response.setReasonPhrase("OK\r\nX: y");
    std::string text;
    StringStream out(text);
    EXPECT_THROW(Writer::writeResponse(out, response), Vorn::ArgumentException);
}
