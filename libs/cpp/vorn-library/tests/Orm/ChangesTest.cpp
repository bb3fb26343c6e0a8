/*
 * Tests ORM change records and the objects-changed event that carries them: event naming, JSON
 * parsing and exact round trips, the created and updated queries, and HandlerBuilder routing each
 * class's changes to its own handler. It also checks the builder's refusals and that dispatch
 * stops once the connection is released.
 */
#include "OrmTestModel.h"
#include "support/CaptureLog.h"
#include "support/TestSupport.h"

#include <Vorn/Events/Manager.h>
#include <Vorn/Json/Reader.h>
#include <Vorn/Orm/Changes/EventObjectsChanged.h>
#include <Vorn/Orm/Changes/HandlerBuilder.h>
#include <Vorn/Orm/Exception.h>

#include <gtest/gtest.h>

using Vorn::Orm::Changes::Change;
using Vorn::Orm::Changes::EventObjectsChanged;

namespace {

Vorn::Variant json(const std::string& text)
{
    return Vorn::Json::parse(text);
}

} // namespace

TEST(OrmChanges, ChangesAndTheirJson)
{
    EXPECT_EQ(EventObjectsChanged::name("model"), "orm.model.objectsChanged");
    // With action 0, updated() is true only for columns listed under "columns".
    Change updated(json(R"({"id":5,"action":0,"columns":{"A":1}})"));
    EXPECT_TRUE(updated.updated("A"));
    EXPECT_FALSE(updated.updated("B"));
    // With action 1, created() holds and updated() is false even for a listed column.
    Change created(json(R"({"id":6,"action":1,"columns":{"A":1}})"));
    EXPECT_FALSE(created.updated("A"));
    EXPECT_TRUE(created.created());
    EXPECT_EQ(updated.toJson(), R"({"id":5,"action":0,"columns":{"A":1}})");
    // A change without "columns" is rejected.
    EXPECT_THROW(Change(json(R"({"id":5,"action":0})")), Vorn::InvalidOperationException);

    const std::string text =
        R"({"objects":{"person":[{"id":1,"action":2,"columns":{}},{"id":2,"action":0,"columns":{"NAME":"x"}}]}})";
    EventObjectsChanged event(json(text));
    // Serialising gives back the exact input text, key order included.
    EXPECT_EQ(event.toJson(), text);
    EXPECT_TRUE(EventObjectsChanged(json(R"({"objects":null})")).changes().empty());
}

TEST(OrmChanges, HandlersPerClass)
{
    Vorn::Orm::Model::Model model;
    OrmTest::defineAll(model);
    model.setConfigured();
    auto log = std::make_shared<Vorn::Test::CaptureLog>();
    Vorn::Events::Manager events(log);

    std::vector<std::string> seen;
    Vorn::Orm::Changes::HandlerBuilder builder(model);
    // on() returns the builder, so registrations chain.
    builder.on("Person", [&](const Change& c) { seen.push_back("person " + std::to_string(c.id())); })
        .on("Employee", [&](const Change& c) { seen.push_back("employee " + std::to_string(c.id())); });
    EXPECT_EQ(Vorn::Test::messageOf([&] { builder.on("Person", [](const Change&) {}); }),
              "HandlerBuilder: Handler is already set. | class=Person");
    // Registered with an empty second argument, which the expected message below ties to having no
    // DB class.
    model._addClassInternal("NoDb", "", "t", {});
    EXPECT_EQ(Vorn::Test::messageOf([&] { builder.on("NoDb", [](const Change&) {}); }),
              "HandlerBuilder: Class cannot be used because it has no DB class set. | class=NoDb");

    auto connection = builder.connect(events);
    events.raise(
        EventObjectsChanged::name("model"),
        EventObjectsChanged(json(R"({"objects":{"note":[{"id":9,"action":0,"columns":{}}],)"
                                 R"("person":[{"id":1,"action":0,"columns":{}},{"id":2,"action":2,"columns":{}}]}})")));
    // "note" has no handler and is skipped; both person changes reach the handler in listed order,
    // whatever their action.
    EXPECT_EQ(seen, (std::vector<std::string>{"person 1", "person 2"}));

    // Dropping the connection returned by connect() ends the subscription.
    connection.reset();
    events.raise(EventObjectsChanged::name("model"),
                 EventObjectsChanged(json(R"({"objects":{"person":[{"id":3,"action":0,"columns":{}}]}})")));
    EXPECT_EQ(seen.size(), 2u) << "the subscription ends with its connection";
}
