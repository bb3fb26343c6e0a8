/*
 * Tests the HTTP message types without any network. The subjects are Headers (a case-insensitive
 * map with one value per name), the JSON forms of Request and Response, reason phrases, keep-alive
 * rules, body handling and dump. Most checks compare exact text, so the order and spelling of
 * headers in toString and toJson are part of what is tested.
 */
#include <gtest/gtest.h>
#include <Vorn/IO/StringStream.h>
#include <Vorn/Json/Reader.h>
#include <Vorn/Net/Http/Headers.h>
#include <Vorn/Net/Http/HttpException.h>
#include <Vorn/Net/Http/Method.h>
#include <Vorn/Net/Http/Request.h>
#include <Vorn/Net/Http/Response.h>
#include <Vorn/Net/Http/Utils.h>
#include <Vorn/Net/IpAddress.h>
#include <Vorn/Variant.h>

using namespace Vorn::Net::Http;

// A later set in another case replaces the value but keeps the first spelling of the name. get
// converts to the type of its default and returns the default when the name is missing.
TEST(HttpHeadersTest, OneValuePerNameMatchedWithoutCaseKeepingTheFirstSpelling)
{
    Headers headers;
    headers.clear();
    headers.set("content-type", "a").set("Content-Type", "b").set("X-Count", int64_t{-12});
    ASSERT_EQ(headers.headers().size(), 2u);
    EXPECT_EQ(headers.headers().find("CONTENT-TYPE")->first, "content-type");
    EXPECT_EQ(headers.contentType(), "b");
    EXPECT_EQ(headers.get("x-count", int64_t{0}), -12);
    EXPECT_EQ(headers.get("missing", int64_t{7}), 7);
    EXPECT_TRUE(headers.isSet("X-COUNT"));
    headers.erase("X-COUNT");
    EXPECT_FALSE(headers.isSet("x-count"));

    // A non-numeric Content-Length makes contentLength throw invalid_argument, and an empty
    // content type removes the header.
    headers.set("Content-Length", "abc");
    EXPECT_THROW(headers.contentLength(), std::invalid_argument);
    headers.setContentType("");
    EXPECT_FALSE(headers.isSet("Content-Type"));
}

TEST(HttpHeadersTest, ReusedAfterClearAsIfNew)
{
    // Cleared and erased fields are filled again by later sets: nothing of them may show.
    Headers headers;
    // Forty 300-byte values grow the storage before the clear.
    for (int i = 0; i < 40; ++i) {
        headers.set("X-Old-" + std::to_string(i), std::string(300, 'o'));
    }
    headers.clear();
    EXPECT_TRUE(headers.headers().empty());
    headers.set("host", "a").set("Connection", "close");
    headers.erase("HOST");
    headers.set("Accept", "*/*").set("HOST", "b");
    // Only the length is compared, so the order of fields in toString is left open.
    EXPECT_EQ(headers.toString().size(), std::string("Accept: */*\r\nConnection: close\r\nHOST: b\r\n").size());
    EXPECT_EQ(headers.headers().find("host")->first, "HOST"); // the spelling of the new set
    EXPECT_EQ(headers.get("Host", std::string()), "b");
    EXPECT_FALSE(headers.isSet("X-Old-0"));

    // The copy must be independent: clearing the original leaves the copy's three fields.
    const Headers copy = headers;
    headers.clear();
    EXPECT_EQ(copy.headers().size(), 3u);
    EXPECT_EQ(copy.get("accept", std::string()), "*/*");
}

TEST(HttpHeadersTest, FoldsOnlyAsciiLettersInHashAndEquality)
{
    HashCaseAsciiInsensitive hash;
    EqualToAsciiCaseInsensitive equal;
    EXPECT_EQ(hash("Host"), hash("hOST"));
    EXPECT_TRUE(equal("Host", "hOST"));
    EXPECT_FALSE(equal("Host", "Hosts"));
    EXPECT_FALSE(equal("a[", "A{")); // '[' and '{' differ by 0x20 but are no letters
    // The hash of an empty string is pinned to a fixed constant, so a change of hash algorithm
    // shows up here.
    EXPECT_EQ(hash(""), 0xcbf29ce484222325ULL);
}

