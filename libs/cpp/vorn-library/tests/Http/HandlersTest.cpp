/*
 * Runs a real Server on a local port and drives it with the curl binary to test HandlerAuth and
 * HandlerFileSystem end to end. serve builds a chain of the handlers under test, ends it with
 * HandlerNotFound and starts the server. curl returns the body followed by the status and content
 * type, so each case compares one string. The fixture base supplies log, engine and the server
 * options.
 */
#include <filesystem>
#include <gtest/gtest.h>
#include <support/ServerFixture.h>
#include <support/TestSupport.h>
#include <sys/stat.h>
#include <Vorn/Async/Threads/Manager.h>
#include <Vorn/Encoding/Base64.h>
#include <Vorn/Events/Manager.h>
#include <Vorn/Net/Http/Request.h>
#include <Vorn/Net/HttpServer/Context.h>
#include <Vorn/Net/HttpServer/HandlerAuth.h>
#include <Vorn/Net/HttpServer/HandlerChain.h>
#include <Vorn/Net/HttpServer/HandlerFileSystem.h>
#include <Vorn/Net/HttpServer/HandlerLambda.h>
#include <Vorn/Net/HttpServer/HandlerNotFound.h>
#include <Vorn/Net/HttpServer/Server.h>
#include <Vorn/Net/Mime/MimeTypes.h>
#include <Vorn/Tasks/Manager.h>

using namespace std::chrono_literals;
using namespace Vorn::Net::HttpServer;
namespace fs = std::filesystem;

