/*
 * Tests Params, which reads a params JSON text or Variant against a ParamList. Each Param gives a
 * kind (text, integer, boolean, number, object, array, map or value) and modifiers that widen or
 * narrow what it takes. Each refusal is a ServiceException with the reference "invalidOperation"
 * and a message naming the parameter path, what was expected and what came. The helper readP runs
 * one parameter "p" and returns either its value as JSON or the error text, so most tests are
 * tables of cases. Other tests check defaults, an empty name, and that views taken from Params
 * outlive them.
 */
#include <Vorn/Platform/InvalidOperationException.h>
#include <Vorn/Platform/Params.h>

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

using namespace Vorn;
using namespace Vorn::Platform;

namespace {

/// The read value of the one parameter "p" as JSON, or the error's text; every error must be the
/// caller's ("invalidOperation").
std::string readP(const Param& param, const std::string& text)
{
    // The list is a named local because Params keep a pointer to it. It lives until readP returns,
    // after the value has been turned into JSON.
    const ParamList list = {param};
    try {
        const Params params = Params::parse(list, text, {"Svc", "op", ""});
        return params.value("p").toJson();
    } catch (const ServiceException& error) {
        // Checked inside the catch, so an error of another reference fails the case but still
        // returns its text for the comparison.
        EXPECT_EQ(error.errorRef(), "invalidOperation") << error.what();
        return std::string("error: ") + error.what();
    }
}

std::string nested(int depth)
{
    // nested(3) gives "[[[]]]", an array nested three levels deep.
    return std::string(depth, '[') + std::string(depth, ']');
}

/// Whether params can be read against a list given as `List`: the params keep a pointer to their
/// list, so a temporary one would leave them pointing at nothing.
template <class List>
concept ReadableAgainst = requires(List&& list, const Variant& value, std::string_view text)
{
    Params::read(std::forward<List>(list), value, Operation{});
    Params::parse(std::forward<List>(list), text, Operation{});
};
// Lists passed by lvalue reference, const or not, are accepted by both read and parse.
static_assert(ReadableAgainst<const ParamList&> && ReadableAgainst<ParamList&>);
// Lists passed by value are rejected at compile time, so passing a temporary list cannot compile.
static_assert(!ReadableAgainst<ParamList> && !ReadableAgainst<const ParamList>,
              "a temporary parameter list would not outlive the params read against it");

} // namespace

TEST(ParamsTest, ABoundOfBytesCountsATextsOwnBytesAndAnyOtherValueAsItsJsonText)
{
    // Texts count their UTF-8 bytes. Other values count their JSON text, so 1234 read as text is 4
    // bytes, "é" is 2 bytes, and ["a","bc"] is 10 bytes.
    const std::string tooLong = "error: Parameter is too long | parameter=p | bytes=";
    const struct {
        Param param;
        std::string params;
        std::string result;
    } cases[] = {
        {Param::text("p").atMostBytes(3), R"({"p":"abc"})", R"("abc")"},
        {Param::text("p").atMostBytes(3), R"({"p":"abcd"})", tooLong + "4 | maximum=3"},
        {Param::text("p").atMostBytes(3), R"({"p":1234})", tooLong + "4 | maximum=3"},
        {Param::text("p").atMostBytes(2), R"({"p":"é"})", R"("é")"},
        // A JSON string held by a value parameter counts with its quotes, as its JSON text does.
        {Param::value("p").atMostBytes(5), R"({"p":"abc"})", R"("abc")"},
        {Param::value("p").atMostBytes(4), R"({"p":"abc"})", tooLong + "5 | maximum=4"},
        {Param::value("p").atMostBytes(7), R"({"p":{"a":1}})", R"({"a":1})"},
        {Param::value("p").atMostBytes(6), R"({"p":{"a":1}})", tooLong + "7 | maximum=6"},
        {Param::value("p").nullAs(Variant()).atMostBytes(1), R"({"p":null})", "null"},
        {Param::array("p", Param::text("")).atMostBytes(9), R"({"p":["a","b"]})", R"(["a","b"])"},
        {Param::array("p", Param::text("")).atMostBytes(9), R"({"p":["a","bc"]})", tooLong + "10 | maximum=9"},
    };
    // Each case is reported with its params text, so a failing row can be found.
    for (const auto& c : cases) {
        EXPECT_EQ(readP(c.param, c.params), c.result) << c.params;
    }
}

