/*
 * Tests the reply envelope: the success and error JSON forms services write, how
 * Envelope::readReply turns a reply back into its data or a rebuilt ServiceException, and how
 * Envelope::currentErrorText renders the exception being handled. EnvelopeProbe exposes Service's
 * success writers, and map() builds the map Variants used as payloads and error data. Error forms
 * carry result 1359, and the init failure form carries 31.
 */
#include <Vorn/Json.h>
#include <Vorn/Platform/Envelope.h>
#include <Vorn/Platform/InternalServerErrorException.h>
#include <Vorn/Platform/InvalidOperationException.h>
#include <Vorn/Platform/NotStartedException.h>
#include <Vorn/Platform/Service.h>
#include <Vorn/VariantInvalidOperationException.h>

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>

using namespace Vorn;
using namespace Vorn::Platform;

namespace {

// The using-declarations make Service's resultSuccess and resultSuccessJson public, so the tests
// can call them as static members.
struct EnvelopeProbe : Service {
    using Service::resultSuccess;
    using Service::resultSuccessJson;
};

// Builds a map Variant from key/value pairs, set in the order given.
Variant map(std::initializer_list<std::pair<const char*, Variant>> members)
{
    Variant value = Variant::makeMap();
    for (const auto& [key, member] : members)
        value.setAt(key, member);
    return value;
}

} // namespace

TEST(EnvelopeTest, WritesEachFormExactly)
{
    struct Case {
        const char* name;
        std::function<std::string()> write;
        const char* text;
    };
    // The value form serialises a map, putting data before result here, while the text form writes
    // result first and copies the given JSON text in as data unparsed. An absent payload omits
    // data, and a null one writes "data":null.
    const Case cases[] = {
        {"success value form without payload", [] { return EnvelopeProbe::resultSuccess().toJson(); },
         R"({"result":0})"},
        {"success value form with null payload", [] { return EnvelopeProbe::resultSuccess(Variant()).toJson(); },
         R"({"data":null,"result":0})"},
        {"success value form, keys from outside escaped",
         [] {
             return EnvelopeProbe::resultSuccess(map({{"k\"}", 1}})).toJson();
         },
         R"({"data":{"k\"}":1},"result":0})"},
        {"success text form", [] { return std::string(EnvelopeProbe::resultSuccessJson("[1,2]").string()); },
         R"({"result":0,"data":[1,2]})"},
        {"error form",
         [] {
             // The quote in the message is escaped, and Variant() data appears as null.
             return Platform::InvalidOperationException("B\"x", Variant(), {"S", "op", "{}"}).toJson();
         },
         R"({"result":1359,"errMsg":"B\"x","errRef":"invalidOperation","data":null,"service":"S","operation":"op"})"},
        {"error form, empty", [] { return ServiceException("", "", Variant(), {}).toJson(); },
         R"({"result":1359,"errMsg":"","errRef":"","data":null,"service":"","operation":""})"},
        {"error form, escapes and data",
         [] {
             // Backslash, newline, tab and the 0x01 control byte are escaped, while the slash and
             // the UTF-8 bytes pass through unchanged.
             return ServiceException("r", "a\\b\n\t\x01/\xC3\xA9", map({{"x\n", Variant("y")}}), {"S", "o", ""})
                 .toJson();
         },
         R"({"result":1359,"errMsg":"a\\b\n\t\u0001/)"
         "\xC3\xA9"
         R"(","errRef":"r","data":{"x\n":"y"},"service":"S","operation":"o"})"},
        {"not started", [] { return NotStartedException("DataStore").toJson(); },
         R"({"result":1359,"errMsg":"Service is not started | reference=DataStore","errRef":"serviceNotStarted","data":null,"service":"","operation":""})"},
        {"init failure", [] { return Envelope::initFailureText("bad \"init\""); },
         R"({"result":31,"errMsg":"bad \"init\""})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.write(), c.text);
    }
}

