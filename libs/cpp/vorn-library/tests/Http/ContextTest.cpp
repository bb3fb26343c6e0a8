/*
 * Tests the HTTP server Context and HandlerChain over in-memory streams, where a Fixture collects
 * the written response in a string so its raw bytes can be checked. Context records whether the
 * response was sent, refuses a second send and skips an unread request body before answering.
 * HandlerChain runs its handlers in order, each passing on by calling ctx.next(). When the chain
 * runs out, it falls back to the next handler the context held before.
 */
#include <gtest/gtest.h>
#include <Vorn/IO/StringStream.h>
#include <Vorn/Log/LogString.h>
#include <Vorn/Net/Http/Reader.h>
#include <Vorn/Net/HttpServer/Context.h>
#include <Vorn/Net/HttpServer/HandlerChain.h>
#include <Vorn/Net/HttpServer/HandlerLambda.h>
#include <Vorn/Net/HttpServer/HandlerNotFound.h>
#include <Vorn/Net/HttpServer/HandlerProtocol.h>

#include "support/TestSupport.h"

using namespace Vorn::Net::HttpServer;
using Vorn::IO::StringStream;
using Vorn::Test::messageOf;

namespace {

// Members initialize in declaration order, so text exists before out is built from it, and ctx
// writes its responses into out.
struct Fixture {
    std::string text;
    std::shared_ptr<StringStream> out = std::make_shared<StringStream>(text);
    Context ctx{std::make_shared<Vorn::Log::LogString>(), out};

    // Reads back everything ctx has sent through out so far.
    std::string written() const { return *out; }
};

using Lambda = HandlerLambda<std::function<void(Context&)>>;

// Builds a handler that appends "name>" on entry and "<name" on exit, calling ctx.next() in
// between only when passOn is set. The trace then shows how the calls nest. trace is captured by
// reference and must outlive the handler.
std::shared_ptr<IHandler> recorder(std::string& trace, const std::string& name, bool passOn)
{
    return std::make_shared<Lambda>([&trace, name, passOn](Context& ctx) {
        trace += name + ">";
        if (passOn) {
            ctx.next();
        }
        trace += "<" + name;
    });
}

} // namespace

TEST(HttpContextTest, SendsOnceAndLeavesAnEmptyBody)
{
    Fixture f;
    // The 7-byte JSON body gives Content-Length 7 and follows the blank line after the headers.
    // Once sent, the response is reset to no body with Content-Length 0.
    f.ctx.response().setBodyJson("{\"a\":1}");
    f.ctx.sendResponse();
    EXPECT_NE(f.written().find("Content-Length: 7\r\n"), std::string::npos);
    EXPECT_TRUE(f.written().ends_with("\r\n\r\n{\"a\":1}"));
    EXPECT_TRUE(f.ctx.responseSent());
    EXPECT_EQ(f.ctx.response().headers().get("Content-Length", std::string()), "0");
    EXPECT_FALSE(f.ctx.response().hasBody());

    // A second send throws and adds nothing to the output.
    const std::string before = f.written();
    EXPECT_EQ(messageOf([&] { f.ctx.sendResponse(); }), "HTTP headers already sent");
    EXPECT_EQ(f.written(), before);

    // A default Context has no stream, so both kinds of send throw and it is not marked sent.
    Context bare;
    EXPECT_EQ(messageOf([&] { bare.sendResponse(); }), "No response stream");
    EXPECT_EQ(messageOf([&] { bare.sendContinue(); }), "No response stream");
    EXPECT_FALSE(bare.responseSent());
    bare.next(); // no next handler: nothing happens
}

// The request declares a 10-byte body that no handler reads. Sending the response must skip those
// bytes so the stream stands at the following request, "GET /next".
TEST(HttpContextTest, UnreadRequestBodyIsConsumedBeforeTheResponse)
{
    Fixture f;
    auto in = std::make_shared<StringStream>(
        std::string("POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789GET /next"), true);
    Vorn::Net::Http::Reader().readRequest(in, f.ctx.request());
    f.ctx.sendResponse();
    EXPECT_EQ(in->toString(), "GET /next");
}

