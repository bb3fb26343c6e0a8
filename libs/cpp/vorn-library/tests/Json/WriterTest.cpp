/*
 * Tests the library's JSON writer: how Variant values, the Json::Object and Json::Array builders,
 * the string encoders and calendar values turn into text, and whether that text reads back through
 * Json::parse and through a separate python3 process. Several tests check that the measuring
 * functions (jsonSize, encodedStringSize) give exactly the written length, and that doubles match
 * the shortest text from std::to_chars. The last three tests install a ReplyMeter through a Scope
 * and an Armed guard. They check how many bytes the writer counts while a reply is made, and that
 * long writes call lookAtCaller periodically and stop when it throws. The tests share only the two
 * helpers in the anonymous namespace.
 */
#include <Vorn/Date.h>
#include <Vorn/DateTime.h>
#include <Vorn/Json.h>
#include <Vorn/Json/Writer.h>
#include <Vorn/ReplyMeter.h>

#include <gtest/gtest.h>

#include "support/TestSupport.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

using Vorn::Variant;

namespace {

// Builds a map Variant by calling setAt for each pair in order. The expected texts below show that
// the writer emits map keys sorted, so this insertion order never reaches the output.
Variant mapOf(std::initializer_list<std::pair<const char*, Variant>> members)
{
    Variant map = Variant::makeMap();
    for (const auto& [key, value] : members)
        map.setAt(key, value);
    return map;
}

// A user type with its own toJson. It shows that Object::add takes a vector of such values and
// embeds each one's text, giving [{"id":1},{"id":2}] below.
struct Record {
    int id;
    // The Object returned by add converts to std::string here.
    std::string toJson() const { return Vorn::Json::Object().add("id", id); }
};

} // namespace

TEST(JsonWriterTest, WritesValues)
{
    Variant vector = Variant::makeVector();
    // push_back returns the vector, so calls chain.
    vector.push_back(1).push_back(Variant()).push_back(true);
    // Kept for the throw check after the table; a binary Variant has no JSON form.
    Variant binary(Variant::Type::Binary);
    struct Case {
        Variant value;
        std::string json;
    };
    const std::vector<Case> cases = {
        {mapOf({{"b", 1}, {"a", "x"}}), "{\"a\":\"x\",\"b\":1}"},
        {vector, "[1,null,true]"},
        {Variant::makeMap(), "{}"},
        {Variant::makeVector(), "[]"},
        {Variant((unsigned char)255), "255"},
        {Variant(short(-7)), "-7"},
        {Variant(int64_t(-9223372036854775807 - 1)), "-9223372036854775808"},
        {Variant(0.1), "0.1"},
        {Variant(100.0), "100"},
        {Variant(1e21), "1e+21"},
        {Variant(1.5e-7), "1.5e-07"},
        {Variant(-0.0), "-0.0"}, // "-0" would read back as the integer 0
        {Variant(-0.0f), "-0.0"},
        {Variant(0.0), "0"},
        {Variant(123.456), "123.456"},
        {Variant(1.2345678901234568e17), "123456789012345680"},
        {Variant(5.479223372036855e19), "5.479223372036855e+19"}, // plain digits would not read back
        {Variant(0.1f), "0.10000000149011612"},
        {Variant(std::nan("")), "null"},
        {Variant(std::numeric_limits<double>::infinity()), "null"},
        {Variant(-std::numeric_limits<float>::infinity()), "null"},
        {Variant(std::string("\"\\\t\x01\x1F/\x7F\xC3\xA9", 9)), "\"\\\"\\\\\\t\\u0001\\u001F/\x7F\xC3\xA9\""},
        {Variant(std::string("\0\b\f\n\r", 5)), "\"\\u0000\\b\\f\\n\\r\""},
        {mapOf({{"k\"ey", 1}, {"a\\b", 2}, {"c\n", 3}}), "{\"a\\\\b\":2,\"c\\n\":3,\"k\\\"ey\":1}"},
    };
    for (const Case& c : cases) {
        // Labels any failure with the expected text, since the loop has no index.
        SCOPED_TRACE(c.json);
        EXPECT_EQ(c.value.toJson(), c.json);
    }
    try {
        // The unsupported value sits two maps deep, so the error must propagate out of nested
        // writing with the type name in its message.
        mapOf({{"a", mapOf({{"b", binary}})}}).toJson();
        // Reached only if toJson did not throw.
        FAIL();
    } catch (const Vorn::GenericException& e) {
        EXPECT_STREQ(e.what(), "Unsupported Variant type:binary");
    }
}