TEST(ParamsTest, ChecksBeyondTheKindRefuseWithTheirOwnExpectedTextAndTheValueAsRead)
{
    // A check that only returns false leaves error empty. The message then carries no error= part,
    // as in the p[1] case below.
    const auto nonEmpty = [](const Variant& read, std::string&) { return !read.string().empty(); };
    // Text the check writes to error is appended after "error=", as in the refused URL case.
    const auto url = [](const Variant& read, std::string& error) {
        error = "no scheme | url=" + std::string(read.string());
        return read.string().starts_with("ws://");
    };
    // describedAs replaces the expected text. The got part shows the value as it came, e.g. 61.0
    // rather than 61.
    const std::string seconds = "error: Invalid parameter | parameter=p | expected=whole seconds | got=";
    const std::string op = R"(error: Invalid parameter | parameter=p | expected="=", "equals" or "iequals" | got=)";
    const struct {
        Param param;
        std::string params;
        std::string result;
    } cases[] = {
        {Param::integer("p", 0, 60).takingWholeFloats().describedAs("whole seconds"), R"({"p":60.0})", "60"},
        {Param::integer("p", 0, 60).takingWholeFloats().describedAs("whole seconds"), R"({"p":6e1})", "60"},
        {Param::integer("p", 0, 60).takingWholeFloats().describedAs("whole seconds"), R"({"p":1.5})", seconds + "1.5"},
        {Param::integer("p", 0, 60).takingWholeFloats().describedAs("whole seconds"), R"({"p":61.0})",
         seconds + "61.0"},
        {Param::text("p").takingScalars().oneOf({"=", "equals", "iequals"}), R"({"p":"equals"})", R"("equals")"},
        {Param::text("p").takingScalars().oneOf({"=", "equals", "iequals"}), R"({"p":"like"})", op + R"("like")"},
        // The value as read: true as the text "1", null as the empty text.
        {Param::text("p").takingScalars().oneOf({"=", "equals", "iequals"}), R"({"p":true})", op + R"("1")"},
        {Param::text("p").takingScalars().oneOf({"=", "equals", "iequals"}), R"({"p":null})", op + R"("")"},
        {Param::text("p").takingScalars().oneOf({"=", "equals", "iequals"}), R"({"p":{}})",
         "error: Invalid parameter | parameter=p | expected=a text, a number, true or false | got=an object"},
        {Param::array("p", Param::text("").takingScalars().checkedBy("a name, not empty", nonEmpty)),
         R"({"p":["a",null]})", R"(error: Invalid parameter | parameter=p[1] | expected=a name, not empty | got="")"},
        {Param::text("p").checkedBy("a URL", url), R"({"p":"ws://h"})", R"("ws://h")"},
        {Param::text("p").checkedBy("a URL", url), R"({"p":"h"})",
         "error: Invalid parameter | parameter=p | expected=a URL | error=no scheme | url=h"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(readP(c.param, c.params), c.result) << c.params;
    }
}

TEST(ParamsTest, EachKindTakesWhatItSaysAndRefusesTheRestNamingIt)
{
    struct Case {
        Param param;
        std::string params;
        std::string result; // the value read, or the error's text
    };
    // The shared prefixes of the integer-range and boolean refusals; each case appends what came.
    const std::string port = "error: Invalid parameter | parameter=p | expected=an integer from 0 to 65535 | got=";
    const std::string truth = "error: Invalid parameter | parameter=p | expected=true, false, 1 or 0, or the text "
                              "\"true\", \"false\", \"1\" or \"0\" | got=";
    const Case cases[] = {
        {Param::text("p"), R"({"p":"a"})", R"("a")"},
        {Param::text("p"), R"({"p":5})", R"("5")"},
        {Param::text("p"), R"({"p":1.50})", R"("1.5")"},
        {Param::text("p"), R"({"p":99999999999999999999})", R"("99999999999999999999")"},
        {Param::text("p"), R"({"p":1e400})", R"("1e400")"},
        {Param::text("p"), R"({"p":true})",
         "error: Invalid parameter | parameter=p | expected=a text or a number | got=true"},
        {Param::text("p"), R"({"p":null})",
         "error: Invalid parameter | parameter=p | expected=a text or a number | got=null"},
        {Param::text("p"), R"({})", "error: Missing parameter | parameter=p | expected=a text or a number"},
        {Param::text("p"), R"({"p":{"a":1}})",
         "error: Invalid parameter | parameter=p | expected=a text or a number | got=an object"},
        {Param::text("p"), "{\"p\":\"a\xff\"}",
         "error: Invalid parameter | parameter=p | expected=a text or a number | got=\"a\\xFF\" | error=the text "
         "is no UTF-8"},
        {Param::text("p"), R"({"p":"\ud800"})", "\"\xEF\xBF\xBD\""}, // the reader's replacement character
        {Param::text("p"), R"({"p":"a\u0000b"})",
         "error: Invalid parameter | parameter=p | expected=a text or a number | got=\"a\\x00b\" | error=the text "
         "holds a NUL character"},
        {Param::text("p").keepingNul(), R"({"p":"a\u0000b"})", R"("a\u0000b")"},
        {Param::text("p").takingScalars(), R"({"p":true})", R"("1")"},
        {Param::text("p").takingScalars(), R"({"p":null})", R"("")"},
        {Param::text("p").optional("x"), R"({"p":null})", R"("x")"},
        {Param::integer("p", 0, 65535), R"({"p":8080})", "8080"},
        {Param::integer("p", 0, 65535), R"({"p":65536})", port + "65536"},
        {Param::integer("p", 0, 65535), R"({"p":4294975376})", port + "4294975376"},
        {Param::integer("p", 0, 65535), R"({"p":-1})", port + "-1"},
        {Param::integer("p", 0, 65535), R"({"p":"8080"})", port + "\"8080\""},
        {Param::integer("p", 0, 65535), R"({"p":8080.0})", port + "8080.0"},
        {Param::integer("p", 0, 65535), R"({"p":true})", port + "true"},
        {Param::integer("p", 0, 65535), R"({"p":1e400})", port + "1e400"},
        {Param::integer("p", 0, 65535).takingText(), R"({"p":18446744073709551616})", port + "18446744073709551616"},
        {Param::integer("p", 0, 65535).droppingFraction(), R"({"p":2.7})", "2"},
        {Param::integer("p", 0, 65535).takingText(), R"({"p":"8080"})", "8080"},
        {Param::integer("p", 0, 65535).takingText(), R"({"p":"-8080"})", port + "\"-8080\""},
        {Param::integer("p", 0, 65535).takingText(), R"({"p":"4294975376"})", port + "\"4294975376\""},
        {Param::integer("p", 0, 65535).takingText(), R"({"p":"80x"})", port + "\"80x\""},
        {Param::integer("p").takingText(), R"({"p":"18446744073709551616"})",
         "error: Invalid parameter | parameter=p | expected=an integer | got=\"18446744073709551616\""},
        {Param::integer("p", 0, 65535).takingText(), R"({"p":" 80"})", port + "\" 80\""},
        {Param::integer("p", 0, 65535).takingText(), R"({"p":"8-0"})", port + "\"8-0\""},
        {Param::integer("p", 0, 65535).takingText(), R"({"p":""})", port + "\"\""},
        {Param::integer("p", 0, 65535).droppingFraction(), R"({"p":1e300})", port + "1e+300"},
        {Param::integer("p").optional(1), R"({})", "1"},
        {Param::integer("p").optional(1), R"({"p":null})", "1"},
        {Param::integer("p"), R"({"p":9223372036854775807})", "9223372036854775807"},
        {Param::boolean("p"), R"({"p":1})", "true"},
        {Param::boolean("p"), R"({"p":false})", "false"},
        // The texts of a truth value are read as it; any other text or number is refused, not read as false.
        {Param::boolean("p"), R"({"p":2})", truth + "2"},
        {Param::boolean("p"), R"({"p":"true"})", "true"},
        {Param::boolean("p"), R"({"p":"1"})", "true"},
        {Param::boolean("p"), R"({"p":"false"})", "false"},
        {Param::boolean("p"), R"({"p":"0"})", "false"},
        {Param::boolean("p"), R"({"p":"True"})", truth + "\"True\""},
        {Param::boolean("p"), R"({"p":"yes"})", truth + "\"yes\""},
        {Param::boolean("p"), R"({"p":""})", truth + "\"\""},
        {Param::boolean("p"), R"({"p":" 1"})", truth + "\" 1\""},
        {Param::number("p", 0, 100), R"({"p":2.5})", "2.5"},
        {Param::number("p", 0, 100), R"({"p":101})",
         "error: Invalid parameter | parameter=p | expected=a number from 0 to 100 | got=101"},
        {Param::object("p", {Param::integer("port", 0, 65535)}), R"({"p":{"port":"x","other":[]}})",
         "error: Invalid parameter | parameter=p.port | expected=an integer from 0 to 65535 | got=\"x\""},
        {Param::object("p", {Param::integer("port", 0, 65535)}), R"({"p":{"port":1,"other":[]}})", R"({"port":1})"},
        {Param::array("p", Param::text("")), R"({"p":["a",1]})", R"(["a","1"])"},
        {Param::array("p", Param::text("")), R"({"p":["a",{}]})",
         "error: Invalid parameter | parameter=p[1] | expected=a text or a number | got=an object"},
        {Param::map("p", Param::integer("")), R"({"p":{"a":1,"b":"2"}})",
         "error: Invalid parameter | parameter=p.b | expected=an integer | got=\"2\""},
        {Param::value("p"), "{\"p\":" + nested(maxParamsDepth - 1) + "}", nested(maxParamsDepth - 1)},
        // A number the reader cannot hold, found where it stands; one a double holds, however small, kept.
        {Param::value("p"), R"({"p":{"a":[1,1e400]}})",
         "error: Invalid parameter | parameter=p.a[1] | expected=a JSON value | got=1e400 | error=a number out of "
         "range"},
        {Param::value("p"), R"({"p":-1e-400})",
         "error: Invalid parameter | parameter=p | expected=a JSON value | got=-1e-400 | error=a number out of range"},
        {Param::value("p"), R"({"p":["1e400",1e-310]})", R"(["1e400",1e-310])"},
        {Param::value("p"), "{\"p\":" + nested(maxParamsDepth) + "}",
         "error: Invalid parameter | parameter=p | expected=a JSON value | got=an array | error=nested too deep"},
        {Param::value("p"), "{\"p\":{\"k\":[\"\xc3\"]}}",
         "error: Invalid parameter | parameter=p | expected=a JSON value | got=an object | error=a text is no "
         "UTF-8"},
        {Param::integer("p"), "[1]", "error: Invalid parameters | expected=an object | got=an array"},
        {Param::integer("p"), R"({"p":)", "error: Invalid parameters | error=Invalid character #0 at 6"},
    };
    // SCOPED_TRACE names the params text of a failing row.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        EXPECT_EQ(readP(c.param, c.params), c.result);
    }
}

TEST(ParamsTest, WhatCameIsShownShortAndReadable)
{
    // Built by appending: g++ 12 at -O3 takes the sum of temporaries for a write past a short text.
    std::string cut = "\"";
    cut.append(59, 'x').append("\"...");
    // A 1 MiB text is shown as a quote, 59 characters and "\"...", so messages stay short whatever
    // came.
    EXPECT_EQ(describeValue(Variant(std::string(1 << 20, 'x'))), cut);
    // Quote, backslash and newline are escaped, a complete multibyte sequence passes through
    // unchanged, and the trailing incomplete one is shown as \x escapes.
    EXPECT_EQ(describeValue(Variant(std::string("\"\\\n\xe2\x82\xac\xe2\x82"))),
              "\"\\\"\\\\\\x0A\xe2\x82\xac\\xE2\\x82\"");
    EXPECT_EQ(describeValue(Variant(int64_t(-5))), "-5");
}

TEST(ParamsTest, AnAbsentOptionalObjectReadsAsItsMembersFallbacks)
{
    // An optional object whose fallback is a null Variant, with members that have fallbacks of
    // their own.
    const ParamList list = {Param::object("tls", {Param::boolean("verifyPeer").optional(true),
                                                  Param::integer("minProtocol", 0, 10).optional(4)})
                                .optional(Variant())};
    const Params params = Params::parse(list, "{}", {"Svc", "op", ""});
    // has() reports the object absent, yet object() still answers with the members' fallbacks.
    EXPECT_FALSE(params.has("tls"));
    EXPECT_TRUE(params.object("tls").boolean("verifyPeer"));
    EXPECT_EQ(params.object("tls").integer("minProtocol"), 4);
}

TEST(ParamsTest, AnEmptyNameReadsTheParamsThemselves)
{
    struct Case {
        Param param;
        std::string params;
        std::string result;
    };
    const std::string text = "error: Invalid parameter | parameter=params | expected=a text or a number | got=";
    const std::string nestedTooDeep = "error: Invalid parameter | parameter=params | expected=a JSON value | got=an "
                                      "array | error=nested too deep";
    // With an empty name the whole params value is read, and messages name it "params". Because of
    // that, these cases call parse directly instead of readP.
    const Case cases[] = {
        {Param::text(""), R"("Sample")", R"("Sample")"},
        {Param::text(""), "17", R"("17")"},
        {Param::text(""), R"({"name":"Sample"})", text + "an object"},
        // Null and no params at all are the same absent value.
        {Param::text(""), "null", "error: Missing parameter | parameter=params | expected=a text or a number"},
        {Param::text(""), "", "error: Missing parameter | parameter=params | expected=a text or a number"},
        {Param::integer("", 1, 9), "10",
         "error: Invalid parameter | parameter=params | expected=an integer from 1 to 9 "
         "| got=10"},
        {Param::value("").optional(Variant()), "", "null"},
        {Param::value("").optional(Variant()), "[1,{}]", "[1,{}]"},
        {Param::value("").optional(Variant()), nested(maxParamsDepth), nested(maxParamsDepth)},
        {Param::value("").optional(Variant()), nested(maxParamsDepth + 1), nestedTooDeep},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        const ParamList list = {c.param};
        std::string result;
        try {
            result = Params::parse(list, c.params, {"Svc", "op", ""}).value("").toJson();
        } catch (const ServiceException& error) {
            EXPECT_EQ(error.errorRef(), "invalidOperation") << error.what();
            result = std::string("error: ") + error.what();
        }
        EXPECT_EQ(result, c.result);
    }
}

TEST(ParamsTest, ValuesReadAsAnotherKindAnswerAsReadAtEveryLevelAndOutliveTheParams)
{
    // Every parameter here reads some values as another kind: scalars as text, text as an integer,
    // numbers as text, 0 or 1 as booleans.
    const ParamList list = {
        Param::map("pairs", Param::text("").takingScalars()),
        Param::object("o", {Param::integer("n").takingText(), Param::text("t"), Param::boolean("b")}),
        Param::array("items", Param::object("", {Param::boolean("on"), Param::number("x", 0, 10)})),
        Param::array("names", Param::text("").takingScalars()),
    };
    const std::string text = R"({"pairs":{"a":"x","b":5,"c":true,"d":null},"o":{"n":"7","t":2.5,"b":0,"extra":1},
        "items":[{"on":1,"x":3},{"on":false,"x":2.5}],"names":["a",2,null]})";
    // The Params live only inside this lambda, so the views returned in the tuple must hold their
    // own data.
    const auto [object, items, names] = [&] {
        const Params params = Params::parse(list, text, {"Svc", "op", ""});
        std::vector<std::string> pairs;
        for (const Variant::Member& member : params.members("pairs"))
            pairs.push_back(member.first + "=" + std::string(member.second.string()));
        // takingScalars shows 5 as "5", true as "1" and null as "".
        EXPECT_EQ(pairs, (std::vector<std::string>{"a=x", "b=5", "c=1", "d="}));
        // Every member answers as read: "7" becomes 7, 2.5 becomes "2.5" and 0 becomes false, and
        // the undeclared "extra" is gone.
        EXPECT_EQ(params.value("o").toJson(), R"({"b":false,"n":7,"t":"2.5"})");
        return std::tuple{params.object("o"), params.array("items"), params.array("names")};
    }();
    // The params and their text are gone: the views hold what they answer from.
    EXPECT_EQ(object.integer("n"), 7);
    EXPECT_EQ(object.text("t"), "2.5");
    EXPECT_FALSE(object.boolean("b"));
    ASSERT_EQ(items.size(), 2U);
    EXPECT_TRUE(items[0].boolean("on"));
    EXPECT_EQ(items[0].number("x"), 3.0);
    EXPECT_FALSE(items[1].boolean("on"));
    ASSERT_EQ(names.size(), 3U);
    EXPECT_EQ(names[0].self(), Variant("a"));
    EXPECT_EQ(names[1].self(), Variant("2"));
    EXPECT_EQ(names[2].self(), Variant(""));
}