// 100 Continue is written at once but does not count as the response, so a real one may follow.
// sendResponse(raw) copies a prepared response as it is and does mark the context sent.
TEST(HttpContextTest, InterimAndRawResponses)
{
    Fixture f;
    f.ctx.sendContinue();
    EXPECT_EQ(f.written(), "HTTP/1.1 100 Continue\r\nContent-Length: 0\r\n\r\n");
    EXPECT_FALSE(f.ctx.responseSent());
    StringStream raw(std::string("HTTP/1.1 204 No Content\r\n\r\n"), true);
    f.ctx.sendResponse(raw);
    EXPECT_TRUE(f.written().ends_with("HTTP/1.1 204 No Content\r\n\r\n"));
    EXPECT_TRUE(f.ctx.responseSent());
}

// Each ctx.next() runs the following handler, and the last handler of inner continues into outer's
// o3. o3 does not pass on, so o4 never runs and the calls unwind through i2, i1 and o1.
TEST(HttpHandlerChainTest, CallsHandlersInOrderAndContinuesInTheEnclosingChain)
{
    std::string trace;
    auto inner = std::make_shared<HandlerChain>();
    inner->add(recorder(trace, "i1", true)).add(recorder(trace, "i2", true));
    HandlerChain outer;
    outer.add(recorder(trace, "o1", true))
        .add(inner)
        .add(recorder(trace, "o3", false))
        .add(recorder(trace, "o4", true));
    Fixture f;
    outer.handle(f.ctx);
    EXPECT_EQ(trace, "o1>i1>i2>o3><o3<i2<i1<o1");

    // A chain that runs out calls the context's next handler of before; none at all throws.
    std::string second;
    HandlerChain passing;
    passing.add(recorder(second, "p", true));
    Fixture g;
    g.ctx.setNext([&] { second += "[outer]"; });
    passing.handle(g.ctx);
    EXPECT_EQ(second, "p>[outer]<p");
    Fixture h;
    // With no next set on the context, running off the end calls an empty std::function, hence
    // bad_function_call.
    EXPECT_THROW(passing.handle(h.ctx), std::bad_function_call);
}

// HandlerProtocol answers HTTP 2.0 with 505 and an HTTP/1.1 request without Host with 400,
// stopping the chain there. Otherwise the user handler runs, sees the request's version in the
// response and passes on to HandlerNotFound, giving 404; HTTP/1.0 needs no Host.
TEST(HttpHandlerChainTest, ProtocolCheckGuardsTheUserHandler)
{
    struct Case {
        Vorn::Version version;
        bool host;
        int status; // 0: the user's handler answers
    };
    for (const Case& c : {Case{{2, 0, 0, 0}, true, 505}, Case{{1, 1, 0, 0}, false, 400}, Case{{1, 1, 0, 0}, true, 0},
                          Case{{1, 0, 0, 0}, false, 0}}) {
        SCOPED_TRACE(c.version.toString());
        bool called = false;
        HandlerChain chain;
        chain.add(std::make_shared<HandlerProtocol>())
            .add(std::make_shared<Lambda>([&](Context& ctx) {
                called = true;
                EXPECT_EQ(ctx.response().version(), c.version);
                ctx.next();
            }))
            .add(std::make_shared<HandlerNotFound>());
        Fixture f;
        f.ctx.request().setVersion(c.version);
        if (c.host) {
            f.ctx.request().headers().set("host", "x");
        }
        chain.handle(f.ctx);
        EXPECT_EQ(called, c.status == 0);
        EXPECT_EQ(f.ctx.response().statusCode(), c.status == 0 ? 404 : c.status);
        // Refusals use HTTP/1.1 in the status line, while the 404 line carries the request's minor
        // version.
        EXPECT_TRUE(f.written().starts_with(c.status == 505   ? "HTTP/1.1 505 HTTP Version not supported\r\n"
                                            : c.status == 400 ? "HTTP/1.1 400 Bad Request\r\n"
                                                              : "HTTP/1." + std::to_string(c.version.minor()) +
                                                                    " 404 Not Found\r\n"));
    }
}
