#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <random>
#include <support/CaptureLog.h>
#include <support/TaskEngineParts.h>
#include <support/TestSupport.h>
#include <Vorn/Async/Threads/Manager.h>
#include <Vorn/Events/Manager.h>
#include <Vorn/Exception.h>
#include <Vorn/IO/NullStream.h>
#include <Vorn/IO/StringStream.h>
#include <Vorn/Net/Http/Multipart/Reader.h>
#include <Vorn/Net/Http/Multipart/WriterStream.h>
#include <Vorn/Net/Http/Request.h>
#include <Vorn/Net/HttpServer/Context.h>
#include <Vorn/Net/HttpServer/HandlerLambda.h>
#include <Vorn/Net/HttpServer/Server.h>
#include <Vorn/Tasks/Manager.h>

using namespace Vorn::Net::Http::Multipart;
using namespace std::chrono_literals;
using Vorn::Net::Http::Headers;
using Vorn::Net::Http::Request;

namespace {

std::shared_ptr<Vorn::IO::StringStream> text(const std::string& value)
{
    return std::make_shared<Vorn::IO::StringStream>(value, true);
}

// A stream that can only be read once, front to back, and knows no length.
class OneWayStream : public Vorn::IO::AbstractStream {
public:
    explicit OneWayStream(std::string data) : m_data(std::move(data)) {}
    int capabilities() const override { return Vorn::IO::StreamCapability::Read; }
    uint64_t read(void* buffer, uint64_t size) override
    {
        const uint64_t count = std::min<uint64_t>(size, m_data.size() - m_at);
        std::memcpy(buffer, m_data.data() + m_at, count);
        m_at += count;
        return count;
    }

private:
    std::string m_data;
    size_t m_at = 0;
};

std::string written(WriterStream& writer)
{
    std::string wire;
    Vorn::IO::StringStream out(wire);
    writer.copy(out);
    return out;
}

Request multipartRequest(const std::string& body, const std::string& boundary)
{
    Request request;
    request.headers().setContentType("multipart/form-data; boundary=" + boundary);
    request.setBody(text(body));
    return request;
}

std::vector<std::pair<std::string, std::string>> readAll(Reader& reader)
{
    std::vector<std::pair<std::string, std::string>> parts;
    while (auto part = reader.getNextPart()) {
        parts.emplace_back(part->headers.get("Content-Disposition", ""), part->body->toString());
    }
    return parts;
}

} // namespace

TEST(MultipartTest, WriterProducesWireFormAndExactLength)
{
    WriterStream two({Part{Headers().set("A", "1"), text("first")}, Part{Headers().set("B", "2"), text("")}}, "xyz");
    const std::string wire = written(two);
    EXPECT_EQ(wire, "--xyz\r\nA: 1\r\n\r\nfirst\r\n--xyz\r\nB: 2\r\n\r\n\r\n--xyz--\r\n");
    EXPECT_EQ(two.getLength(), static_cast<int64_t>(wire.size()));
    EXPECT_EQ(two.capabilities(), 17);

    WriterStream none({}, "xyz");
    EXPECT_EQ(written(none), "--xyz\r\n\r\n--xyz--\r\n");
    EXPECT_EQ(none.getLength(), 18);

    WriterStream unknown({Part{Headers(), std::make_shared<OneWayStream>("x")}}, "xyz");
    EXPECT_EQ(unknown.capabilities(), 1);
    EXPECT_THROW(unknown.getLength(), Vorn::NotSupportedException);
    char byte;
    EXPECT_THROW(unknown.read(&byte, 1), Vorn::NotSupportedException);
    // A message carrying it has no length, and the writer still produces the whole body.
    Request request;
    request.headers().erase(Headers::CONTENT_LENGTH);
    request.setBody(std::make_shared<WriterStream>(unknown));
    EXPECT_FALSE(request.headers().isSet(Headers::CONTENT_LENGTH));
}

