/*
 * Tests the JSON reader. parse reads the first value of a text and ignores what follows it, while
 * parseWhole also refuses non-blank text after the value. toJson writes maps with keys in order
 * and keeps the last of a repeated key. Bad text raises ParserException or GenericException with
 * fixed messages and codes, and maxNestingDepth bounds nesting for both reading and writing.
 * Randomised cases compare number reading with std::from_chars. Further cases check that values
 * taken from a document keep its data and change independently, that long keys are freed, and that
 * NumbersAsSent keeps numbers as text where asked.
 */
#include <Vorn/Format.h>
#include <Vorn/Json.h>

#include <gtest/gtest.h>
#include <support/TestSupport.h>

#include <atomic>
#include <charconv>
#include <cstring>
#include <malloc.h>
#include <thread>
#include <vector>

using Vorn::Variant;
using Type = Variant::Type;

namespace {

// Builds deeply nested mixed text; a count of zero or less gives an empty string.
std::string repeated(const std::string& text, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += text;
    return out;
}

} // namespace

TEST(JsonReaderTest, ReadsValues)
{
    struct Case {
        std::string text;
        Type type;
        std::string json;
    };
    // An empty or blank text is null, and so is one after a value's end. Trailing commas are
    // accepted and a repeated key keeps its last value. An integer is Int32 while it fits, so
    // 2147483647 stays Int32 and 2147483648 becomes Int64. Any fraction or exponent makes a
    // Double.
    const std::vector<Case> cases = {
        {"", Type::Null, "null"},
        {" \t\r\n ", Type::Null, "null"},
        {"nullx", Type::Null, "null"},
        {"{\"a\":1} trailing [", Type::Map, "{\"a\":1}"},
        {"{\"b\":1,\"a\":2,\"b\":3}", Type::Map, "{\"a\":2,\"b\":3}"},
        {"[1,]", Type::Vector, "[1]"},
        {"{\"a\":1,}", Type::Map, "{\"a\":1}"},
        {" [ true , false , null , \"s\" , { } , [ ] ] ", Type::Vector, "[true,false,null,\"s\",{},[]]"},
        {"2147483647", Type::Int32, "2147483647"},
        {"2147483648", Type::Int64, "2147483648"},
        {"-2147483648", Type::Int32, "-2147483648"},
        {"-2147483649", Type::Int64, "-2147483649"},
        {"-9223372036854775808", Type::Int64, "-9223372036854775808"},
        {"007", Type::Int32, "7"},
        {"1e3", Type::Double, "1000"},
        {"1.5", Type::Double, "1.5"},
        {"-0.0", Type::Double, "-0.0"},
        {"\"tab\there\nline\"", Type::String, "\"tab\\there\\nline\""},
        {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", Type::String, "\"\\\"\\\\/\\b\\f\\n\\r\\t\""},
        {"\"a\\u0000b\"", Type::String, "\"a\\u0000b\""},
    };
    // Each text is checked for both the type it yields and the JSON written back.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Variant value = Vorn::Json::parse(c.text);
        EXPECT_EQ(value.type(), c.type);
        EXPECT_EQ(value.toJson(), c.json);
    }
}

