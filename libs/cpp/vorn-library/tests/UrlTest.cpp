#include <Vorn/Exception.h>
#include <Vorn/Json.h>
#include <Vorn/Url.h>

#include "support/TestSupport.h"

#include <gtest/gtest.h>

using Vorn::Url;
using Vorn::Variant;

namespace {

/// A vector of strings as JSON, which is how vectors are compared here.
std::string strings(std::initializer_list<const char*> values)
{
    Variant vector = Variant::makeVector();
    for (const char* value : values)
        vector.push_back(Variant(value));
    return vector.toJson();
}

} // namespace

using Vorn::Test::messageOf;

TEST(UrlTest, ParsesEveryPart)
{
    struct Case {
        const char* text;
        const char* scheme;
        const char* host;
        int port;
        bool defaultPort;
        const char* path;
        const char* fragment;
    };
    for (const Case& c : {
             Case{"HTTP://Srv:8080/a%20b+c?x=1#top", "http", "Srv", 8080, false, "/a b c", "top"},
             {"https://srv", "https", "srv", 443, true, "", ""},
             {"https://srv:443", "https", "srv", 443, false, "", ""},
             {"http://[::1]:8080/", "http", "::1", 8080, false, "/", ""},
             {"http://[fe80::1]/x", "http", "fe80::1", 80, true, "/x", ""},
             {"file:///C:/x", "file", "", 0, true, "/C:/x", ""},
             {"ftp://srv", "ftp", "srv", 0, true, "", ""},
             {"ipp://printer", "ipp", "printer", 631, true, "", ""},
             {"ws://h:65535/p q", "ws", "h", 65535, false, "/p q", ""},
             {"/api/items#a%2Fb", "", "", 0, true, "/api/items", "a/b"},
             {"/%00x", "", "", 0, true, "/?x", ""},
         }) {
        SCOPED_TRACE(c.text);
        const Url url(c.text);
        EXPECT_EQ(url.scheme(), c.scheme);
        EXPECT_EQ(url.host(), c.host);
        EXPECT_EQ(url.port(), c.port);
        EXPECT_EQ(url.defaultPort(), c.defaultPort);
        EXPECT_EQ(url.path(), c.path);
        EXPECT_EQ(url.fragment(), c.fragment);
        EXPECT_EQ(url.absolute(), *c.scheme != '\0');
    }
}

TEST(UrlTest, RejectsMalformedText)
{
    const std::string longPath = "http://h/" + std::string(1 << 20, 'a') + "\x01";
    for (const std::string& text : {std::string(""),
                                    std::string("./a"),
                                    std::string("user@srv/x"),
                                    std::string("http://user@srv/x"),
                                    std::string("http://srv:65536/"),
                                    std::string("http://srv:0/"),
                                    std::string("http://srv:00/"),
                                    std::string("http://srv:99999999999999999999/"),
                                    std::string("http://srv:/"),
                                    std::string("http://[]/"),
                                    std::string("http://[::1/"),
                                    std::string("http://[g::1]/"),
                                    std::string("http//srv"),
                                    std::string("://srv"),
                                    std::string("http://srv/a?b[]=1"),
                                    std::string("http://srv/a?b?c"),
                                    std::string("/a#b#c"),
                                    std::string("/\xC3\xA9"),
                                    std::string("?a=1"),
                                    std::string("http://s rv/"),
                                    longPath}) {
        SCOPED_TRACE(text.substr(0, 40));
        Url url("https://kept/x?y=1");
        EXPECT_EQ(messageOf([&] { url.setUrl(text); }), "Invalid URL syntax | url=" + text);
        EXPECT_TRUE(url.empty());
        EXPECT_EQ(url.port(), 0);
    }
    // A password in the text is not carried into the error.
    struct Masked {
        const char* text;
        const char* shown;
    };
    for (const Masked& c :
         {Masked{"http://admin:PassW0rd@db.example/x", "http://admin:****@db.example/x"},
          Masked{"http://admin:p@ss:w@rd@h/", "http://admin:****@h/"}, Masked{"admin:secret@h", "admin:****@h"},
          Masked{"http:/u:pw@h/a@b", "http:/u:****@h/a@b"}}) {
        SCOPED_TRACE(c.text);
        Url url;
        EXPECT_EQ(messageOf([&] { url.setUrl(c.text); }), std::string("Invalid URL syntax | url=") + c.shown);
    }
    // A very long valid target parses without any recursion.
    const Url huge("/" + std::string(1 << 20, 'p') + "?q=" + std::string(1 << 20, 'v'));
    EXPECT_EQ(huge.path().size(), (1u << 20) + 1);
    EXPECT_EQ(huge.attribute("q", Variant()).string().size(), 1u << 20);
}