TEST(MultipartTest, ParsesBoundaryParameter)
{
    const std::string seventy(70, 'b');
    struct Case {
        std::string contentType;
        std::optional<std::string> boundary;
    };
    for (const Case& c :
         {Case{R"(multipart/form-data; boundary="a b")", "a b"},
          Case{"multipart/form-data; boundary=abc; charset=x", "abc"},
          Case{"multipart/form-data;boundary = abc  ", "abc"}, Case{"multipart/form-data; Boundary=abc", "abc"},
          Case{"multipart/mixed; xboundary=no; boundary=yes", "yes"},
          Case{"multipart/form-data; boundary=" + seventy, seventy},
          Case{"multipart/form-data; boundary=" + seventy + "b", std::nullopt},
          Case{"multipart/form-data; boundary=", std::nullopt}, Case{"multipart/form-data", std::nullopt}}) {
        SCOPED_TRACE(c.contentType);
        EXPECT_EQ(Reader::parseBoundary(c.contentType), c.boundary);
    }
    Request request;
    request.headers().setContentType("text/plain");
    EXPECT_EQ(Vorn::Test::messageOf([&] { Reader reader(request); }),
              "Invalid multipart request. Request doesn't contain any boundary. | contentType=text/plain");
}

TEST(MultipartTest, RandomBinaryRoundTrip)
{
    const std::string boundary = "x" + std::string(68, '-') + "z"; // 70 characters
    const size_t delimiter = boundary.size() + 4;
    const size_t window = Reader::m_bufferSize;
    std::mt19937 random(42);
    auto bytes = [&](size_t size) {
        std::string data(size, '\0');
        for (char& c : data) {
            c = static_cast<char>(random() & 0xFF);
        }
        return data;
    };
    std::vector<std::string> bodies = {"",
                                       "\r\n--x",
                                       "\r\n--" + boundary.substr(0, 40) + "\r\n--",
                                       bytes(1),
                                       bytes(window - delimiter),
                                       bytes(window - delimiter + 1),
                                       bytes(window),
                                       bytes(window + delimiter),
                                       bytes(2 * window + 7)};
    // A body that ends in a near-delimiter right at the buffer edge.
    bodies.push_back(bytes(window - 3) + "\r\n--" + boundary.substr(0, 30));
    std::vector<Part> parts;
    for (size_t i = 0; i < bodies.size(); ++i) {
        parts.push_back(Part{Headers().set("Content-Disposition", "form-data; name=\"p" + std::to_string(i) + "\""),
                             text(bodies[i])});
    }
    WriterStream writer(parts, boundary);
    Request request = multipartRequest(written(writer), boundary);
    Reader reader(request);
    const auto read = readAll(reader);
    ASSERT_EQ(read.size(), bodies.size());
    for (size_t i = 0; i < bodies.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(read[i].first, "form-data; name=\"p" + std::to_string(i) + "\"");
        EXPECT_TRUE(read[i].second == bodies[i]) << "size " << read[i].second.size() << " vs " << bodies[i].size();
    }
    EXPECT_EQ(reader.getNextPart(), std::nullopt);
}

TEST(MultipartTest, SkipsUnreadRestOfPart)
{
    const std::string body = "--b\r\nN: 1\r\n\r\n0123456789\r\n--b\r\nN: 2\r\n\r\nsecond\r\n--b--\r\n";
    Request request = multipartRequest(body, "b");
    Reader reader(request);
    auto first = reader.getNextPart();
    char half[5];
    ASSERT_EQ(first->body->read(half, 5), 5u);
    EXPECT_EQ(std::string(half, 5), "01234");
    auto second = reader.getNextPart();
    EXPECT_EQ(second->headers.get("N", ""), "2");
    EXPECT_EQ(second->body->toString(), "second");
    EXPECT_EQ(first->body->toString(), "") << "a skipped body delivers nothing more";
    EXPECT_EQ(reader.getNextPart(), std::nullopt);
}

