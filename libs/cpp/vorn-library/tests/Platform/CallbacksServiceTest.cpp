/*
 * Tests CallbacksService, which keeps callbacks under increasing integer ids and runs one when a
 * "runCallback" call names its id in params.callbackId. run() sends that call and returns the
 * reply envelope text, so each assertion sees the whole {"result":0,"data":...} form. The tests
 * check id allocation, the service reference, how bad params are refused, a callback removing
 * itself mid-run, copying per run versus read-only callbacks, and that the hand-written operation
 * JSON matches Operation::toJson().
 */
#include "support/FieldList.h"
#include "support/TestSupport.h"

#include <Vorn/Json.h>
#include <Vorn/Platform/CallbacksService.h>
#include <Vorn/Platform/ServiceException.h>

#include <gtest/gtest.h>

#include <climits>

using namespace Vorn;
using namespace Vorn::Platform;

namespace {

std::string run(CallbacksService& service, const std::string& params)
{
    // The reply Variant holds the envelope as text, with the callback's returned string placed in
    // it as data.
    const Variant reply = service.call("runCallback", params);
    return std::string(reply.string());
}

} // namespace

TEST(CallbacksServiceTest, IdsAreSequentialAndNeverReused)
{
    CallbacksService service("Printers");
    // The reference is "Callbacks_" followed by the name, so an empty name leaves just the prefix.
    EXPECT_EQ(service.reference(), "Callbacks_Printers");
    EXPECT_EQ(service.interfaces().toJson(), R"(["Callbacks"])");
    EXPECT_EQ(CallbacksService().reference(), "Callbacks_");

    const auto callback = [](const Variant&) { return std::string("{}"); };
    EXPECT_EQ(service.add(callback), 1);
    // reserve() takes the next id without storing a callback, which is why remove(2) finds
    // nothing.
    EXPECT_EQ(service.reserve(), 2);
    EXPECT_TRUE(service.remove(1));
    EXPECT_FALSE(service.remove(1));
    EXPECT_FALSE(service.remove(2)) << "a reserved id holds nothing";
    EXPECT_EQ(service.add(callback), 3);
    // clear() drops the callbacks but not the counter, so after ids 1 to 3 the next one is 4.
    service.clear();
    EXPECT_EQ(service.add(callback), 4);
}

TEST(CallbacksServiceTest, RunsTheCallbackWithTheWholeParams)
{
    CallbacksService service("Printers");
    const int64_t reserved = service.reserve();
    service.add(reserved, [](const Variant& params) { return params["event"].toJson(); });
    // A second add under an occupied id leaves the first callback in place; the run below returns
    // the first callback's result.
    service.add(reserved, [](const Variant&) { return std::string("\"second\""); });

    const Operation operation = service.operation(reserved);
    EXPECT_EQ(operation.service, "Callbacks_Printers");
    EXPECT_EQ(operation.operation, "runCallback");
    // This is the address a caller calls back with, and its params hold only the id.
    EXPECT_EQ(operation.params, R"({"callbackId":1})");

    // The callback receives the whole params object, "event" included, and its returned text
    // becomes data unchanged.
    EXPECT_EQ(run(service, R"({"event":{"x":[1]},"params":{"callbackId":1}})"), R"({"result":0,"data":{"x":[1]}})");
}

TEST(CallbacksServiceTest, RefusesMissingOrMalformedIdsNamingThem)
{
    CallbacksService service("Printers");
    const int64_t id = service.add([](const Variant&) { return std::string("{}"); });
    service.remove(id);
    try {
        run(service, R"({"params":{"callbackId":1}})");
        FAIL() << "no exception";
    } catch (const Vorn::Platform::ServiceException& error) {
        // An id that holds no callback is the caller's to mend.
        EXPECT_STREQ(error.what(), "Callbacks_Printers: Callback not found | id=1");
        EXPECT_EQ(error.errorRef(), "invalidOperation");
        EXPECT_NE(error.toJson().find(R"("service":"Callbacks_Printers","operation":"runCallback")"),
                  std::string::npos);
    }
    // A null id is 0, which holds no callback.
    EXPECT_EQ(Vorn::Test::messageOf([&] { run(service, R"({"params":{"callbackId":null}})"); }),
              "Callbacks_Printers: Callback not found | id=0");

    // The caller's mistakes, each named, none answered with the value type's own text.
    struct Case {
        const char* params;
        const char* message;
    };
    // Each case must be refused with invalidOperation. The messages are matched as prefixes, so
    // for "junk" the text after "error=" is not checked.
    for (const Case& c : {
             Case{R"({"event":{}})", "Missing parameter | parameter=params | expected=an object"},
             {R"({"params":{}})", "Missing parameter | parameter=params.callbackId | expected=an integer"},
             {R"({"params":{"callbackId":"1"}})",
              R"(Invalid parameter | parameter=params.callbackId | expected=an integer | got="1")"},
             {R"({"params":{"callbackId":1.5}})",
              "Invalid parameter | parameter=params.callbackId | expected=an integer | got=1.5"},
             {R"({"params":[1]})", "Invalid parameter | parameter=params | expected=an object | got=an array"},
             {"[1]", "Invalid parameters | expected=an object | got=an array"},
             {"junk", "Invalid parameters | error="},
         }) {
        SCOPED_TRACE(c.params);
        try {
            run(service, c.params);
            ADD_FAILURE() << "taken";
        } catch (const ServiceException& error) {
            EXPECT_EQ(error.errorRef(), "invalidOperation");
            // rfind(message, 0) == 0 holds only when the message starts with the expected text.
            EXPECT_EQ(std::string(error.what()).rfind(c.message, 0), 0u) << error.what();
            EXPECT_EQ(std::string(error.what()).find("Variant"), std::string::npos) << error.what();
        }
    }
}