TEST(UrlTest, ReadsQueryAttributes)
{
    Url url("HTTP://Srv:8080/a%20b+c?x=1&y%5B%5D=2&y%5B%5D=3#top");
    EXPECT_EQ(url.attribute("x", Variant()), Variant("1"));
    EXPECT_EQ(url.attribute("y", Variant()).toJson(), strings({"2", "3"}));
    EXPECT_EQ(url.attribute("none", Variant(7)), Variant(7));

    // Expected values as JSON.
    struct Case {
        const char* query;
        std::vector<std::pair<const char*, std::string>> attributes;
    };
    for (const Case& c : {
             Case{"?a=1&a=2", {{"a", "\"1\""}}},
             {"?a", {{"a", "\"\""}}},
             {"?=x&&b=", {{"b", "\"\""}}},
             {"?a[]=1&a=2", {{"a", strings({"1"})}}},
             {"?k=v=w&sp=a+b%21", {{"k", "\"v=w\""}, {"sp", "\"a b!\""}}},
             {"?n%5B%5D=1&n[]=2", {{"n", strings({"1", "2"})}}},
             {"", {}},
         }) {
        SCOPED_TRACE(c.query);
        url.setQuery(c.query);
        EXPECT_EQ(url.attributes().size(), c.attributes.size());
        for (const auto& [name, value] : c.attributes)
            EXPECT_EQ(url.attribute(name, Variant()).toJson(), value) << name;
    }

    url.setQuery("?keep=1");
    EXPECT_EQ(messageOf([&] { url.setQuery("a=1"); }), "Invalid URL query syntax | query=a=1");
    EXPECT_EQ(url.attributes().size(), 1u);
    EXPECT_EQ(messageOf([&] { url.setQuery("?a=1&a[]=2"); }),
              "Invalid query - mixing array and non array values | query=?a=1&a[]=2");
    EXPECT_THROW(url.setQuery("?a=1&a[]=2"), Vorn::ArgumentException);
    EXPECT_EQ(url.attribute("a", Variant()), Variant("1")); // what was read so far stays
}

TEST(UrlTest, ChangesAndRebuildsTheText)
{
    Url url("HTTP://Srv:8080/a%20b+c?x=1&y%5B%5D=2&y%5B%5D=3#top");
    const std::string text = url.toString();
    EXPECT_EQ(text.rfind("http://Srv:8080/a+b+c?", 0), 0u) << text;
    EXPECT_NE(text.find("x=1"), std::string::npos);
    EXPECT_NE(text.find("y%5b%5d=2&y%5b%5d=3"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 4), "#top");
    EXPECT_EQ(Url(text), url);

    struct Case {
        const char* text;
        const char* rebuilt;
    };
    for (const Case& c : {Case{"https://srv", "https://srv"},
                          {"https://srv:443", "https://srv:443"},
                          {"http://[::1]:8080/", "http://[::1]:8080/"},
                          {"file:///C:/x", "file:///C%3a/x"},
                          {"/a?a", "/a?a"},
                          {"/p#a/b+c", "/p#a%2fb+c"}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Url(c.text).toString(), c.rebuilt);
    }
    EXPECT_EQ(Url("http://h/").setPort(0).toString(), "http://h/");
    // An IPv4-mapped address counts as IPv4 and stays bare.
    EXPECT_EQ(Url("http://x/").setHost("::ffff:10.0.0.1").toString(), "http://::ffff:10.0.0.1/");

    Url built;
    built.setPath("/files/r\xC3\xA9sum\xC3\xA9.txt").setAttribute("q", "a/b c").setFragment("f");
    EXPECT_EQ(built.toString(), "/files/r%c3%a9sum%c3%a9.txt?q=a%2fb+c#f");
    built.setHost("[::1]").setPort(81);
    EXPECT_EQ(built.host(), "::1");
    EXPECT_EQ(built.toString(), "/files/r%c3%a9sum%c3%a9.txt?q=a%2fb+c#f"); // no scheme: no host or port
    built.eraseAttribute("q").eraseAttribute("absent");
    EXPECT_EQ(built.query(), "");
    EXPECT_EQ(messageOf([&] { built.setPath("relative"); }), "URL: Path must begin with a slash");
    EXPECT_EQ(built.path(), "/files/r\xC3\xA9sum\xC3\xA9.txt");
    built.setAttribute("v", "1");
    built.setQuery("?v[]=1");
    built.setAttribute("v", "2"); // replaces the vector
    EXPECT_EQ(built.query(), "?v=2");
}

