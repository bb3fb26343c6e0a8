/*
 * Tests how a service dispatches operation names to registered handlers and wraps their results in
 * a reply envelope. FormsService registers one handler of each form that on() accepts. A table of
 * cases then checks which forms parse the params, which refuse text that is not JSON, and how each
 * form's return value becomes the data field. OpenService exposes addOperation, whose handler
 * takes the raw params text. It serves the tests of unknown operations, duplicate registrations,
 * copying and interfaces.
 */
#include <Vorn/Json.h>
#include <Vorn/Platform/Service.h>
#include <Vorn/Platform/ServiceException.h>

#include <gtest/gtest.h>

using namespace Vorn;
using namespace Vorn::Platform;

namespace {

/// One operation of each handler form; the parsed params seen last are kept.
class FormsService : public Service {
public:
    FormsService()
    {
        setReference("Forms");
        // Counts runs; three voidNone cases succeed ("", "null" and the array), so the test
        // expects 3.
        on("voidNone", [this] { ++m_runs; });
        // Only the {"a":1} case succeeds for this operation, so m_seen ends as that text.
        on("voidParsed", [this](const Variant& params) { m_seen = params.toJson(); });
        on("textNone", [] { return std::string("true"); });
        on("textParsed", [](const Variant& params) { return params.toJson(); });
        on("object", [](const Variant& params) { return Json::Object().add("seen", params); });
        // The reply shows this config as startAfter ["DataStore"] and an empty startBefore.
        on("config", [] { return StartableServiceConfig{{"DataStore"}, {}}; });
    }
    int m_runs = 0;
    std::string m_seen;
};

/// Gives the test the protected members of a service.
class OpenService : public Service {
public:
    explicit OpenService(const std::string& reference) { setReference(reference); }
    using Service::addOperation;
};

// A string reply is compared as its raw text, any other reply as its JSON, so both match the
// expected strings.
std::string replyText(const Variant& reply)
{
    return reply.isString() ? std::string(reply.string()) : reply.toJson();
}

} // namespace

TEST(ServiceTest, HandlerFormsParseWhatTheyTakeAndAnswerTheirEnvelope)
{
    // A form that takes the params refuses text the reader refuses; one that takes none does not
    // read them, but is not called with text that is no JSON either.
    const char* const unparsed = "Invalid parameters | error=";
    // Forms that parse the params report the parser's error, while forms that take none report
    // this fixed message naming the bad text.
    const char* const unread = "Invalid parameter | parameter=params | expected=JSON text (the operation reads none "
                               "of it) | got=\"{bad\"";
    struct Case {
        const char* operation;
        const char* params;
        const char* reply;             // null: refused as the caller's mistake...
        // Only the start of the message is compared, since the parser's error text follows the
        // prefix.
        const char* refused = nullptr; // ...with this at the start of its message
    };
    // Empty params are accepted by every form: textParsed with "" answers data null.
    const Case cases[] = {
        {"voidNone", "{bad", nullptr, unread},
        {"voidNone", "", R"({"result":0})"},
        {"voidNone", "null", R"({"result":0})"},
        {"voidNone", R"([1,{"a":"x"}])", R"({"result":0})"},
        {"voidParsed", R"({"a":1})", R"({"result":0})"},
        {"voidParsed", "{bad", nullptr, unparsed},
        {"textNone", "{bad", nullptr, unread},
        {"textNone", "{}", R"({"result":0,"data":true})"},
        {"textParsed", R"([1,"x"])", R"({"result":0,"data":[1,"x"]})"},
        {"textParsed", "", R"({"result":0,"data":null})"},
        {"textParsed", "{bad", nullptr, unparsed},
        {"object", R"({"b":2})", R"({"result":0,"data":{"seen":{"b":2}}})"},
        {"object", "{bad", nullptr, unparsed},
        {"config", "{bad", nullptr, unread},
        {"config", "", R"({"result":0,"data":{"startAfter":["DataStore"],"startBefore":[]}})"},
    };
    FormsService service;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.operation) + " " + c.params);
        if (c.reply == nullptr) {
            try {
                service.call(c.operation, c.params);
                ADD_FAILURE() << "accepted";
            } catch (const ServiceException& e) {
                EXPECT_EQ(e.errorRef(), "invalidOperation");
                // rfind(prefix, 0) == 0 is a starts-with test.
                EXPECT_EQ(std::string(e.what()).rfind(c.refused, 0), 0u) << e.what();
            }
        } else
            EXPECT_EQ(replyText(service.call(c.operation, c.params)), c.reply);
    }
    EXPECT_EQ(service.m_runs, 3);
    EXPECT_EQ(service.m_seen, R"({"a":1})");
}

TEST(ServiceTest, UnknownOperationIsAServiceErrorOfTheService)
{
    OpenService service("Cache");
    service.addOperation("getKey", [](const std::string&) { return Variant(1); });
    // "GetKey" differs from the registered "getKey" only in case, so name lookup is
    // case-sensitive.
    for (const char* name : {"runCallback", "GetKey"}) {
        SCOPED_TRACE(name);
        try {
            service.call(name, "{}");
            FAIL() << "no exception";
        } catch (const ServiceException& error) {
            EXPECT_EQ(std::string(error.what()), std::string("Unknown operation | Cache.") + name);
            // For an unknown operation, errRef is the service's reference, and the envelope's
            // service and operation fields stay empty.
            EXPECT_EQ(error.errorRef(), "Cache");
            EXPECT_EQ(error.toJson(), std::string(R"({"result":1359,"errMsg":"Unknown operation | Cache.)") + name +
                                          R"(","errRef":"Cache","data":null,"service":"","operation":""})");
        }
    }
}

TEST(ServiceTest, FirstRegistrationWinsAndInterfacesStartEmpty)
{
    OpenService service("Cache");
    EXPECT_EQ(service.interfaces().toJson(), "[]");
    service.addOperation("getKey", [](const std::string&) { return Variant(1); });
    // A second registration under the same name, by addOperation or by on(), is ignored; the call
    // still returns 1 from the first.
    service.addOperation("getKey", [](const std::string&) { return Variant(2); });
    service.on("getKey", [] { return std::string("3"); });
    EXPECT_EQ(static_cast<int>(service.call("getKey", "")), 1);

    service.addInterface("Startable2");
    // Interfaces are not deduplicated: adding the same name twice lists it twice.
    service.addInterface("Startable2");
    EXPECT_EQ(service.interfaces().toJson(), R"(["Startable2","Startable2"])");

    // A copy has its own table, reference and interfaces.
    OpenService copy = service;
    copy.addInterface("Other");
    // The copy still dispatches to the original's handler, while its added interface leaves the
    // original's list unchanged.
    EXPECT_EQ(static_cast<int>(copy.call("getKey", "")), 1);
    EXPECT_EQ(service.interfaces().toJson(), R"(["Startable2","Startable2"])");

    // This service was never given a plug-in, so asking for it throws.
    EXPECT_THROW(service.plugin(), Vorn::InvalidOperationException);
}