TEST(JsonReaderTest, DecodesUnicodeEscapesToUtf8)
{
    struct Case {
        const char* text;
        std::string bytes;
    };
    // A valid surrogate pair becomes one four-byte character. A half with no partner becomes the
    // replacement character, and a character following a lone high half is kept as is.
    for (const Case& c : {
             Case{"\"\\u00e9\"", "\xC3\xA9"},
             {"\"\\u4E2D\"", "\xE4\xB8\xAD"},
             {"\"\\ud83d\\ude00\"", "\xF0\x9F\x98\x80"}, // a pair is one character
             {"\"\\ud83d\"", "\xEF\xBF\xBD"},            // lone high half
             {"\"\\ude00x\"", "\xEF\xBF\xBDx"},          // lone low half
             {"\"\\ud83dx\"", "\xEF\xBF\xBDx"},
             {"\"\\ud83d\\u0041\"", "\xEF\xBF\xBD"
                                    "A"}, // high half followed by another character
             {"\"\\ud83d\\ud83d\\ude00\"", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
             {"\"\xC3\xA9\"", "\xC3\xA9"}, // raw UTF-8 passes unchanged
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Vorn::Json::parse(c.text).string(), c.bytes);
    }
}

TEST(JsonReaderTest, ReportsBadText)
{
    // Parser cases must reach the first handler and Generic cases the second. The kind check
    // inside each handler fails when a case lands in the other.
    enum Kind { Parser, Generic };
    struct Case {
        std::string text;
        Kind kind;
        std::string message;
        int code;
    };
    // One level past the limit. The mixed case below has 300 arrays and 300 objects, 600 levels in
    // all, so arrays and objects count toward the same limit.
    const std::string deep(Vorn::Json::maxNestingDepth + 1, '[');
    const std::vector<Case> cases = {
        {"[,1]", Generic, "Invalid character #44 at 1", 0},
        {"[1 2]", Generic, "Invalid character #93 at 4", 0},
        {"{\"a\" 1}", Generic, "Invalid character #125 at 6", 0},
        {"{a:1}", Generic, "Invalid character #58 at 2", 0},
        {"{\"a\":1 \"b\":2}", Generic, "Invalid character #98 at 8", 0},
        {"tx", Generic, "Invalid character #0 at 2", 0},
        {"@", Generic, "Invalid character #64 at 0", 0},
        {"+1", Generic, "Invalid character #43 at 0", 0},
        {"\"\\q\"", Generic, "Invalid character #34 at 3", 0},
        {"\"\\u12G4\"", Generic, "Invalid character #52 at 6", 0},
        // Truncated text: the error lies one past the end, where there is no byte to show.
        {"tru", Generic, "Invalid character #0 at 4", 0},
        {"[1", Generic, "Invalid character #0 at 3", 0},
        {"{", Generic, "Invalid character #0 at 2", 0},
        {"{\"a\":1", Generic, "Invalid character #0 at 7", 0},
        {"\"abc\\", Generic, "Invalid character #0 at 6", 0},
        {"\"\\u12", Generic, "Invalid character #0 at 6", 0},
        // A NUL byte where a value belongs is no value, not the end of the text.
        {std::string("\0", 1), Generic, "Invalid character #0 at 0", 0},
        {std::string("[1,\0 2]", 7), Generic, "Invalid character #0 at 3", 0},
        {"\"abc", Parser, "Unexpected end", 0},
        {"\"ab\\n", Parser, "Unexpected end", 0},
        {"[\"abc", Parser, "Unexpected end", 0},
        {"9223372036854775808", Parser, "Invalid integer format", 34},
        {"-9223372036854775809", Parser, "Invalid integer format", 34},
        {"-", Parser, "Invalid integer format", 22},
        {"1-2", Parser, "Invalid integer format", 0},
        {"1e999", Parser, "Invalid float format", 34},
        {"1.2.3", Parser, "Invalid float format", 0},
        {"-e", Parser, "Invalid float format", 22},
        {deep, Parser, "Nesting too deep | limit=512", 0},
        {std::string(300, '[') + repeated("{\"a\":", 300), Parser, "Nesting too deep | limit=512", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        try {
            Vorn::Json::parse(c.text);
            // Reached only when the text was accepted.
            ADD_FAILURE() << "no error";
        } catch (const Vorn::Json::ParserException& e) {
            EXPECT_EQ(c.kind, Parser);
            EXPECT_EQ(e.what(), c.message);
            EXPECT_EQ(e.code(), c.code);
        } catch (const Vorn::GenericException& e) {
            EXPECT_EQ(c.kind, Generic);
            EXPECT_EQ(e.what(), c.message);
            EXPECT_EQ(e.code(), c.code);
        }
    }
}

TEST(JsonReaderTest, AcceptsNestingUpToTheLimit)
{
    // The text is exactly maxNestingDepth empty-ended arrays deep, so it must parse without error.
    const int depth = Vorn::Json::maxNestingDepth;
    Variant value = Vorn::Json::parse(std::string(depth, '[') + std::string(depth, ']'));
    int levels = 0;
    // This descends through each vector's first element. The innermost vector is empty and still
    // counts as a level before the loop stops at it.
    for (const Variant* v = &value; v->isVector(); v = v->empty() ? nullptr : &(*v)[0]) {
        ++levels;
        if (v->empty())
            break;
    }
    EXPECT_EQ(levels, depth);
}

TEST(JsonReaderTest, WritesNoValueDeeperThanItReadsAndFindsDeepTextByItsBrackets)
{
    // What the writer writes, the reader takes: a value nested one level beyond its limit is not written.
    const int depth = Vorn::Json::maxNestingDepth;
    for (const bool objects : {false, true}) {
        SCOPED_TRACE(objects ? "objects" : "arrays");
        // The value starts as [1] at level 1. Wrapping it depth - 1 times leaves it exactly depth
        // levels deep, the deepest the reader takes.
        Variant value = Variant::makeVector();
        value.push_back(1);
        for (int level = 1; level < depth; ++level) {
            Variant outer = objects ? Variant::makeMap() : Variant::makeVector();
            if (objects)
                outer.setAt("k", std::move(value));
            else
                outer.push_back(std::move(value));
            value = std::move(outer);
        }
        const std::string text = value.toJson();
        EXPECT_EQ(Vorn::Json::parse(text).toJson(), text);
        // nestsDeeperThan counts levels from the brackets alone. Here it must find exactly depth
        // levels: not more than depth, but more than depth - 1.
        EXPECT_FALSE(Vorn::Json::nestsDeeperThan(text, depth));
        EXPECT_TRUE(Vorn::Json::nestsDeeperThan(text, depth - 1));
        Variant deeper = Variant::makeVector();
        // One more level makes the value depth + 1 deep. appendJson must refuse it without adding
        // anything to the text it was given.
        deeper.push_back(value);
        std::string out = "kept";
        try {
            deeper.appendJson(out);
            ADD_FAILURE() << "written";
        } catch (const Vorn::GenericException& e) {
            EXPECT_EQ(std::string(e.what()), "JSON value nested too deep to write | limit=512");
        }
        EXPECT_EQ(out, "kept");
    }
    // Brackets inside strings, escaped quotes included, are text.
    EXPECT_FALSE(Vorn::Json::nestsDeeperThan(R"({"a":"[[[\"[[[","b":[1]})", 2));
    EXPECT_TRUE(Vorn::Json::nestsDeeperThan(R"({"a":"\"","b":[[1]]})", 2));
}

TEST(JsonReaderTest, DoesNotReadBeyondTheText)
{
    // The text is a view into a larger buffer: what follows must never be read.
    const std::string buffer = "[1,2]]]]";
    EXPECT_TRUE(Vorn::Json::parse(std::string_view(buffer).substr(0, 0)).isNull());
    // Cut to lengths 1 to 4, the buffer gives "[", "[1", "[1," and "[1,2". None is finished, so
    // each must fail instead of taking a closing bracket from past the view.
    for (size_t length = 1; length <= 4; ++length) {
        SCOPED_TRACE(length);
        EXPECT_THROW(Vorn::Json::parse(std::string_view(buffer).substr(0, length)), Vorn::GenericException);
    }
    EXPECT_EQ(Vorn::Json::parse(std::string_view("12345", 2)).toJson(), "12");
    EXPECT_EQ(Vorn::Json::parse(std::string_view("\"ab\"cd", 4)).string(), "ab");
}

TEST(JsonReaderTest, WholeTextMustBeOneValue)
{
    struct Case {
        const char* text;
        const char* result; // the value as JSON, or the error
    };
    // After the value, whitespace is skipped and "at" is the index of the first other byte. For
    // example, {} {} ends its value at 2, skips the space and reports 3. In the case with "}\"{"
    // inside a string, those bytes do not end the value, so the x at index 13 is reported.
    const Case cases[] = {
        {"", "null"},
        {" \t\r\n", "null"},
        {" {\"a\":1} \n", R"({"a":1})"},
        {"12 ", "12"},
        {"true\t", "true"},
        {"12x", "Text after the JSON value | at=2"},
        {"{} {}", "Text after the JSON value | at=3"},
        {"[1]]", "Text after the JSON value | at=3"},
        {"\"a\"b", "Text after the JSON value | at=3"},
        {"null,", "Text after the JSON value | at=4"},
        {"truex", "Text after the JSON value | at=4"},
        {"{\"a\":\"}\\\"{\"} x", "Text after the JSON value | at=13"},
        {"[[1],{\"b\":[]}]\r\n", R"([[1],{"b":[]}])"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string result;
        try {
            // Only ParserException is caught here. Any other exception escapes and fails the test.
            result = Vorn::Json::parseWhole(c.text).toJson();
        } catch (const Vorn::Json::ParserException& e) {
            result = e.what();
        }
        EXPECT_EQ(result, c.result);
        // The check without a parse finds the same.
        EXPECT_EQ(Vorn::Json::hasTextAfterValue(c.text), result.rfind("Text after", 0) == 0);
    }
    // Within a view, what follows the view is no text of it.
    EXPECT_EQ(Vorn::Json::parseWhole(std::string_view("[1]x", 3)).toJson(), "[1]");
}

TEST(JsonReaderTest, DecodesStringContent)
{
    struct Case {
        const char* text;
        std::string decoded;
    };
    // The input is string content without its surrounding quotes, with escapes decoded as the full
    // reader decodes them. The empty content gives an empty result.
    for (const Case& c : {Case{"a\\nb\\rc", "a\nb\rc"},
                          {"\\\"\\/\\\\\\b\\f\\t", "\"/\\\b\f\t"},
                          {"caf\\u00e9", "caf\xC3\xA9"},
                          {"\\u4e2d", "\xE4\xB8\xAD"},
                          {"\\ud83d\\ude00", "\xF0\x9F\x98\x80"},
                          {"\\ud83d!", "\xEF\xBF\xBD!"},
                          {"", ""}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Vorn::Json::decodeJsonString(c.text), c.decoded);
    }
    for (const char* bad : {"x\\q", "\\u12", "\\u12zz", "end\\"}) {
        SCOPED_TRACE(bad);
        try {
            Vorn::Json::decodeJsonString(bad);
            ADD_FAILURE();
        } catch (const Vorn::GenericException& e) {
            // Each bad input must produce this message prefix, quoting the input in full, whatever
            // character follows it.
            EXPECT_EQ(std::string(e.what()).rfind(std::string("Json string \"") + bad +
                                                      "\" can not be decoded. | error=Invalid character '",
                                                  0),
                      0u);
        }
    }
    // The full message ends right after the offending letter, without a closing quote.
    EXPECT_EQ(Vorn::Test::messageOf([] { Vorn::Json::decodeJsonString("x\\q"); }),
              "Json string \"x\\q\" can not be decoded. | error=Invalid character 'q");
}

TEST(JsonReaderTest, ReadsDecimalsExactlyAsTheGeneralConversion)
{
    // Short decimals take a shortcut in the reader; it must give the same doubles.
    Vorn::Test::Random random(11);
    for (int i = 0; i < 300000; ++i) {
        // Each text has a sign half the time and 1 to 18 integer digits. A fraction of 1 to 18
        // digits follows in three cases of four, and an exponent from 0 to 29 with a sign in one
        // of three.
        std::string text = random.below(2) ? "-" : "";
        for (uint64_t d = 0, n = 1 + random.below(18); d < n; ++d)
            text += static_cast<char>('0' + random.below(10));
        if (random.below(4) != 0) {
            text += '.';
            for (uint64_t d = 0, n = 1 + random.below(18); d < n; ++d)
                text += static_cast<char>('0' + random.below(10));
        }
        if (random.below(3) == 0)
            text += (random.below(2) ? "e" : "E") + std::string(random.below(2) ? "-" : "+") +
                    std::to_string(random.below(30));
        // Texts with neither fraction nor exponent get ".0", so "-12" becomes "-12.0" and is read
        // as a Double, not an integer.
        if (text.find_first_of(".eE") == std::string::npos)
            text += ".0";
        double expected = 0;
        const auto result = std::from_chars(text.data(), text.data() + text.size(), expected);
        ASSERT_EQ(result.ptr, text.data() + text.size()) << text;
        const double read = static_cast<double>(Vorn::Json::parse(text));
        // Bit patterns are compared, so a sign of zero or a last-bit rounding difference also
        // fails.
        ASSERT_EQ(std::memcmp(&read, &expected, sizeof read), 0) << text;
    }
}

TEST(JsonReaderTest, ReadsIntegersExactlyAsTheGeneralConversion)
{
    // Integers of up to 18 digits take a shortcut in the reader; longer ones the checked path.
    Vorn::Test::Random random(5);
    for (int i = 0; i < 200000; ++i) {
        std::string text = random.below(2) ? "-" : "";
        // Up to 20 digits, so some texts go past int64 range while leading zeros keep others short
        // in value.
        for (uint64_t d = 0, n = 1 + random.below(20); d < n; ++d)
            text += static_cast<char>('0' + random.below(10));
        int64_t expected = 0;
        const auto result = std::from_chars(text.data(), text.data() + text.size(), expected);
        SCOPED_TRACE(text);
        // Values that std::from_chars finds out of range must be refused by the reader.
        if (result.ec == std::errc::result_out_of_range) {
            EXPECT_EQ(Vorn::Test::messageOf([&] { Vorn::Json::parse(text); }), "Invalid integer format");
            continue;
        }
        // Inside brackets, the number ends at ']' instead of at the end of the text. Its type must
        // be Int32 exactly when the value fits 32 bits.
        const Variant read = Vorn::Json::parse("[" + text + "]")[0];
        ASSERT_EQ(read.type(), expected >= INT32_MIN && expected <= INT32_MAX ? Type::Int32 : Type::Int64);
        ASSERT_EQ(static_cast<int64_t>(read), expected);
    }
}

TEST(JsonReaderTest, ReadsNumbersTheSameWhereverTheyEnd)
{
    // The same number read alone, as an element and as a member, before every kind of end.
    for (const char* number : {"0",
                               "-0",
                               "7",
                               "-12",
                               "007",
                               "2147483648",
                               "-9223372036854775808",
                               "123456789012345678",
                               "12345678",
                               "-123456789",
                               "98765432.1",
                               "1234567.89012345",
                               "0.12345678",
                               "1.5",
                               "-0.25",
                               "0.000001",
                               "123.456",
                               "1234567890.12345",
                               "1.5e3",
                               "1E-2",
                               "-2.5e+2",
                               "12345678901234567890.5",
                               "0.1234567890123456789",
                               "1.",
                               "1.e5",
                               "-.5"}) {
        SCOPED_TRACE(number);
        // Whatever the number gives when read alone is the reference. This holds even for forms
        // like "1." or "-.5", whose result is not checked here.
        const Variant alone = Vorn::Json::parse(number);
        for (const std::string& text :
             {"[" + std::string(number) + "]", "[" + std::string(number) + " ]", "[" + std::string(number) + ",1]",
              "[" + std::string(number) + "\n,1]", "{\"k\":" + std::string(number) + "}",
              "{\"k\":" + std::string(number) + "\t}", "{\"k\":" + std::string(number) + ",\"l\":1}",
              // Enough text after the number for it to be read a word at a time, bytes above
              // 0x7F included.
              "[" + std::string(number) + ",\"\xFA\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\"]",
              "[" + std::string(number) + "          ]", "[" + std::string(number) + ",1234567890123]"}) {
            SCOPED_TRACE(text);
            const Variant parsed = Vorn::Json::parse(text);
            // Object contexts hold the number under "k", and array contexts hold it as element 0.
            const Variant& read = parsed.isMap() ? parsed["k"] : parsed[0];
            ASSERT_EQ(read.type(), alone.type());
            EXPECT_EQ(read.toJson(), alone.toJson());
        }
    }
    // Each of these must fail as a number. The last has 20 digits, which is beyond int64.
    for (const char* bad : {"[1-2]", "[1.5.5]", "[-]", "[1..2]", "[1.5-1]", "[99999999999999999999]"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(Vorn::Json::parse(bad), Vorn::Json::ParserException);
    }
    // The bytes on either side of the digits ('/' and ':') end a number like any other.
    for (const char* bad : {"[1234567/,12345678]", "[123:,123456789]"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(Vorn::Json::parse(bad), Vorn::GenericException);
    }
}

// Every key and every value here has an escape. The object therefore has three top-level members,
// each holding its own decoded text.
TEST(JsonReaderTest, KeepsEscapedKeysApartFromTheValuesAfterThem)
{
    // A key with escapes is decoded in the buffer the value's strings reuse.
    const Variant parsed = Vorn::Json::parse(
        "{\"a\\\"b\":\"x\\ny\",\"c\\\\d\":{\"e\\tf\":\"g\\\"h\",\"plain\":\"\\u00e9\"},\"\\u00e9\":[\"\\t\"]}");
    EXPECT_EQ(parsed["a\"b"].string(), "x\ny");
    EXPECT_EQ(parsed["c\\d"]["e\tf"].string(), "g\"h");
    EXPECT_EQ(parsed["c\\d"]["plain"].string(), "\xC3\xA9");
    EXPECT_EQ(parsed["\xC3\xA9"][0].string(), "\t");
    EXPECT_EQ(parsed.size(), 3u);
}

TEST(JsonReaderTest, ReadsKeysAndStringsOfEveryShortLength)
{
    // Short keys and strings are copied by their length; every byte differs from its neighbours.
    const std::string letters = "abcdefghijklmnopqrstuvwxyz";
    std::string text = "{";
    // Members go from n = 19 down to 0. Each key is the first n letters and each value the last n,
    // so the last member has an empty key and an empty value and closes the object.
    for (size_t n = 20; n-- > 0;)
        text += Vorn::format("\"%s\":\"%s\"%s", letters.substr(0, n).c_str(), letters.substr(26 - n).c_str(),
                             n > 0 ? "," : "}");
    const Variant parsed = Vorn::Json::parse(text);
    ASSERT_EQ(parsed.size(), 20u);
    size_t n = 0;
    // Keys come out sorted, and every key is a prefix of the next longer one. So member n has the
    // key of length n, from "" up to 19 letters.
    for (const Variant::Member& member : parsed.mapContent("test")) {
        EXPECT_EQ(member.first, letters.substr(0, n));
        EXPECT_EQ(member.second.string(), letters.substr(26 - n));
        ++n;
    }
}

TEST(JsonReaderTest, SortsObjectsThatRepeatOrChangeTheirKeys)
{
    // Objects in a row mostly repeat their keys (the reader reuses the last order then); each
    // one must still come out in key order with the last of a repeated key.
    struct Case {
        const char* text;
        const char* json;
    };
    // The whole set of cases runs twice, and both rounds must give the same output.
    for (int round = 0; round < 2; ++round) {
        for (const Case& c : {
                 // The third text repeats key "a" as an escape, which counts as the same key. It
                 // then uses "a" followed by a NUL byte, which is a different key even though its
                 // first byte matches.
                 Case{"[{\"b\":1,\"a\":2},{\"b\":3,\"a\":4},{\"c\":5,\"a\":6},{\"b\":7,\"a\":8,\"b\":9},"
                      "{\"b\":10,\"a\":11,\"b\":12},{\"b\":13,\"b\":14,\"a\":15},{\"b\":16,\"ab\":17}]",
                      "[{\"a\":2,\"b\":1},{\"a\":4,\"b\":3},{\"a\":6,\"c\":5},{\"a\":8,\"b\":9},"
                      "{\"a\":11,\"b\":12},{\"a\":15,\"b\":14},{\"ab\":17,\"b\":16}]"},
                 {"{\"z\":{\"b\":1,\"a\":2},\"y\":[{\"b\":{\"d\":1,\"c\":2},\"a\":4}],\"x\":{\"b\":{\"c\":3,\"d\":4},"
                  "\"a\":5}}",
                  "{\"x\":{\"a\":5,\"b\":{\"c\":3,\"d\":4}},\"y\":[{\"a\":4,\"b\":{\"c\":2,\"d\":1}}],\"z\":{\"a\":2,"
                  "\"b\":1}}"},
                 {"[{\"b\":1,\"a\":2},{\"b\":1,\"\\u0061\":2},{\"b\":1,\"a\\u0000\":2}]",
                  "[{\"a\":2,\"b\":1},{\"a\":2,\"b\":1},{\"a\\u0000\":2,\"b\":1}]"},
             }) {
            SCOPED_TRACE(c.text);
            EXPECT_EQ(Vorn::Json::parse(c.text).toJson(), c.json);
        }
    }
}

TEST(JsonReaderTest, SortsManyMembersAndKeepsTheLastOfARepeatedKey)
{
    // Enough members for the large-object path, keys sharing long prefixes, and repeats.
    Variant expected = Variant::makeMap();
    Vorn::Json::Object text;
    Vorn::Test::Random random(3);
    for (int i = 0; i < 300; ++i) {
        // Keys are drawn from 120 numbers in three forms, so many of the 300 members repeat a key.
        // Later values must replace earlier ones as setAt does on the expected map.
        const int n = static_cast<int>(random.below(120));
        const std::string key = (n % 3 == 0 ? "shared-long-prefix-" : n % 3 == 1 ? "s" : "") + std::to_string(n);
        text.add(key, i);
        expected.setAt(key, i);
    }
    const Variant parsed = Vorn::Json::parse(text.toJson());
    EXPECT_EQ(parsed, expected);
    EXPECT_EQ(parsed.toJson(), expected.toJson());
}

TEST(JsonReaderTest, ValuesTakenFromADocumentOutliveItAndChangeOnlyThemselves)
{
    // A parsed document's values share its blocks; what is taken out keeps them after the
    // document is gone, on any thread, and a change to either side leaves the other as it was.
    const std::string longKey(40, 'k');
    const std::string text = "{\"" + longKey + "\":{\"list\":[1,\"two\",{\"three\":3}]},\"name\":\"" +
                             std::string(100, 'n') + "\",\"x\":\"short\"}";
    const std::string listJson = "[1,\"two\",{\"three\":3}]";
    Variant inner;
    Variant name;
    Variant list;
    {
        // The document is destroyed at the end of this block. The three values taken from it must
        // still read correctly afterwards.
        const Variant document = Vorn::Json::parse(text);
        inner = document[longKey];
        name = document["name"];
        list = inner["list"];
    }
    EXPECT_EQ(name.string(), std::string(100, 'n'));
    EXPECT_EQ(list.toJson(), listJson);
    EXPECT_EQ(inner.toJson(), "{\"list\":" + listJson + "}");

    Variant document = Vorn::Json::parse(text);
    Variant taken = document[longKey];
    // Adding to the copy must not show up in the document it came from.
    taken.setAt("added", 1);
    Variant* shortText = document.findForUpdate("x");
    ASSERT_NE(shortText, nullptr);
    int64_t size = 0;
    // Writing through the raw bytes of the document's "x" changes only this document. A fresh
    // parse of the same text still reads "short".
    static_cast<char*>(shortText->_rawData(&size))[0] = 'S';
    EXPECT_EQ(document[longKey].toJson(), "{\"list\":" + listJson + "}");
    EXPECT_EQ(document["x"].string(), "Short");
    EXPECT_EQ(taken.toJson(), "{\"added\":1,\"list\":" + listJson + "}");
    EXPECT_EQ(Vorn::Json::parse(text)["x"].string(), "short");

    // Copies taken and dropped on several threads while the document's own value goes.
    Variant shared = Vorn::Json::parse(text);
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 4; ++t) {
        // Each thread captures its copy before the document is cleared. It then reads a nested
        // element 2000 times while the document's own value goes away.
        threads.emplace_back([copy = shared[longKey], &mismatches] {
            for (int i = 0; i < 2000; ++i) {
                const Variant element = copy["list"][2];
                if (element["three"] != Variant(3))
                    ++mismatches;
            }
        });
    }
    shared.clear();
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(mismatches.load(), 0);
}

TEST(JsonReaderTest, FreesLongKeysWithTheirDocument)
{
    // Keys too long for a string's own room have heap storage that their document frees, also
    // when the text is refused halfway.
    std::string text = "{";
    for (int i = 0; i < 20; ++i)
        text +=
            (i > 0 ? ",\"" : "\"") + std::string(200, static_cast<char>('a' + i)) + "\":[" + std::to_string(i) + "]";
    // The refused text adds a 21st long key whose value is missing. Parsing therefore fails only
    // after all its keys have been stored.
    const std::string refused = text + ",\"" + std::string(200, 'z') + "\":}";
    text += "}";
    // mallinfo2().uordblks is glibc's count of heap bytes in use. The baseline is taken after one
    // warm-up parse.
    const auto inUse = [] { return mallinfo2().uordblks; };
    ASSERT_EQ(Vorn::Json::parse(text).size(), 20u);
    // Each round parses two texts of 20 long keys, hence 40 keys of 200 bytes a round. 500 rounds
    // would leak about 4,000,000 bytes, far above the 512 KiB allowed.
    const size_t before = inUse();
    for (int i = 0; i < 500; ++i) {
        EXPECT_EQ(Vorn::Json::parse(text).size(), 20u);
        EXPECT_THROW(Vorn::Json::parse(refused), Vorn::GenericException);
    }
    // Leaking the keys would keep 500 * 40 * 200 bytes.
    EXPECT_LT(inUse(), before + 512 * 1024);
}

TEST(JsonReaderTest, KeepsNumbersAsSentWhereAskedAndTellsThemFromTexts)
{
    struct Case {
        std::string text;
        bool fractions;
        std::vector<std::string> elements; // "kept <text>" for a number out of range, "text <text>", or JSON
    };
    // With fractions off, only numbers beyond int64 or double range are kept as text, and 2.5e-1
    // is read as 0.25. With fractions on, every number with a fraction or exponent stays as
    // written. 1e400 is still reported as out of range, while integers stay numbers.
    const std::vector<Case> cases = {
        {R"([99999999999999999999,-9223372036854775809,9223372036854775807,1e400,-1e-400,"1e400",12,1.5,2.5e-1])",
         false,
         {"kept 99999999999999999999", "kept -9223372036854775809", "9223372036854775807", "kept 1e400", "kept -1e-400",
          "text 1e400", "12", "1.5", "0.25"}},
        {R"([1.50,2.5e-1,-0.0,12,1e400,"x"])",
         true,
         {"text 1.50", "text 2.5e-1", "text -0.0", "12", "kept 1e400", "text x"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Vorn::Json::NumbersAsSent numbers;
        numbers.fractions = c.fractions;
        const Variant parsed = Vorn::Json::parseWhole(c.text, numbers);
        std::vector<std::string> elements;
        for (const Variant& element : parsed.vectorContent("test")) {
            // Kept numbers are read through string(), so isOutOfRange is tried before isString.
            // This keeps them apart from real strings such as "1e400".
            if (numbers.isOutOfRange(element))
                elements.push_back("kept " + std::string(element.string()));
            else if (element.isString())
                elements.push_back("text " + std::string(element.string()));
            else
                elements.push_back(element.toJson());
        }
        EXPECT_EQ(elements, c.elements);
    }
    // A malformed number is refused as ever, whatever its size.
    for (const std::string text : {"[1e5-3]", "[123456789012345678901-2]", "[1.2.3]", "[-]"}) {
        // Both settings of fractions must fail with the same message as a plain parse.
        for (const bool fractions : {false, true}) {
            SCOPED_TRACE(text);
            std::string plain;
            try {
                Vorn::Json::parse(text);
            } catch (const std::exception& e) {
                plain = e.what();
            }
            Vorn::Json::NumbersAsSent numbers;
            numbers.fractions = fractions;
            std::string asSent;
            try {
                Vorn::Json::parse(text, numbers);
            } catch (const std::exception& e) {
                asSent = e.what();
            }
            EXPECT_FALSE(plain.empty());
            EXPECT_EQ(asSent, plain);
        }
    }
}