TEST(JsonWriterTest, RoundTripsEveryJsonType)
{
    // Bytes 1 through 255, which include sequences that are not valid UTF-8; these go only through
    // this library's own reader.
    std::string allBytes;
    for (int c = 1; c < 256; ++c)
        allBytes += static_cast<char>(c);
    Variant list = Variant::makeVector();
    list.push_back(Variant::makeVector()).push_back(mapOf({{"deep", mapOf({{"er", Variant()}})}}));
    const Variant document = mapOf({
        {"null", Variant()},
        {"true", true},
        {"false", false},
        {"int32", -2147483647 - 1},
        {"int64", int64_t(9223372036854775807)},
        {"double", 2.5e-300},
        {"pi", 3.141592653589793},
        {"negativeZero", -0.0},
        {"string", allBytes},
        {"empty", ""},
        {"list", list},
        {"map", mapOf({{"", 1}, {"\x01\"key\\", 2}})},
    });
    // Holds every JSON kind: null, both booleans, extreme integers, a tiny and a long double, a
    // negative zero, strings with escapes, an empty key, and nested empty and non-empty
    // containers.
    const std::string json = document.toJson();
    // Measured without being written, every kind of value the length it is written.
    EXPECT_EQ(document.jsonSize(), json.size());
    // Writing the parsed document again must give byte-identical text, so reading keeps every
    // value and the writer's key order is stable.
    const Variant back = Vorn::Json::parse(json);
    EXPECT_EQ(back.toJson(), json);
    // negativeZero is checked separately below, because comparing the values would not show the
    // sign of a zero.
    for (const char* key : {"null", "true", "false", "int32", "int64", "double", "pi", "string", "empty", "map"})
        EXPECT_EQ(back[key], document[key]) << key;
    // ASSERT stops the test here, so the cast below only ever reads a double.
    ASSERT_EQ(back["negativeZero"].type(), Variant::Type::Double);
    EXPECT_TRUE(std::signbit(static_cast<double>(back["negativeZero"]))) << "the sign of a negative zero is kept";

    // An independent reader agrees on valid UTF-8: python's json reads our text and writes it back
    // ASCII-escaped (surrogate pairs included), and our reader gets the same document from that.
    Variant utf8 = document;
    utf8.setAt("string", allBytes.substr(0, 127) + "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80");
    const std::string utf8Json = utf8.toJson();
    Vorn::Test::TempDir dir;
    Vorn::Test::writeFile(dir / "in.json", utf8Json);
    // Runs python3 from a fixed path, which must exist for this test to pass. Python reads the
    // file as UTF-8 and prints ASCII-only JSON.
    auto result = Vorn::Test::runChild({"/usr/bin/python3", "-c",
                                        "import json,sys; print(json.dumps(json.load(open(sys.argv[1], "
                                        "encoding='utf-8')), ensure_ascii=True))",
                                        (dir / "in.json").string()});
    // On failure, prints the child's stderr.
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.out.find("\\ud83d\\ude00"), std::string::npos);
    EXPECT_EQ(Vorn::Json::parse(result.out).toJson(), utf8Json);
}