TEST(MultipartTest, MalformedBodiesFail)
{
    struct Case {
        const char* name;
        std::string body;
        const char* error;
    };
    for (const Case& c :
         {Case{"cut inside a part", "--b\r\n\r\nno end in sight", "Invalid multipart. End boundary not found."},
          Case{"preamble", "hello\r\n--b\r\n\r\nx\r\n--b--\r\n",
               "Invalid multipart. Boundary line expected. | char=0x68"},
          Case{"blank after boundary", "--b \r\n\r\nx\r\n--b--\r\n",
               "Invalid multipart. Boundary line not ended by CR LF."},
          Case{"other boundary", "--c\r\n\r\nx\r\n--c--\r\n", "Invalid multipart. Boundary line expected."},
          Case{"empty", "", "Invalid multipart. Unexpected end of data."},
          // A field named twice: a check of the first would pass what the last one names.
          Case{"repeated disposition",
               "--b\r\nContent-Disposition: form-data; name=\"comment\"\r\n"
               "content-disposition: form-data; name=\"admin\"\r\n\r\nx\r\n--b--\r\n",
               "400 Bad Request | Repeated header | name=Content-Disposition"},
          Case{"repeated type",
               "--b\r\n\r\nx\r\n--b\r\nContent-Type: text/plain\r\nX-A: 1\r\nCONTENT-TYPE: text/html\r\n\r\n"
               "y\r\n--b--\r\n",
               "400 Bad Request | Repeated header | name=Content-Type"}}) {
        SCOPED_TRACE(c.name);
        Request request = multipartRequest(c.body, "b");
        Reader reader(request);
        EXPECT_EQ(Vorn::Test::messageOf([&] {
                      while (auto part = reader.getNextPart()) {
                          Vorn::IO::NullStream sink;
                          part->body->copy(sink);
                      }
                  }),
                  c.error);
    }
}

TEST(MultipartTest, ReaderKeepsBodyAlive)
{
    std::optional<Reader> reader;
    {
        Request request = multipartRequest("--b\r\n\r\npayload\r\n--b--\r\n", "b");
        reader.emplace(request);
    }
    auto part = reader->getNextPart();
    EXPECT_EQ(part->body->toString(), "payload");
}

TEST(MultipartTest, ReadsCurlUploadOnTheServer)
{
    using namespace Vorn::Net::HttpServer;
    Vorn::Test::TaskEngineParts<> parts;
    const auto& [log, pool, events, engine] = parts;
    engine->start();
    engine->addQueue("services", 2);
    engine->addQueue("connections", 4);

    Vorn::Test::TempDir dir;
    std::mt19937 random(7);
    std::string big(3 * Reader::m_bufferSize + 12345, '\0');
    for (char& c : big) {
        c = static_cast<char>(random() & 0xFF);
    }
    // The file name goes out as raw UTF-8, as browsers send it.
    const std::string fileName = "b\xC3\xAFg r\xC3\xA9sum\xC3\xA9.bin";
    Vorn::Test::writeFile(dir / fileName, big);

    std::mutex seenMutex;
    std::vector<std::pair<std::string, std::string>> seen;
    Options options;
    options.name = "Upload";
    options.acceptQueue = "services";
    options.connectionQueue = "connections";
    options.timeout = 10s;
    options.handler = std::make_shared<HandlerLambda<std::function<void(Context&)>>>([&](Context& ctx) {
        Reader reader(ctx.request());
        auto parts = readAll(reader);
        {
            std::lock_guard lock(seenMutex);
            seen = parts;
        }
        ctx.response().setBody(text(std::to_string(parts.size())));
        ctx.sendResponse();
    });
    auto server = std::make_shared<Server>(log, engine, options);
    server->start();
    const auto result =
        Vorn::Test::runChild({"/usr/bin/curl", "-sS", "--max-time", "30", "-F", "file=@" + (dir / fileName).string(),
                              "-F", "note=hello", "http://127.0.0.1:" + std::to_string(server->port()) + "/upload"});
    server->stop();
    engine->stop();
    pool->stop();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "2");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].first, "form-data; name=\"file\"; filename=\"" + fileName + "\"");
    EXPECT_TRUE(seen[0].second == big) << seen[0].second.size();
    EXPECT_EQ(seen[1].second, "hello");
}