namespace {

class HandlersTest : public Vorn::Test::ServerFixture<Server> {
protected:
    // second is optional. HandlerNotFound always goes last, so any request left unanswered gets
    // 404. Returns the port the server bound.
    int serve(std::shared_ptr<IHandler> first, std::shared_ptr<IHandler> second = {})
    {
        auto chain = std::make_shared<HandlerChain>();
        chain->add(first);
        if (second) {
            chain->add(second);
        }
        chain->add(std::make_shared<HandlerNotFound>());
        Options options = serverOptions<Options>("Web");
        options.handler = chain;
        server = std::make_shared<Server>(log, engine, options);
        server->start();
        return server->port();
    }
    // "status body" of a curl request; extra arguments go before the URL.
    std::string curl(const std::string& path, std::vector<std::string> extra = {})
    {
        // "-o -" sends the body to standard output and -w appends " status type", so a bodiless
        // 401 reads " 401 " with an empty type. --path-as-is keeps "/../" in the URL so traversal
        // attempts reach the server. --max-time bounds each request so a hung server cannot stall
        // the test.
        std::vector<std::string> argv = {"/usr/bin/curl",
                                         "-sS",
                                         "--path-as-is",
                                         "--max-time",
                                         "20",
                                         "-o",
                                         "-",
                                         "-w",
                                         " %{http_code} %{content_type}"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back("http://127.0.0.1:" + std::to_string(server->port()) + path);
        const auto result = Vorn::Test::runChild(argv);
        return result.out;
    }
};

} // namespace

TEST_F(HandlersTest, AuthAdmitsOnlyAcceptedCredentials)
{
    // The credential check receives the password split off at the first colon, so "ann:p:w" gives
    // password "p:w". An empty Variant means refused. The lambda after the realm validates Bearer
    // tokens.
    auto auth = std::make_shared<HandlerAuth>(
        [](const std::string& user, const std::string& password) {
            return user == "ann" && password == "p:w" ? Vorn::Variant(7) : Vorn::Variant();
        },
        "Zone", [](const std::string& token) { return token == "good" ? Vorn::Variant(9) : Vorn::Variant(); });
    // Reports which identity variables the auth handler left in the context (user, pwd, userId),
    // with "-" for each one that is absent.
    auto echo = std::make_shared<HandlerLambda<std::function<void(Context&)>>>([](Context& ctx) {
        auto& v = ctx.variables();
        const std::string text = (v.contains("user") ? static_cast<std::string>(v["user"]) : "-") + "/" +
                                 (v.contains("pwd") ? "pwd" : "-") + "/" +
                                 (v.contains("userId") ? v["userId"].toJson() : "-");
        ctx.response().setBodyJson("\"" + text + "\"");
        ctx.sendResponse();
    });
    serve(auth, echo);
    const std::string basic = "Authorization: Basic ";
    struct Case {
        const char* name;
        std::string header;
        std::string result;
    };
    // Only the exact "Basic" scheme is accepted. An empty user, a missing colon or invalid Base64
    // are refused like a wrong password, and a Bearer token sets userId only.
    const std::vector<Case> cases = {
        {"absent", "", " 401 "},
        {"lower-case scheme", "Authorization: basic " + Vorn::Encoding::base64Encode("ann:p:w"), " 401 "},
        {"valid, colon in password", basic + Vorn::Encoding::base64Encode("ann:p:w"),
         "\"ann/-/7\" 200 application/json"},
        {"wrong password", basic + Vorn::Encoding::base64Encode("ann:p"), " 401 "},
        {"no colon", basic + Vorn::Encoding::base64Encode("annpw"), " 401 "},
        {"leading colon", basic + Vorn::Encoding::base64Encode(":p:w"), " 401 "},
        {"malformed Base64", basic + "!!!", " 401 "},
        {"bearer accepted", "Authorization: Bearer good", "\"-/-/9\" 200 application/json"},
        {"bearer refused", "Authorization: Bearer bad", " 401 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> extra;
        if (!c.header.empty()) {
            extra = {"-H", c.header};
        }
        EXPECT_EQ(curl("/x", extra), c.result);
    }
    // Stale identity: one keep-alive connection, Basic first, then Bearer. The second request must
    // not see the first one's user; num_connects 0 shows curl reused the connection.
    const std::string url = "http://127.0.0.1:" + std::to_string(server->port()) + "/x";
    const std::string format = " %{http_code} %{num_connects};";
    // --next starts a second request in the same curl run, so the connection can be reused; -w
    // prints the status and connection count of each request.
    const auto reused = Vorn::Test::runChild({"/usr/bin/curl", "-sS", "--max-time", "20", "-w", format, "-H",
                                              basic + Vorn::Encoding::base64Encode("ann:p:w"), url, "--next", "-w",
                                              format, "-H", "Authorization: Bearer good", url});
    EXPECT_EQ(reused.out, "\"ann/-/7\" 200 1;\"-/-/9\" 200 0;");

    // -i includes the response headers, so the 401 challenge can be seen with the realm given to
    // the constructor.
    const auto challenge = Vorn::Test::runChild(
        {"/usr/bin/curl", "-sS", "-i", "http://127.0.0.1:" + std::to_string(server->port()) + "/x"});
    EXPECT_NE(challenge.out.find("WWW-Authenticate: Basic realm=\"Zone\", charset=\"UTF-8\""), std::string::npos);

    // Without a validator no bearer token passes.
    HandlerAuth strict([](const std::string&, const std::string&) { return Vorn::Variant(1); }, "Zone");
    Context ctx;
    ctx.request().headers().set("Authorization", "Bearer anything");
    bool passed = false;
    // next is replaced by a flag that shows whether the handler let the request through.
    ctx.setNext([&] { passed = true; });
    try {
        strict.handle(ctx);
    } catch (const std::exception&) {
        // no response stream in a bare context: the refusal tries to send
    }
    EXPECT_FALSE(passed);
}

// Requests must stay inside the root: '..' in plain or percent-encoded form, a sibling folder, a
// symlink leading outside and a FIFO all get 404. The MIME type follows the extension with case
// mattering, so ".PDF" and a file with no extension get application/octet-stream. A directory
// request serves its index.html.
TEST_F(HandlersTest, FilesServedOnlyFromInsideTheRoot)
{
    Vorn::Test::TempDir dir;
    fs::create_directories(dir / "web" / "sub");
    fs::create_directories(dir / "web2");
    Vorn::Test::writeFile(dir / "web" / "a.txt", "alpha");
    Vorn::Test::writeFile(dir / "web" / "index.html", "<p>home</p>");
    Vorn::Test::writeFile(dir / "web" / "sub" / "index.html", "<p>sub</p>");
    Vorn::Test::writeFile(dir / "web" / "report.pdf", "%PDF");
    Vorn::Test::writeFile(dir / "web" / "report.PDF", "%PDF");
    Vorn::Test::writeFile(dir / "web" / "noext", "raw");
    Vorn::Test::writeFile(dir / "secret.txt", "secret");
    Vorn::Test::writeFile(dir / "web2" / "x.txt", "sibling");
    fs::create_symlink(dir / "secret.txt", dir / "web" / "link.txt");
    // Opening a FIFO for reading blocks until a writer appears, so the handler has to turn it away
    // with 404 rather than wait on it.
    ASSERT_EQ(::mkfifo((dir / "web" / "pipe").c_str(), 0600), 0);
    serve(std::make_shared<HandlerFileSystem>(std::make_shared<Vorn::Net::Mime::MimeTypes>(),
                                              HandlerFileSystem::Options{(dir / "web").string(), "index.html"}));
    struct Case {
        const char* path;
        const char* result;
    };
    for (const Case& c :
         {Case{"/a.txt", "alpha 200 text/plain"}, Case{"/", "<p>home</p> 200 text/html"},
          Case{"/sub/", "<p>sub</p> 200 text/html"}, Case{"/report.pdf", "%PDF 200 application/pdf"},
          Case{"/report.PDF", "%PDF 200 application/octet-stream"}, Case{"/noext", "raw 200 application/octet-stream"},
          Case{"/../secret.txt", " 404 "}, Case{"/%2e%2e/secret.txt", " 404 "}, Case{"/../web2/x.txt", " 404 "},
          Case{"/link.txt", " 404 "}, Case{"/pipe", " 404 "}, Case{"/missing", " 404 "}}) {
        SCOPED_TRACE(c.path);
        std::string result = curl(c.path);
        // The 404 page has a body of its own: only status and type matter there.
        if (result.find(" 404 ") != std::string::npos) {
            result = " 404 ";
        }
        EXPECT_EQ(result, c.result);
    }
}