TEST(JsonWriterTest, BuildsObjectsAndArrays)
{
    Vorn::Json::Object object;
    EXPECT_TRUE(object.empty());
    object.add("a", 1).add("b", true);
    EXPECT_EQ(object.toJson(), "{\"a\":1,\"b\":true}");
    object.clear();
    EXPECT_EQ(object.toString(), "{}");
    EXPECT_TRUE(object.empty());
    // Built from existing text, an Object keeps the members of a text that is an object, as the
    // next line shows. From "x" it starts empty.
    EXPECT_EQ(Vorn::Json::Object("x").toJson(), "{}");
    EXPECT_EQ(Vorn::Json::Object("{\"pre\":0}").add("n", 1).toJson(), "{\"pre\":0,\"n\":1}");

    // A null C string is written as an empty string, not as null, per the expected text below.
    const char* nothing = nullptr;
    std::vector<Record> records = {{1}, {2}};
    // A third argument to add fixes the number of decimals (3.14159 with 2 gives 3.14, 1.0 with 3
    // gives 1.000), but NaN is still null. An empty optional gives null. Unsigned values up to the
    // uint64 maximum are exact. Sequences and sets become arrays, and an unordered_map becomes an
    // object. addJson inserts its text unescaped. Unlike a Variant map, members keep the order
    // they were added in.
    std::string built = Vorn::Json::Object()
                            .add("pi", 3.14159, 2)
                            .add("x", 1.0, 3)
                            .add("d", 0.25)
                            .add("nan", std::nan(""), 2)
                            .add("s", std::string("q\""))
                            .add("v", std::string_view("view"))
                            .add("c", "lit")
                            .add("null", nothing)
                            .add("on", std::optional<std::string>("t"))
                            .add("off", std::optional<std::string>())
                            .add("oi", std::optional<int>(5))
                            .add("noi", std::optional<int>())
                            .add("u", 4000000000u)
                            .add("i64", int64_t(-5))
                            .add("u64", uint64_t(18446744073709551615ull))
                            .add("var", mapOf({{"k", 1}}))
                            .add("strs", std::vector<std::string>{"a", "b"})
                            .add("none", std::vector<std::string>{})
                            .add("set", std::unordered_set<std::string>{"only"})
                            .add("recs", records)
                            .add("um", std::unordered_map<std::string, Variant>{{"z", Variant(1)}})
                            .addJson("raw", "[1,2]")
                            .add("k\"\n", 0);
    EXPECT_EQ(built, "{\"pi\":3.14,\"x\":1.000,\"d\":0.25,\"nan\":null,\"s\":\"q\\\"\",\"v\":\"view\",\"c\":\"lit\","
                     "\"null\":\"\",\"on\":\"t\",\"off\":null,\"oi\":5,\"noi\":null,\"u\":4000000000,\"i64\":-5,"
                     "\"u64\":18446744073709551615,\"var\":{\"k\":1},\"strs\":[\"a\",\"b\"],\"none\":[],"
                     "\"set\":[\"only\"],\"recs\":[{\"id\":1},{\"id\":2}],\"um\":{\"z\":1},\"raw\":[1,2],"
                     "\"k\\\"\\n\":0}");
    // Keys with quotes, newlines, backslashes and control bytes must be escaped so that parse
    // reads them back unchanged.
    const Variant keys = Vorn::Json::parse(Vorn::Json::Object().add("k\"\n\\", 0).add("\x01", 1).toJson());
    EXPECT_EQ(keys["k\"\n\\"], Variant(0)); // escaped keys read back as they were
    EXPECT_EQ(keys["\x01"], Variant(1));
    // 1e300 with 30 decimals needs over 330 characters, so fixed-precision output must not depend
    // on a small fixed buffer.
    EXPECT_NO_THROW(Vorn::Json::Object().add("huge", 1e300, 30));

    Vorn::Json::Object unchanged;
    Variant binary(Variant::Type::Binary);
    // A failing add must leave the object as it was, with no partial key or comma, as the next
    // check confirms.
    EXPECT_THROW(unchanged.add("bad", binary), Vorn::GenericException);
    EXPECT_EQ(unchanged.toJson(), "{}");

    Vorn::Json::Array array;
    EXPECT_TRUE(array.empty());
    // addJson places raw text as array elements, and a comma comes only between elements.
    array.addJson("1").addJson("[]");
    EXPECT_EQ(array.toJson(), "[1,[]]");
    array.add("s").add(2).add(false).add(Variant()).add(1.5);
    // An Array also converts to std::string.
    EXPECT_EQ(static_cast<std::string>(array), "[1,[],\"s\",2,false,null,1.5]");
    EXPECT_EQ(array.clear().toJson(), "[]");
}