TEST(CallbacksServiceTest, CallbackMayRemoveItselfWhileItRuns)
{
    CallbacksService service("P");
    int64_t id = 0;
    // id is captured by reference, so the callback sees the value add() returns here.
    id = service.add([&](const Variant&) {
        // remove() succeeds from inside the run, and the run still finishes because it calls a
        // copy.
        EXPECT_TRUE(service.remove(id));
        return std::string("1");
    });
    const std::string params = R"({"params":)" + service.operation(id).params + "}";
    EXPECT_EQ(run(service, params), R"({"result":0,"data":1})");
    // The second run finds no callback under the id and throws.
    EXPECT_THROW(run(service, params), GenericException);
}

// Each run gets its own copy of the callback, so that runs of the same callback on several threads
// at once share no state of it: a callback whose callable keeps state (a counter here) starts
// from the stored state on every run, unless it was added read-only.
TEST(CallbacksServiceTest, EachRunCallsItsOwnCopyOfTheCallback)
{
    CallbacksService service("Printers");
    // The mutable counter lives in the stored callable. Each run starts from a copy in which calls
    // is 0, so both replies are 1.
    const CallbacksService::Callback counting = [calls = 0](const Variant&) mutable { return std::to_string(++calls); };
    const int64_t id = service.add(counting);
    const std::string params = R"({"params":{"callbackId":)" + std::to_string(id) + "}}";
    EXPECT_EQ(run(service, params), R"({"result":0,"data":1})");
    EXPECT_EQ(run(service, params), R"({"result":0,"data":1})");

    // One added read-only is called in place, and stays while a run removes it.
    int64_t inPlace = 0;
    // Read-only storage runs the same callable each time, so calls goes 1, then 2. Removing it
    // during the second run still returns 2, and the third run fails.
    inPlace = service.addReadOnly([&, calls = 0](const Variant&) mutable {
        if (++calls == 2) {
            EXPECT_TRUE(service.remove(inPlace));
        }
        return std::to_string(calls);
    });
    const std::string inPlaceParams = R"({"params":{"callbackId":)" + std::to_string(inPlace) + "}}";
    EXPECT_EQ(run(service, inPlaceParams), R"({"result":0,"data":1})");
    EXPECT_EQ(run(service, inPlaceParams), R"({"result":0,"data":2})");
    EXPECT_THROW(run(service, inPlaceParams), GenericException);
}

TEST(CallbacksServiceTest, TheHandWrittenOperationTextIsTheOperationsOwnOverEveryMember)
{
    // The task proxy writes the address of each task callback by hand, twice per task.
    for (const char* name : {"Printers", "", "with \"quotes\" and \\ and \u00e9"}) {
        SCOPED_TRACE(name);
        CallbacksService service(name);
        // Alongside a reserved id, ids never handed out are used, up to INT64_MAX, to exercise
        // large numbers.
        for (const int64_t id : {service.reserve(), int64_t{1} << 40, INT64_MAX}) {
            // The prefix shows that appendOperationJson appends to the string rather than
            // replacing it.
            std::string written = "prefix ";
            service.appendOperationJson(written, id);
            const std::string serialized = service.operation(id).toJson();
            EXPECT_EQ(written, "prefix " + serialized);
            // substr(7) drops the 7-byte "prefix ".
            const Variant byHand = Json::parse(written.substr(7));
            const Variant byWriter = Json::parse(serialized);
            // forEachField walks every member of Operation, so any member missing from the
            // hand-written text fails ASSERT_TRUE.
            Vorn::Test::forEachField<Operation>([&](const auto& field) {
                ASSERT_TRUE(byHand.contains(field.key)) << field.key;
                EXPECT_EQ(byHand[field.key].toJson(), byWriter[field.key].toJson()) << field.key;
            });
        }
    }
}
