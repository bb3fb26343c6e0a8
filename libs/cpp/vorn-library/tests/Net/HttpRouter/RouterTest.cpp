/*
 * Tests the HTTP router through a probe whose routes record which handler ran and the parameters
 * it saw. It dispatches hand-built contexts and reports "next" when the router passes the request
 * on. The cases cover matching by method and by pattern with typed parameters, the refusal of bad,
 * ambiguous and duplicate patterns at add time, and prefixes applied through nested controllers.
 */
#include <gtest/gtest.h>
#include <support/TestSupport.h>
#include <Vorn/Net/Http/Request.h>
#include <Vorn/Net/HttpRouter/Router.h>
#include <Vorn/Net/HttpRouter/RouterException.h>
#include <Vorn/Net/HttpServer/Context.h>
#include <Vorn/Net/HttpServer/HandlerLambda.h>
#include <Vorn/Parser/Exceptions.h>

using namespace Vorn::Net::HttpRouter;
using Vorn::Net::HttpServer::Context;

namespace {

// A route whose handler records its name and the parameters it was given.
struct Probe {
    // Name of the last route handler that ran; empty when none ran.
    std::string ran;
    std::unordered_map<std::string, Vorn::Variant> parameters;

    // The handler captures this, so the probe must outlive every dispatch through these routes.
    std::shared_ptr<Route> route(const std::string& method, const std::string& path, const std::string& name)
    {
        auto handler = std::make_shared<Vorn::Net::HttpServer::HandlerLambda<std::function<void(Context&)>>>(
            [this, name](Context& ctx) {
                ran = name;
                parameters = ctx.parameters();
                ctx.next(); // does nothing inside a route
            });
        return std::make_shared<Route>(Route{method, path, handler});
    }
    // Which route answered the request, or "next" when it fell through.
    std::string dispatch(Router& router, const std::string& method, const std::string& uri)
    {
        // Cleared first so that results from the previous request cannot leak into this one.
        ran.clear();
        parameters.clear();
        Context ctx;
        ctx.request().setMethod(method).setRequestUri(uri);
        bool passed = false;
        // The router calls next when no route takes the request, and passed records that.
        ctx.setNext([&] { passed = true; });
        router.handle(ctx);
        // "+next" would show a route that also passed the request on.
        return passed ? (ran.empty() ? "next" : ran + "+next") : ran;
    }
};

} // namespace

TEST(HttpRouterTest, DispatchesByPatternAndMethod)
{
    Probe probe;
    Router router;
    // The literal /a/b is added before /a/{x}; the next test shows that added in the other order
    // it is refused.
    router.add(probe.route("GET", "/users/{id:int}", "user"))
        .add(probe.route("POST", "/users/{id:int}", "post user"))
        .add(probe.route("GET", "/users", "list"))
        .add(probe.route("GET", "/users/", "list/"))
        .add(probe.route("GET", "/a/b", "ab"))
        .add(probe.route("GET", "/a/{x}", "ax"))
        .add(probe.route("GET", "/p/{a}/{a}", "twice"))
        .add(probe.route("GET", "/n/{v:int}", "number"));
    struct Case {
        const char* method;
        const char* uri;
        const char* route;
    };
    // A method mismatch, a non-digit int value and a trailing slash all fall through. An int
    // parameter accepts INT64_MAX, and one above it falls through rather than wrapping.
    for (const Case& c :
         {Case{"GET", "/users/42", "user"}, Case{"POST", "/users/42?x=1", "post user"},
          Case{"PUT", "/users/42", "next"}, Case{"GET", "/users/abc", "next"}, Case{"GET", "/users/42/", "next"},
          Case{"GET", "/users", "list"}, Case{"GET", "/users/", "list/"}, Case{"GET", "/a/b", "ab"},
          Case{"GET", "/a/c", "ax"}, Case{"GET", "/a/bc", "next"}, Case{"GET", "/a/a", "next"},
          Case{"GET", "/a/c.d", "next"}, Case{"GET", "/n/9223372036854775807", "number"},
          Case{"GET", "/n/9223372036854775808", "next"}, Case{"GET", "/n/99999999999999999999", "next"},
          Case{"GET", "/", "next"}}) {
        SCOPED_TRACE(std::string(c.method) + " " + c.uri);
        EXPECT_EQ(probe.dispatch(router, c.method, c.uri), c.route);
    }
    probe.dispatch(router, "GET", "/users/42");
    EXPECT_EQ(static_cast<int64_t>(probe.parameters["id"]), 42);
    probe.dispatch(router, "GET", "/a/jane-doe_2");
    EXPECT_EQ(static_cast<std::string>(probe.parameters["x"]), "jane-doe_2");
    // When a name is repeated, the first segment's value is kept.
    probe.dispatch(router, "GET", "/p/first/second");
    EXPECT_EQ(static_cast<std::string>(probe.parameters["a"]), "first");
    probe.dispatch(router, "GET", "/n/9223372036854775807");
    EXPECT_EQ(static_cast<int64_t>(probe.parameters["v"]), INT64_MAX);
}