TEST(JsonWriterTest, EncodesStringLiterals)
{
    // Both the underscore-prefixed and the public encoder return the quoted literal. '/' is not
    // escaped.
    EXPECT_EQ(Vorn::Json::_encodeString("a\"b"), "\"a\\\"b\"");
    EXPECT_EQ(Vorn::Json::encodeString("x/y"), "\"x/y\"");
    EXPECT_EQ(Vorn::Json::_encodeString(std::string("\x1F")), "\"\\u001F\"");
    EXPECT_EQ(Vorn::Json::encodeOptionalString(std::nullopt), "null");
    EXPECT_EQ(Vorn::Json::toString(-42), "-42");
    // The constant encodings are concatenated as plain strings.
    EXPECT_EQ(Vorn::Json::_encodedEmptyString, "\"\"");
    EXPECT_EQ(Vorn::Json::_encodedNull + Vorn::Json::_encodedTrue + Vorn::Json::_encodedFalse, "nulltruefalse");
}

TEST(JsonWriterTest, WritesCalendarValues)
{
    EXPECT_EQ(Vorn::Json::encode(Vorn::Date(2024, 3, 5)), "\"2024-03-05\"");
    // The year is not zero-padded to four digits, but month and day always take two.
    EXPECT_EQ(Vorn::Json::encode(Vorn::Date(987, 1, 2)), "\"987-01-02\"");
    // A default-constructed Date or DateTime is written as null.
    EXPECT_EQ(Vorn::Json::encode(Vorn::Date()), "null");
    EXPECT_EQ(Vorn::Json::encode(Vorn::DateTime()), "null");
    // A DateTime is written with a space between the date and the time, each field zero-padded.
    EXPECT_EQ(Vorn::Json::encode(Vorn::DateTime(2024, 3, 7, 9, 5, 0)), "\"2024-03-07 09:05:00\"");
    // A Variant holding a calendar value has no JSON form of its own.
    try {
        // Json::encode handles calendar values, but the generic Variant writer rejects them and
        // names the type in the message.
        mapOf({{"when", Vorn::Date(2024, 3, 5)}}).toJson();
        FAIL();
    } catch (const Vorn::GenericException& e) {
        EXPECT_STREQ(e.what(), "Unsupported Variant type:date");
    }
    EXPECT_THROW(Variant(Vorn::DateTime(2024, 3, 7, 9, 5, 0)).toJson(), Vorn::GenericException);
}