// Only the first comma-separated entry counts, with spaces trimmed. A zone after '%' is dropped
// and an IPv4-mapped IPv6 address comes back as IPv4. Text that is no address, an empty value or a
// missing header give no result.
TEST(HttpHeadersTest, FirstForwardedAddress)
{
    struct Case {
        const char* value;
        const char* address; // nullptr: none
    };
    for (const Case& c : {Case{"fe80::1%eth0, 10.0.0.1", "fe80::1"}, Case{" 10.0.0.7 ,10.0.0.1", "10.0.0.7"},
                          Case{"::ffff:10.1.2.3", "10.1.2.3"}, Case{"unknown", nullptr}, Case{"", nullptr}}) {
        SCOPED_TRACE(c.value);
        Headers headers;
        headers.set("X-Forwarded-For", c.value);
        auto address = headers.getFirstForwardedAddress();
        if (c.address == nullptr) {
            EXPECT_FALSE(address.has_value());
        } else {
            ASSERT_TRUE(address.has_value());
            EXPECT_EQ(address->toString(), c.address);
        }
    }
    EXPECT_FALSE(Headers().getFirstForwardedAddress().has_value());
}

TEST(HttpHeadersTest, JsonEscapesValuesAndNames)
{
    Headers headers;
    headers.set("Q", "say \"hi\"");
    EXPECT_EQ(headers.toJson(), R"({"Q":"say \"hi\""})");
    EXPECT_EQ(Headers().toJson(), "{}");
    // A name set in code can hold anything; it must not break the JSON the plug-ins read.
    Headers odd;
    odd.set("a\"b", "v");
    // Parsing the output back and reading the odd name shows that the quote inside it was escaped.
    const Vorn::Variant parsed = Vorn::Json::parse(odd.toJson());
    EXPECT_EQ(static_cast<std::string>(parsed["a\"b"]), "v");
}

// A new Request is a GET with an empty URI and version 1.1.0, and both types start with
// Content-Length 0. Reading a JSON body from a response with no body throws HttpException.
TEST(HttpMessageTest, NewRequestAndResponseHaveTheClearedForm)
{
    Request request;
    EXPECT_EQ(request.toJson(),
              R"({"method":"GET","requestUri":"","version":"1.1.0","headers":{"Content-Length":"0"}})");
    EXPECT_FALSE(request.hasBody());
    Response response;
    EXPECT_EQ(response.toJson(),
              R"({"protocol":"1.1.0","statusCode":200,"reasonPhrase":"OK","headers":{"Content-Length":"0"}})");
    EXPECT_THROW(response.bodyJson(), HttpException);
}

// toJson followed by fromDto must reproduce the same JSON, including the version suffix and the
// escaped quote and backslash in a header value. copy's headers are cleared first, so its headers
// come only from fromDto.
TEST(HttpMessageTest, JsonFormsRoundTrip)
{
    Request request;
    request.setMethod("POST").setRequestUri("/a?b=1");
    request.setVersion(Vorn::Version(1, 0, 0, 0, "x"));
    request.headers().set("Host", "example").set("X-Quote", "\"q\"\\");
    Request copy;
    copy.headers().clear();
    copy.fromDto(Vorn::Json::parse(request.toJson()));
    EXPECT_EQ(copy.toJson(), request.toJson());
    EXPECT_EQ(copy.version().toString(false, true, '.', '-'), "1.0.0-x");

    Response response;
    // With true, setStatusCode also sets the standard reason phrase, and the round trip keeps it.
    response.setStatusCode(404, true);
    response.headers().set("Location", "/x");
    Response back;
    back.fromDto(Vorn::Json::parse(response.toJson()));
    EXPECT_EQ(back.toJson(), response.toJson());
    EXPECT_EQ(back.reasonPhrase(), "Not Found");

    // "headers" is required; a bad version text is refused.
    EXPECT_ANY_THROW(copy.fromDto(Vorn::Json::parse(R"({"method":"GET"})")));
    EXPECT_ANY_THROW(copy.fromDto(Vorn::Json::parse(R"({"version":"1.x","headers":{}})")));
    EXPECT_ANY_THROW(copy.fromDto(Vorn::Json::parse("[1]")));
}

// With false the code changes but the old phrase stays; a code with no standard phrase, such as
// 299, gives an empty one.
TEST(HttpMessageTest, StatusCodeAndReasonPhrase)
{
    Response response;
    response.setStatusCode(404, true);
    EXPECT_EQ(response.reasonPhrase(), "Not Found");
    response.setStatusCode(500, false);
    EXPECT_EQ(response.reasonPhrase(), "Not Found");
    response.setStatusCode(299, true);
    EXPECT_EQ(response.reasonPhrase(), "");
    EXPECT_EQ(Response::standardReasonPhrase(505), "HTTP Version not supported");
    EXPECT_EQ(Response::standardReasonPhrase(450), "Blocked by Windows Parental Controls");
    EXPECT_EQ(Response::standardReasonPhrase(510), "Not Extended");
}

