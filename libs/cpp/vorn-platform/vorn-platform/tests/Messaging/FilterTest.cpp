// Subscription filters: parsing into conditions, the canonical text, and what a filter matches
// (through the router, against message params).
#include "BrokerTestSupport.h"

#include <gtest/gtest.h>
#include <Vorn/Json/Reader.h>
#include <VornPlatform/Messaging/Filter.h>
#include <VornPlatform/Messaging/FilterSyntaxErrorException.h>

namespace {

using namespace VornPlatform::Messaging;
using VornPlatform::Messaging::Broker::Test::RouterFixture;

// parseFilter then filterToText gives one canonical form. Keys are ordered param, op, value.
// "equals" becomes "=" while "iequals" stays. A numeric param such as 7 becomes the string "7".
// Unknown keys like "extra" are dropped, and null and 1.5 values are kept as they are.
TEST(FilterTest, ParsesToCanonicalText)
{
    struct Case {
        const char* filter;
        const char* text;
    };
    for (const Case& c : {
             Case{"[]", "[]"},
             {R"([{"op":"equals","value":"done","param":"job.state"}])",
              R"([{"param":"job.state","op":"=","value":"done"}])"},
             {R"([{"op":"=","value":"done","param":"job.state"}])",
              R"([{"param":"job.state","op":"=","value":"done"}])"},
             {R"([{"op":"iequals","value":5,"param":7,"extra":true}])", R"([{"param":"7","op":"iequals","value":5}])"},
             {R"([{"op":"=","value":null,"param":"a"},{"op":"=","value":1.5,"param":"b"}])",
              R"([{"param":"a","op":"=","value":null},{"param":"b","op":"=","value":1.5}])"},
         }) {
        // Labels any failure with the filter being parsed.
        SCOPED_TRACE(c.filter);
        EXPECT_EQ(filterToText(parseFilter(Vorn::Json::parse(c.filter))), c.text);
    }
}

// Every refusal carries the prefix "Filter syntax error: " in front of the reason. Operators are
// matched exactly, so "==" and "EQUALS" are both refused. A missing op, value or param names the
// key, and an input that is not an array fails with the Variant error from iterating or indexing
// it.
TEST(FilterTest, RefusesWithReasons)
{
    struct Case {
        const char* filter;
        const char* message;
    };
    for (const Case& c : {
             Case{R"([{"op":"==","value":1,"param":"a"}])", "Filter syntax error: Invalid operator: =="},
             {R"([{"op":"EQUALS","value":1,"param":"a"}])", "Filter syntax error: Invalid operator: EQUALS"},
             {R"([{"value":1,"param":"a"}])", "Filter syntax error: Variant: key not set | key=op"},
             {R"([{"op":"=","param":"a"}])", "Filter syntax error: Variant: key not set | key=value"},
             {R"([{"op":"=","value":1}])", "Filter syntax error: Variant: key not set | key=param"},
             // A single condition instead of an array: its first member value is a string, not an object.
             {R"({"op":"=","value":1,"param":"a"})",
              "Filter syntax error: Variant: Invalid operation | operation=Vorn::Variant::operator [] | type=string | "
              "value=\"=\""},
             {"null", "Filter syntax error: Variant: You cannot iterate the type 'null'"},
             {R"("a")", "Filter syntax error: Variant: You cannot iterate the type 'string'"},
         }) {
        SCOPED_TRACE(c.filter);
        const Vorn::Variant filter = Vorn::Json::parse(c.filter);
        // The filter is parsed once here, then checked for both the exception type and its exact
        // message.
        EXPECT_THROW(parseFilter(filter), FilterSyntaxErrorException);
        EXPECT_EQ(Vorn::Test::messageOf([&] { parseFilter(filter); }), c.message);
    }
}

// Values match by their text. The value 5 matches 5, "5" and 5.0, and 1 matches true, but "1.0"
// does not match 1. Both "" and null match a null param. "job.state" is followed through nested
// objects; a literal key "job.state" or a non-object "job" does not match. "=" is case-sensitive;
// "iequals" ignores case for "Done" but not for the non-ASCII letters here. Objects and arrays
// never match a string. An empty filter matches anything, and every condition must hold for a
// match.
TEST(FilterTest, ComparesAsText)
{
    struct Case {
        const char* filter;
        const char* params;
        bool matches;
    };
    for (const Case& c : {
             Case{R"([{"op":"=","value":5,"param":"n"}])", R"({"n":5})", true},
             {R"([{"op":"=","value":5,"param":"n"}])", R"({"n":"5"})", true},
             {R"([{"op":"=","value":5,"param":"n"}])", R"({"n":5.0})", true},
             {R"([{"op":"=","value":1,"param":"n"}])", R"({"n":true})", true},
             {R"([{"op":"=","value":"1.0","param":"n"}])", R"({"n":1})", false},
             {R"([{"op":"=","value":"","param":"n"}])", R"({"n":null})", true},
             {R"([{"op":"=","value":null,"param":"n"}])", R"({"n":null})", true},
             {R"([{"op":"=","value":"done","param":"job.state"}])", R"({"job":{"state":"done"}})", true},
             {R"([{"op":"=","value":"done","param":"job.state"}])", R"({"job":"done"})", false},
             {R"([{"op":"=","value":"done","param":"job.state"}])", R"({"job":{}})", false},
             {R"([{"op":"=","value":"done","param":"job.state"}])", R"({"job.state":"done"})", false},
             {R"([{"op":"=","value":"Done","param":"s"}])", R"({"s":"done"})", false},
             {R"([{"op":"iequals","value":"Done","param":"s"}])", R"({"s":"DONE"})", true},
             {R"([{"op":"iequals","value":"Done","param":"s"}])", R"({"s":"done"})", true},
             {R"([{"op":"iequals","value":"ÄB","param":"s"}])", R"({"s":"äb"})", false},
             {R"([{"op":"=","value":"x","param":"s"}])", R"({"s":{"a":1}})", false},
             {R"([{"op":"=","value":"x","param":"s"}])", R"({"s":["x"]})", false},
             {R"([])", R"({"anything":1})", true},
             {R"([{"op":"=","value":1,"param":"a"},{"op":"=","value":2,"param":"b"}])", R"({"a":1,"b":2})", true},
             {R"([{"op":"=","value":1,"param":"a"},{"op":"=","value":2,"param":"b"}])", R"({"a":1,"b":3})", false},
         }) {
        SCOPED_TRACE(std::string(c.filter) + " ~ " + c.params);
        // A new router for each case, so no subscription from an earlier case can match. The
        // filter is added under id 1, and match returns the ids that match.
        RouterFixture router;
        router.add(1, c.filter);
        EXPECT_EQ(router.match(c.params), c.matches ? std::vector<int64_t>{1} : std::vector<int64_t>{});
    }
}

} // namespace