TEST(HttpRouterTest, RefusesBadAmbiguousAndDuplicatePatterns)
{
    Probe probe;
    Router router;
    router.add(probe.route("GET", "/a/{x}", "ax"));
    // A literal in the position of an existing parameter is refused, as is a parameter there with
    // another name or type.
    EXPECT_THROW(router.add(probe.route("GET", "/a/b", "ab")), RouterException);
    EXPECT_EQ(Vorn::Test::messageOf([&] { router.add(probe.route("GET", "/a/{y}", "ay")); }),
              "Cannot add a new route, it's ambiguous with an existing route. | existingRoute={x}");
    EXPECT_THROW(router.add(probe.route("GET", "/a/{x:int}", "aint")), RouterException);
    EXPECT_EQ(Vorn::Test::messageOf([&] { router.add(probe.route("GET", "/a/{x}", "again")); }), "Duplicate route");
    // The same pattern with another method is a separate route.
    EXPECT_NO_THROW(router.add(probe.route("POST", "/a/{x}", "post")));
    // The four are an empty segment, a missing leading slash, text after a parameter in its
    // segment, and a space.
    for (const char* pattern : {"/a//b", "a/b", "/a/{x}.json", "/q/b c"}) {
        SCOPED_TRACE(pattern);
        EXPECT_THROW(router.add(probe.route("GET", pattern, "bad")), Vorn::Parser::UnexpectedCharException);
    }
    EXPECT_THROW(router.add(probe.route("GET", "/q/{open", "bad")), Vorn::Parser::UnexpectedEofException);
    EXPECT_EQ(Vorn::Test::messageOf([&] { router.add(probe.route("GET", "/q/{x:float}", "bad")); }),
              "Path pattern: Unknown parameter type. | type=float");
}

TEST(HttpRouterTest, ControllersPrefixTheirSubControllers)
{
    Probe probe;
    auto v1 = std::make_shared<Controller>("/v1");
    v1->add(probe.route("GET", "/items", "items"));
    auto api = std::make_shared<Controller>("/api");
    api->add(probe.route("GET", "/health", "health")).add(v1);
    Router router;
    // The router takes the controller's routes when it is added, so the route added to v1
    // afterwards never reaches it.
    router.add(api);
    v1->add(probe.route("GET", "/late", "late"));
    EXPECT_EQ(probe.dispatch(router, "GET", "/api/items"), "items");
    // api's own route is served without api's prefix, while v1's route gets /api in front.
    EXPECT_EQ(probe.dispatch(router, "GET", "/health"), "health");
    EXPECT_EQ(probe.dispatch(router, "GET", "/api/late"), "next") << "routes are taken once, when added";
}