TEST(ParamsTest, OneValueReadByTwoParametersAnswersAsEachReadsIt)
{
    // Params made in code may hold one object in two places, each read by a parameter of its own.
    Variant shared = Variant::makeMap();
    // The same map object is stored under "a" and under "b" of the params.
    shared.setAt("n", 1);
    Variant params = Variant::makeMap();
    params.setAt("a", shared);
    params.setAt("b", shared);
    const ParamList list = {Param::object("a", {Param::text("n")}), Param::object("b", {Param::boolean("n")})};
    // read() takes a Variant already built in code, not a JSON text.
    const Params read = Params::read(list, params, {"Svc", "op", ""});
    // Reading n as text for "a" does not change what "b" sees: the same 1 reads as "1" here and as
    // true there.
    EXPECT_EQ(read.value("a").toJson(), R"({"n":"1"})");
    EXPECT_EQ(read.value("b").toJson(), R"({"n":true})");
    EXPECT_TRUE(read.object("b").boolean("n"));
}

TEST(ParamsTest, TextViewsAnswerAsTextDoesWithoutACopyAndAnEmptyObjectStillMissesWhatItRequires)
{
    const ParamList list = {Param::text("sent"),
                            Param::text("number"),
                            Param::text("flag").takingScalars(),
                            Param::text("none").takingScalars(),
                            Param::text("absent").optional("fallback"),
                            Param::text("unset").optional(Variant()),
                            Param::object("o", {Param::integer("n").optional(3), Param::text("t").optional("")})};
    // Only a copy of read leaves the lambda, along with a view taken from the original.
    const auto [params, viewed] = [&] {
        const Params read = Params::parse(
            list, R"({"sent":"caf\u00e9","number":12345678901234567890123,"flag":true,"none":null,"o":{}})",
            {"Svc", "op", ""});
        return std::pair{read, read.textView("number")};
    }();
    // textView answers like text() for each case: a sent text, a long number, scalars taken as
    // text, a fallback and an optional with no fallback.
    for (const char* name : {"sent", "number", "flag", "none", "absent", "unset"})
        EXPECT_EQ(params.textView(name), params.text(name)) << name;
    EXPECT_EQ(params.textView("sent"), "caf\xC3\xA9");
    // The view still reads the digits after the original Params are gone, because the copy keeps
    // the storage it points into.
    EXPECT_EQ(viewed, "12345678901234567890123"); // the copy of the params keeps what it views
    EXPECT_EQ(params.textView("flag"), "1");
    EXPECT_EQ(params.textView("none"), "");
    EXPECT_EQ(params.textView("absent"), "fallback");
    EXPECT_EQ(params.object("o").integer("n"), 3);

    // An object with no members is read as quickly, and what it must hold is still missed, named.
    const ParamList required = {Param::object("o", {Param::integer("n"), Param::text("t").optional("")})};
    // Both an empty object and one holding only t must fail on the missing o.n.
    for (const char* text : {R"({"o":{}})", R"({"o":{"t":"x"}})"}) {
        try {
            Params::parse(required, text, {"Svc", "op", ""});
            // Reached only if parse accepted the object, which fails the test.
            ADD_FAILURE() << text;
        } catch (const ServiceException& error) {
            EXPECT_NE(std::string(error.what()).find("Missing parameter | parameter=o.n | expected=an integer"),
                      std::string::npos)
                << error.what();
        }
    }
}