TEST(JsonWriterTest, WritesDoublesAsTheShortestRoundTripText)
{
    // The writer takes a shortcut for doubles with few decimals; it must agree with the general
    // shortest form everywhere.
    std::vector<double> values = {
        0.3,        0.1 + 0.2,         100000.0, 10000.0, 12000000.0, 0.001,   0.0001, 1e-7,
        123456.789, 999999999999999.9, 1e15,     0.5,     -2.25,      1.0 / 3, 5e-324, 1.7976931348623157e308};
    // A fixed seed of 7 makes the 400000 generated values the same on every run.
    Vorn::Test::Random random(7);
    auto next = [&random] { return random.next(); };
    for (int i = 0; i < 200000; ++i) {
        const double scale[] = {1, 10, 100, 1000, 1e4, 1e5, 1e6, 1e7};
        // next()>>11 keeps 53 bits, and % 100000000000 leaves up to 11 digits with a random sign.
        // Dividing by 10^0 to 10^7, and a third of the time by another 1e6, gives numbers with few
        // decimals, the ones the shortcut takes.
        const double mantissa =
            static_cast<double>(static_cast<int64_t>(next() >> 11) % 100000000000) * (next() % 2 ? 1 : -1);
        values.push_back(mantissa / scale[next() % 8] / (next() % 3 == 0 ? 1e6 : 1));
        // Random bit patterns cover every exponent, including subnormals, NaNs and infinities; the
        // filter below drops the non-finite ones.
        uint64_t bits = next();
        double random;
        // memcpy reinterprets the bits without breaking aliasing rules.
        std::memcpy(&random, &bits, sizeof random);
        values.push_back(random);
    }
    for (double value : values) {
        // Non-finite values are written as null. Near and above the int64 range, the writer uses
        // the exponent form even where std::to_chars picks plain digits (5.479223372036855e19 in
        // the first test), so those values are left out.
        if (!std::isfinite(value) || std::fabs(value) >= 9.2e18 || value == 0)
            continue; // a negative zero is written "-0.0" on purpose
        // 40 characters hold any shortest double text; the longest is about 24.
        char buffer[40];
        // With no format argument, to_chars gives the shortest text that reads back.
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
        std::string written;
        Vorn::Json::appendDouble(written, value);
        ASSERT_EQ(written, std::string(buffer, result.ptr)) << value;
    }
}

TEST(JsonWriterTest, WritesLongTextsWithEscapesAtEveryPlace)
{
    // Strings of every length to past two vector steps with a special byte at every place, and
    // enough of them that the text outgrows the writer's first buffer many times.
    auto literal = [](std::string_view text) {
        // A reference encoder following the same rules as the writer. Only quote, backslash, \n
        // and \t use short escapes here, because the special bytes below never include \b, \f or
        // \r.
        std::string out = "\"";
        for (const char c : text) {
            switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                // The cast matters: char may be signed, and then bytes 0x80 to 0xFF would compare
                // below 0x20 and be wrongly escaped.
                if (static_cast<unsigned char>(c) < 0x20) {
                    char escape[8];
                    // Eight bytes hold the six-character escape plus the terminating NUL.
                    std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned char>(c));
                    out += escape;
                } else {
                    out += c;
                }
            }
        }
        return out + "\"";
    };
    Variant vector = Variant::makeVector();
    std::string expected = "[";
    // 820 length-and-position pairs times 10 special bytes give 8200 strings, so each special byte
    // appears at every offset within and across the writer's vector steps.
    for (size_t length = 1; length <= 40; ++length) {
        for (size_t at = 0; at < length; ++at) {
            for (const char special : {'"', '\\', '\n', '\t', '\x01', '\x1F', ' ', '\x7F', '\x80', '\xFF'}) {
                std::string text(length, 'a');
                text[at] = special;
                vector.push_back(text);
                // Adds a comma before every element except the first; size() is 1 only while
                // expected holds just "[".
                expected += expected.size() > 1 ? "," : "";
                expected += literal(text);
            }
        }
    }
    expected += "]";
    // Guarantees the text outgrows 64 KiB, so the writer must grow its buffer several times.
    ASSERT_GT(expected.size(), 64u * 1024);
    EXPECT_EQ(vector.toJson(), expected);

    std::string appended = "before:";
    // appendJson writes after the existing contents and leaves them in place.
    vector.appendJson(appended);
    EXPECT_EQ(appended, "before:" + expected);

    // A value that cannot be written, met after more text than the first buffer holds, leaves
    // the string as it was.
    Variant unwritable = vector;
    unwritable.push_back(Vorn::Date(2024, 3, 5));
    std::string kept = "kept";
    EXPECT_THROW(unwritable.appendJson(kept), Vorn::GenericException);
    EXPECT_EQ(kept, "kept");
}