TEST(EnvelopeTest, ReadsRepliesByTheResultRule)
{
    enum class Outcome { Data, ServiceError, KeyMissing, NotMap, Unparsable };
    struct Case {
        const char* reply;
        Outcome outcome;
        const char* expected; // the payload's JSON, or the error's message
        const char* errorRef = "";
    };
    // Only result 1359 means an error, and the string "1359" counts too. Any other result, such as
    // 7 or 31, returns data, or null when data is absent. An error whose errRef is absent or null
    // gets internalServerError, and a missing errMsg or result throws the Variant key error.
    const Case cases[] = {
        {R"({"result":0})", Outcome::Data, "null"},
        {R"({"result":0,"data":{"a":1}})", Outcome::Data, R"({"a":1})"},
        {R"({"result":7,"data":5})", Outcome::Data, "5"},
        {R"({"result":31,"errMsg":"x"})", Outcome::Data, "null"},
        {R"({"result":"1359","errMsg":"x"})", Outcome::ServiceError, "x", "internalServerError"},
        {R"({"result":1359,"errMsg":"x","errRef":null})", Outcome::ServiceError, "x", "internalServerError"},
        {R"({"result":1359,"errMsg":"m","errRef":"dup","data":[1],"service":"S","operation":"o"})",
         Outcome::ServiceError, "m", "dup"},
        {R"({"result":1359})", Outcome::KeyMissing, "Variant: key not set | key=errMsg"},
        {R"({"data":1})", Outcome::KeyMissing, "Variant: key not set | key=result"},
        {"", Outcome::NotMap, ""},
        {"[1]", Outcome::NotMap, ""},
        {"{bad", Outcome::Unparsable, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        switch (c.outcome) {
        case Outcome::Data:
            // Data cases compare the JSON of the returned payload.
            EXPECT_EQ(Envelope::readReply(std::string_view(c.reply)).toJson(), c.expected);
            break;
        case Outcome::ServiceError:
            try {
                Envelope::readReply(std::string_view(c.reply));
                ADD_FAILURE() << "no exception";
            } catch (const ServiceException& error) {
                EXPECT_STREQ(error.what(), c.expected);
                EXPECT_EQ(error.errorRef(), c.errorRef);
            }
            break;
        case Outcome::KeyMissing:
            try {
                Envelope::readReply(std::string_view(c.reply));
                ADD_FAILURE() << "no exception";
            } catch (const Vorn::InvalidOperationException& error) {
                EXPECT_STREQ(error.what(), c.expected);
            }
            break;
        // Empty text and an array are not maps, so reading their keys throws the Variant's own
        // exception.
        case Outcome::NotMap:
            EXPECT_THROW(Envelope::readReply(std::string_view(c.reply)), VariantInvalidOperationException);
            break;
        case Outcome::Unparsable:
            // The reader's own exception (its parser exception or its "Invalid character" error).
            EXPECT_THROW(Envelope::readReply(std::string_view(c.reply)), GenericException);
            break;
        }
    }
}

TEST(EnvelopeTest, ErrorFormRoundTripsWithoutParamsOrSubclass)
{
    NotStartedException original("DataStore");
    // The params are set, but the error form carries only service and operation, so the rebuilt
    // text still equals the original.
    original.setOperation({"DataStore", "getKey", R"({"key":"a"})"});
    const std::string text = original.toJson();
    try {
        Envelope::readReply(std::string_view(text));
        FAIL() << "no exception";
    } catch (const ServiceException& rebuilt) {
        // The reader rebuilds a plain ServiceException rather than the subclass, and code() is 0
        // on it.
        EXPECT_EQ(dynamic_cast<const NotStartedException*>(&rebuilt), nullptr);
        EXPECT_STREQ(rebuilt.what(), original.what());
        EXPECT_EQ(rebuilt.errorRef(), "serviceNotStarted");
        EXPECT_TRUE(rebuilt.data().isNull());
        EXPECT_EQ(rebuilt.toJson(), text);
        EXPECT_EQ(rebuilt.code(), 0);
    }
}

TEST(EnvelopeTest, AnyExceptionBecomesTheErrorForm)
{
    struct Case {
        const char* name;
        std::function<void()> raise;
        const char* text;
    };
    // currentErrorText reads the exception being handled, so it must be called inside a catch
    // block. A ServiceException keeps its own form, a std::exception gives its what() under
    // internalServerError, and anything else gives "Unknown exception".
    const Case cases[] = {
        {"service error", [] { throw NotStartedException("X"); },
         R"({"result":1359,"errMsg":"Service is not started | reference=X","errRef":"serviceNotStarted","data":null,"service":"","operation":""})"},
        {"std::exception", [] { throw std::runtime_error("boom"); },
         R"({"result":1359,"errMsg":"boom","errRef":"internalServerError","data":null,"service":"","operation":""})"},
        {"bad_alloc", [] { throw std::bad_alloc(); },
         R"({"result":1359,"errMsg":"std::bad_alloc","errRef":"internalServerError","data":null,"service":"","operation":""})"},
        {"not a std::exception", [] { throw 42; },
         R"({"result":1359,"errMsg":"Unknown exception","errRef":"internalServerError","data":null,"service":"","operation":""})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.raise();
        } catch (...) {
            EXPECT_EQ(Envelope::currentErrorText(), c.text);
        }
    }
}

TEST(EnvelopeTest, OperationJsonIsValidAlsoWithoutParams)
{
    // The params text is inserted as raw JSON, and empty params are written as null so the whole
    // text still parses.
    EXPECT_EQ((Operation{"Callbacks_P", "runCallback", R"({"callbackId":3})"}.toJson()),
              R"({"service":"Callbacks_P","operation":"runCallback","params":{"callbackId":3}})");
    const std::string empty = Operation{"S\"", "o", ""}.toJson();
    EXPECT_EQ(empty, R"({"service":"S\"","operation":"o","params":null})");
    EXPECT_TRUE(Json::parse(empty)["params"].isNull());
}