// With no Connection header, 1.1 keeps the connection and 1.0 closes it, and the header overrides
// both. A value that is not exactly "keep-alive", such as "Keep-Alive", does not keep it.
TEST(HttpMessageTest, KeepAliveFollowsVersionAndConnectionHeader)
{
    struct Case {
        int minor;
        const char* connection; // nullptr: absent
        bool keepAlive;
    };
    for (const Case& c : {Case{0, nullptr, false}, Case{1, nullptr, true}, Case{1, "close", false},
                          Case{0, "keep-alive", true}, Case{1, "Keep-Alive", false}}) {
        SCOPED_TRACE(testing::Message() << c.minor << " " << (c.connection ? c.connection : "-"));
        Request request;
        request.setVersion(Vorn::Version(1, c.minor, 0, 0));
        if (c.connection) {
            request.headers().set("Connection", c.connection);
        }
        EXPECT_EQ(request.keepAlive(), c.keepAlive);
    }
}

// setBodyJson sets Content-Length to the body size and the JSON content type. clearBody puts
// Content-Length back to 0 and removes Content-Type.
TEST(HttpMessageTest, BodyKeepsContentHeadersInStep)
{
    Request request;
    request.setBodyJson("{}");
    EXPECT_EQ(request.headers().get("Content-Length", std::string()), "2");
    EXPECT_EQ(request.headers().contentType(), "application/json");
    EXPECT_TRUE(request.hasBody());
    EXPECT_TRUE(request.bodyJson().isMap());
    request.clearBody();
    EXPECT_EQ(request.headers().get("Content-Length", std::string()), "0");
    EXPECT_FALSE(request.headers().isSet("Content-Type"));
    EXPECT_FALSE(request.hasBody());

    // Both checks match exactly: "100-Continue" does not expect a continue, and lower-case "post"
    // is not taken for a method with a body.
    request.headers().set("Expect", "100-continue");
    EXPECT_TRUE(request.continueExpected());
    request.headers().set("Expect", "100-Continue");
    EXPECT_FALSE(request.continueExpected());
    EXPECT_TRUE(Method::hasRequestBody("PATCH"));
    EXPECT_FALSE(Method::hasRequestBody("post"));
}

// dump writes the whole body even after its position was moved to 1, and leaves that position as
// it was. For a response, the text passed as the second argument becomes the body and sets
// Content-Length.
TEST(HttpMessageTest, DumpWritesWholeMessages)
{
    Request request;
    request.setMethod("PUT").setRequestUri("/x");
    request.setBody(std::make_shared<Vorn::IO::StringStream>(std::string("abc"), true));
    request.body()->seek(1, Vorn::IO::SeekMode::BEGIN);
    EXPECT_EQ(Utils::dump(request), "PUT /x HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc");
    EXPECT_EQ(request.body()->getPosition(), 1);

    Response response;
    EXPECT_EQ(Utils::dump(response, "hi"), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi");
}

// url() parses requestUri on first use and again after each setRequestUri, so changes always show.
// A Vorn::Url argument is stored as its string form. A malformed bracketed host throws only when
// url() is read, not when it is set.
TEST(RequestUrlTest, ParsesTargetOnFirstUseAndAfterEachChange)
{
    Vorn::Net::Http::Request request;
    request.setRequestUri("/api/items?id=5#top");
    EXPECT_EQ(request.url().path(), "/api/items");
    EXPECT_EQ(static_cast<int>(request.url().attributes().at("id")), 5);
    EXPECT_EQ(request.url().fragment(), "top");

    request.setRequestUri("/other");
    EXPECT_EQ(request.url().path(), "/other");
    EXPECT_TRUE(request.url().attributes().empty());

    Vorn::Url url("http://example.com:8080/x?a=1");
    request.setRequestUri(url);
    EXPECT_EQ(request.requestUri(), url.toString());
    EXPECT_EQ(request.url().port(), 8080);

    request.setRequestUri("http://[::1:80/");
    EXPECT_THROW(request.url(), Vorn::GenericException);
}