TEST(JsonWriterTest, AStringValueOfAReplyIsWrittenOnceIntoAStringOfItsSize)
{
    // While a reply is made, what the writer takes counts as it is taken; a string value is written
    // as outside one, and the most counted at once is the text's own string, not a buffer beside it.
    struct CountingMeter final : Vorn::ReplyMeter {
        // Bytes currently counted.
        size_t count = 0;
        // Highest value count reached, so that any second buffer held beside the string would
        // show.
        size_t most = 0;
        void take(size_t bytes) override
        {
            count += bytes;
            most = std::max(most, count);
        }
        // Clamped so that count cannot wrap below zero if more is given back than was taken.
        void giveBack(size_t bytes) noexcept override { count -= std::min(bytes, count); }
        // Replaces the running count with the settled size.
        void settle(size_t bytes) override { count = bytes; }
    };
    const auto withEscapes = [](size_t size, size_t every, char escaped) {
        std::string text(size, 'x');
        for (size_t at = 0; at < size; at += every)
            text[at] = escaped;
        return text;
    };
    // Sizes around 4096 and up to 1 MiB, plain or with an escape every 5 or 7 bytes, and one text
    // made only of newlines, whose encoding is twice as long.
    const std::string texts[] = {
        std::string(16, 'a'),         std::string(4095, 'a'),          std::string(4096, 'a'),
        std::string(100 * 1024, 'a'), withEscapes(4096, 5, '"'),       withEscapes(100 * 1024, 7, '\x01'),
        withEscapes(1 << 20, 5, '"'), withEscapes(1 << 20, 5, '\x01'), std::string(300 * 1024, '\n'),
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.size());
        const Variant value(text);
        const std::string outside = value.toJson();
        CountingMeter meter;
        std::string inside;
        {
            // Scope installs the meter and Armed marks a reply being made; both end at the closing
            // brace.
            const Vorn::ReplyMeter::Scope open(&meter);
            const Vorn::ReplyMeter::Armed making;
            inside = value.toJson();
        }
        EXPECT_EQ(inside, outside);
        EXPECT_EQ(inside.size(), Vorn::Json::encodedStringSize(text));
        // Only large outputs are checked. The peak must reach the output size but stay within its
        // capacity plus 64, so no second buffer of similar size was counted.
        if (inside.size() > 64 * 1024) {
            EXPECT_GE(meter.most, inside.size());
            EXPECT_LE(meter.most, inside.capacity() + 64) << "a buffer was counted beside the string";
        }
    }
}