TEST(UrlTest, EncodesAndDecodesPercentEscapes)
{
    EXPECT_EQ(Url::encode("a/b c", 0), "a/b+c");
    EXPECT_EQ(Url::encode("a/b c", 1), "a%2fb+c");
    EXPECT_EQ(Url::encode("\xC3\xA9-._~", 0), "%c3%a9-._%7e");
    EXPECT_EQ(Url::encode(std::string("ab\0cd", 5), 0), "ab");

    struct Case {
        const char* text;
        std::string decoded;
    };
    for (const Case& c : {Case{"%41%2", "A?"},
                          {"%zz", "?"},
                          {"a+b", "a b"},
                          {"100%", "100?"},
                          {"%4", "?"},
                          {"%41%42", "AB"},
                          {"%e9", "\xE9"},
                          {"%00", "?"}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Url::decode(c.text, '?'), c.decoded);
    }
}

TEST(UrlTest, JsonFormEscapesNamesAndReadsBack)
{
    Url url("http://h:81/p?%22%3A1%2C%22x=v&list%5B%5D=a#f");
    const std::string json = url.toJson();
    const Variant dto = Vorn::Json::parse(json); // the quote in the name must not break the document
    EXPECT_EQ(dto["attributes"]["\":1,\"x"], Variant("v"));
    EXPECT_EQ(dto["port"], Variant(81));
    EXPECT_EQ(dto["defaultPort"], Variant(false));

    const Url back(dto);
    EXPECT_EQ(back, url);
    EXPECT_EQ(back.toJson(), json);

    Variant partial = Variant::makeMap();
    partial.setAt("scheme", Variant("http"));
    EXPECT_THROW(Url{partial}, std::exception);

    // A number has no emptiness, so an attribute holding one cannot be written as a query.
    Variant numeric = dto;
    Variant attributes = Variant::makeMap();
    attributes.setAt("n", Variant(5));
    numeric.setAt("attributes", attributes);
    EXPECT_THROW(Url(numeric).toString(), Vorn::GenericException);
}

TEST(UrlTest, EqualityIgnoresOnlyTheDefaultPortFlag)
{
    Url implicit("http://h/p");
    Url explicitPort("http://h:80/p");
    EXPECT_TRUE(implicit == explicitPort);
    EXPECT_FALSE(Url("http://h/p?a=1") == Url("http://h/p?a=2"));
    EXPECT_FALSE(Url("http://h/p?a=1") == Url("http://h/p?a%5B%5D=1"));
    EXPECT_TRUE(Url("/p?a%5B%5D=1&a%5B%5D=2") == Url("/p?a%5B%5D=1&a%5B%5D=2"));
    EXPECT_FALSE(Url("/p?a%5B%5D=1&a%5B%5D=2") == Url("/p?a%5B%5D=2&a%5B%5D=1"));
    EXPECT_TRUE(Url("/p?a=1&b=2") == Url("/p?b=2&a=1"));
    EXPECT_FALSE(Url("/p#x") == Url("/p#y"));
    EXPECT_TRUE(Url().empty());
    EXPECT_FALSE(Url("/").empty());
}