TEST(JsonWriterTest, ALongReplysMakingLooksEveryFewMiBWhetherItsCallerStillWaits)
{
    // A meter whose caller has gone after its first look: the making stops there, in the measure of
    // a long text as in its writing, and of a document of many small values as of one long one.
    struct GoneMeter final : Vorn::ReplyMeter {
        int looks = 0;
        // The look number at which lookAtCaller throws; 1 means the caller is gone at the first
        // look.
        int goneAt = 1;
        void take(size_t) override {}
        void giveBack(size_t) noexcept override {}
        void settle(size_t) override {}
        void lookAtCaller() override
        {
            if (++looks >= goneAt)
                throw std::runtime_error("gone");
        }
    };
    // Three look intervals long, so an armed writer must look more than once.
    constexpr size_t kLong = 3 * Vorn::ReplyMeter::lookEvery;
    std::string escapes(kLong, '\x01');
    Variant many = Variant::makeVector();
    // 300000 strings of 40 bytes, each written as 42 bytes plus a comma, give about 12.9 MB made
    // of small values instead of one long one.
    for (int n = 0; n < 300000; ++n)
        many.push_back(Variant(std::string(40, 'm')));
    const std::vector<std::pair<const char*, std::function<void()>>> makings = {
        {"measure", [&] { (void)Vorn::Json::encodedStringSize(escapes); }},
        {"encode", [&] { (void)Vorn::Json::encodeString(escapes); }},
        {"append",
         [&] {
             std::string out;
             Vorn::Json::appendEncodedString(out, escapes);
         }},
        {"string value", [&] { (void)Variant(escapes).toJson(); }},
        {"many values", [&] { (void)many.toJson(); }},
    };
    for (const auto& [name, make] : makings) {
        SCOPED_TRACE(name);
        GoneMeter meter;
        {
            const Vorn::ReplyMeter::Scope open(&meter);
            const Vorn::ReplyMeter::Armed making;
            // The first look throws, and the exception must pass out through the writer.
            EXPECT_THROW(make(), std::runtime_error);
        }
        // Exactly one look, so the making stopped there.
        EXPECT_EQ(meter.looks, 1);
        // Disarmed (not a reply), or with a caller that stays, it is made whole.
        meter.goneAt = 1000;
        meter.looks = 0;
        {
            const Vorn::ReplyMeter::Scope open(&meter);
            EXPECT_NO_THROW(make());
        }
        EXPECT_EQ(meter.looks, 0);
        {
            const Vorn::ReplyMeter::Scope open(&meter);
            // Armed with a caller that stays, the whole text is made with at least two looks.
            const Vorn::ReplyMeter::Armed making;
            EXPECT_NO_THROW(make());
        }
        EXPECT_GE(meter.looks, 2) << "a look every few MiB";
    }
    // Written and measured in pieces, a text is the same whole: escapes around each piece's end.
    std::string mixed(kLong + 7, 'a');
    // At each multiple of lookEvery below kLong, places escapes just before, at and just after the
    // boundary, so pieces split mid-escape.
    for (size_t edge = Vorn::ReplyMeter::lookEvery; edge < kLong; edge += Vorn::ReplyMeter::lookEvery) {
        mixed[edge - 1] = '"';
        mixed[edge] = '\x02';
        mixed[edge + 1] = '\n';
    }
    GoneMeter staying;
    staying.goneAt = 1000;
    const Vorn::ReplyMeter::Scope open(&staying);
    const Vorn::ReplyMeter::Armed making;
    const std::string armed = Vorn::Json::encodeString(mixed);
    EXPECT_EQ(armed.size(), Vorn::Json::encodedStringSize(mixed));
    std::string plain;
    {
        // Scope(nullptr) removes the meter for this block, so this encoding runs without looks for
        // comparison.
        const Vorn::ReplyMeter::Scope closed(nullptr);
        plain = Vorn::Json::encodeString(mixed);
    }
    EXPECT_EQ(armed, plain);
    // The text written in pieces must still parse back to the original bytes.
    EXPECT_EQ(static_cast<std::string>(Vorn::Json::parse(armed)), mixed);
}

TEST(JsonWriterTest, TheMeasureOfATextIsTheLengthOfItsEncoding)
{
    // A long string value of a reply is measured before it is written: the measure and the writing
    // must agree for every byte, wherever it falls in a step of the measure.
    const auto check = [](const std::string& text) {
        std::string encoded;
        Vorn::Json::appendEncodedString(encoded, text);
        EXPECT_EQ(Vorn::Json::encodedStringSize(text), encoded.size()) << testing::PrintToString(text);
    };
    // Each byte value is placed at offsets 0, 3, up to 33, and again 15 further on, so it lands in
    // different lanes of a measuring step.
    for (int byte = 0; byte < 256; ++byte) {
        SCOPED_TRACE(byte);
        for (size_t at = 0; at < 35; at += 3) {
            std::string text(50, 'a');
            text[at] = static_cast<char>(byte);
            text[at + 15] = static_cast<char>(byte);
            check(text);
        }
        // 37 bytes of the same value: more than two 16-byte steps plus a tail.
        check(std::string(37, static_cast<char>(byte)));
    }
    check(std::string(5000, '\x01')); // six bytes each, in every lane of every step
    std::string mixed;
    // 7919 is odd, so (i * 7919) % 256 goes through all 256 byte values once in every 256 steps,
    // giving each value 16 times in 4096 bytes.
    for (int i = 0; i < 4096; ++i)
        mixed += static_cast<char>((i * 7919) % 256);
    check(mixed);
}
