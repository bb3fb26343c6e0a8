#include <Vorn/Date.h>
#include <Vorn/DateTime.h>
#include <Vorn/Format.h>
#include <Vorn/Json/Reader.h>
#include <Vorn/Time.h>
#include <Vorn/Variant.h>
#include <Vorn/VariantInvalidOperationException.h>

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <thread>
#include <type_traits>

using Vorn::Variant;
using Type = Variant::Type;

namespace {

Variant binaryOf(const std::string& bytes)
{
    Variant v(Type::Binary);
    v.binary().alloc(static_cast<int>(bytes.size()));
    std::copy(bytes.begin(), bytes.end(), v.binary().data());
    return v;
}

Variant mapOf(std::initializer_list<std::pair<const char*, Variant>> members)
{
    Variant map = Variant::makeMap();
    for (const auto& [key, value] : members)
        map.setAt(key, value);
    return map;
}

Variant vectorOf(std::initializer_list<Variant> elements)
{
    Variant vector = Variant::makeVector();
    for (const Variant& element : elements)
        vector.push_back(element);
    return vector;
}

/// The operation named in a VariantInvalidOperationException, or "" when nothing was thrown.
std::string thrownOperation(const std::function<void()>& action)
{
    try {
        action();
    } catch (const Vorn::VariantInvalidOperationException& e) {
        std::string message = e.what();
        auto start = message.find("operation=") + 10;
        return message.substr(start, message.find(" | ", start) - start);
    }
    return "";
}

} // namespace

TEST(VariantTest, ConversionsAcceptOnlyTheirTypes)
{
    // One letter per source type that the conversion accepts:
    // n null, o bool, b byte, s short, i int32, l int64, f float, d double, S string, B binary, M map, V vector.
    const std::vector<std::pair<char, Variant>> sources = {
        {'n', Variant()},         {'o', Variant(true)},      {'b', Variant((unsigned char)7)},
        {'s', Variant(short(7))}, {'i', Variant(7)},         {'l', Variant(int64_t(7))},
        {'f', Variant(7.0f)},     {'d', Variant(7.0)},       {'S', Variant("7")},
        {'B', binaryOf("7")},     {'M', Variant::makeMap()}, {'V', Variant::makeVector()},
    };
    struct Conversion {
        const char* operation;
        const char* accepted;
        std::function<void(const Variant&)> convert;
    };
    const std::vector<Conversion> conversions = {
        {"Vorn::Variant::operator class std::basic_string<char,struct std::char_traits<char>,class "
         "std::allocator<char> >",
         "nobsilfdSB", [](const Variant& v) { (void)static_cast<std::string>(v); }},
        {"Vorn::Variant::operator bool", "nobsilS", [](const Variant& v) { (void)static_cast<bool>(v); }},
        {"Vorn::Variant::operator short", "nobsilfd", [](const Variant& v) { (void)static_cast<short>(v); }},
        {"Vorn::Variant::operator int", "nobsilS", [](const Variant& v) { (void)static_cast<int>(v); }},
        {"Vorn::Variant::operator int", "nobsilS", [](const Variant& v) { (void)static_cast<unsigned int>(v); }},
        {"Vorn::Variant::operator __int64", "nobsil", [](const Variant& v) { (void)static_cast<int64_t>(v); }},
        {"Vorn::Variant::operator double", "nobsilfd", [](const Variant& v) { (void)static_cast<double>(v); }},
        {"Vorn::Variant::operator float", "nobsf", [](const Variant& v) { (void)static_cast<float>(v); }},
        {"Vorn::Variant::empty", "nSMV", [](const Variant& v) { (void)v.empty(); }},
        {"Vorn::Variant::size", "MV", [](const Variant& v) { (void)v.size(); }},
        {"Vorn::Variant::binary", "B", [](const Variant& v) { (void)v.binary(); }},
        {"Vorn::Variant::_rawData", "nobsilfdSB",
         [](const Variant& v) {
             int64_t size;
             (void)v._rawData(&size);
         }},
    };
    for (const Conversion& conversion : conversions) {
        for (const auto& [letter, sourceValue] : sources) {
            // A named reference, not the binding, for the lambda (older clang cannot capture one).
            const Variant& source = sourceValue;
            SCOPED_TRACE(std::string(conversion.operation) + " of " + Variant::typeToString(source.type()));
            const bool accepted = std::string(conversion.accepted).find(letter) != std::string::npos;
            EXPECT_EQ(thrownOperation([&] { conversion.convert(source); }), accepted ? "" : conversion.operation);
        }
    }
}

TEST(VariantTest, ConvertsValues)
{
    EXPECT_EQ(static_cast<int>(Variant(int64_t(0x100000005))), 5);
    EXPECT_EQ(static_cast<int>(Variant(" 42abc")), 42);
    EXPECT_EQ(static_cast<int>(Variant("-17")), -17);
    EXPECT_EQ(static_cast<int>(Variant("abc")), 0);
    EXPECT_EQ(static_cast<unsigned int>(Variant(-1)), 0xFFFFFFFFu);
    EXPECT_EQ(static_cast<int64_t>(Variant(short(-3))), -3);
    EXPECT_EQ(static_cast<short>(Variant(70000)), short(70000 - 65536));
    EXPECT_EQ(static_cast<short>(Variant(-2.9)), -2);
    EXPECT_EQ(static_cast<short>(Variant(32767.9)), 32767);
    EXPECT_EQ(static_cast<short>(Variant(-32768.9f)), -32768);
    EXPECT_EQ(static_cast<double>(Variant(2.5f)), 2.5);
    // A whole double is written without a fraction and read back as an integer: it converts back.
    for (const double whole : {4294967296.0, 1e15, -9007199254740992.0, 3.0})
        EXPECT_EQ(static_cast<double>(Vorn::Json::parse(Variant(whole).toJson())), whole) << whole;
    // An int64 converts to double only when the double holds it exactly.
    EXPECT_EQ(static_cast<double>(Variant(int64_t(4294967296))), 4294967296.0);
    EXPECT_EQ(static_cast<double>(Variant(int64_t(1) << 62)), 4611686018427387904.0);
    EXPECT_EQ(static_cast<double>(Variant(INT64_MIN)), -9223372036854775808.0);
    for (const int64_t inexact : {int64_t(9007199254740993), INT64_MAX})
        EXPECT_EQ(thrownOperation([&] { (void)static_cast<double>(Variant(inexact)); }),
                  "Vorn::Variant::operator double")
            << inexact;

    for (const char* text : {"true", "1"})
        EXPECT_TRUE(static_cast<bool>(Variant(text))) << text;
    for (const char* text : {"True", "yes", "", "0"})
        EXPECT_FALSE(static_cast<bool>(Variant(text))) << text;
    EXPECT_TRUE(static_cast<bool>(Variant(int64_t(1) << 40)));

    struct Case {
        Variant value;
        const char* text;
    };
    for (const Case& c : {Case{Variant(0.1), "0.1"},
                          {Variant(1234567.0), "1.23457e+06"},
                          {Variant(true), "1"},
                          {Variant((unsigned char)200), "200"},
                          {Variant(int64_t(-5000000000)), "-5000000000"},
                          {Variant(0.5f), "0.5"},
                          {Variant(), ""}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(static_cast<std::string>(c.value), c.text);
    }
    EXPECT_EQ(static_cast<std::string>(binaryOf(std::string("a\0b", 3))), std::string("a\0b", 3));
}

TEST(VariantTest, RefusesNumbersWithoutAnIntegerForm)
{
    // Out-of-range text and floats beyond the int32 range have no defined integer: refused.
    for (const char* text : {"2147483648", "-2147483649", "99999999999999999999"})
        EXPECT_EQ(thrownOperation([&] { (void)static_cast<int>(Variant(text)); }), "Vorn::Variant::operator int")
            << text;
    EXPECT_EQ(static_cast<int>(Variant("2147483647")), 2147483647);
    EXPECT_EQ(static_cast<int>(Variant("-2147483648")), -2147483647 - 1);
    // Nor have floats beyond the short range a short: refused, never wrapped round.
    for (double value : {32768.0, -32769.0, 70000.0, 1e10, -3e9, std::nan(""), std::numeric_limits<double>::infinity()})
        EXPECT_EQ(thrownOperation([&] { (void)static_cast<short>(Variant(value)); }), "Vorn::Variant::operator short")
            << value;
    for (float value : {3e9f, 40000.0f})
        EXPECT_EQ(thrownOperation([&] { (void)static_cast<short>(Variant(value)); }), "Vorn::Variant::operator short")
            << value;
}

TEST(VariantTest, MisuseMessageShowsTypeAndValue)
{
    try {
        (void)static_cast<int>(Variant(1.5f));
        FAIL();
    } catch (const Vorn::InvalidOperationException& e) {
        EXPECT_STREQ(e.what(),
                     "Variant: Invalid operation | operation=Vorn::Variant::operator int | type=float | value=1.5");
        EXPECT_EQ(e.code(), 0);
    }
    try {
        (void)static_cast<int>(binaryOf("x"));
        FAIL();
    } catch (const Vorn::VariantInvalidOperationException& e) {
        EXPECT_STREQ(e.what(), "Variant: Invalid operation | operation=Vorn::Variant::operator int | type=binary | "
                               "value=jsonFailedToRender");
    }
    Variant big = vectorOf({Variant(std::string(2000, 'x'))});
    try {
        (void)static_cast<int>(big);
        FAIL();
    } catch (const Vorn::VariantInvalidOperationException& e) {
        std::string message = e.what();
        EXPECT_EQ(message.substr(message.find("value=") + 6), big.toJson().substr(0, 1000));
    }
    const Variant secret = Vorn::Json::parse(R"({"user":"bob","password":"s3cret","accessToken":"t0ken"})");
    const std::string message = Vorn::Test::messageOf([&] { (void)static_cast<int>(secret); });
    EXPECT_EQ(message.find("s3cret"), std::string::npos) << message;
    EXPECT_EQ(message.find("t0ken"), std::string::npos) << message;
    EXPECT_NE(message.find(R"("password":"****")"), std::string::npos) << message;
}

TEST(VariantTest, AssignmentPicksTheType)
{
    struct Case {
        Variant value;
        Type type;
    };
    for (const Case& c : {Case{Variant(4000000000u), Type::Int64},
                          {Variant((unsigned short)65535), Type::Int32},
                          {Variant(uint64_t(5)), Type::Int64},
                          {Variant(short(1)), Type::Short},
                          {Variant('a'), Type::Int32},
                          {Variant(nullptr), Type::Null},
                          {Variant(1.0f), Type::Float}}) {
        EXPECT_EQ(c.value.type(), c.type) << c.value.toJson();
    }
    EXPECT_EQ(static_cast<int64_t>(Variant(4000000000u)), 4000000000);
    EXPECT_THROW((void)Variant(std::numeric_limits<uint64_t>::max()), Vorn::ArgumentException);

    Variant v = "text";
    v = 0; // an int, never a null pointer
    EXPECT_EQ(v.type(), Type::Int32);
    v = std::string("again");
    EXPECT_EQ(v.string(), "again");
    v = "ok"; // shorter: kept in place
    EXPECT_EQ(v.string(), "ok");
    v = std::string(100, 'y'); // longer: a new block
    EXPECT_EQ(v.string(), std::string(100, 'y'));
    v = nullptr;
    EXPECT_TRUE(v.isNull());

    EXPECT_TRUE(Variant(Type::Map).isMap());
    EXPECT_TRUE(Variant(Type::Map).empty());
    Variant map = mapOf({{"a", 1}});
    map.setType(Type::Map);
    EXPECT_EQ(map.size(), 1u);
    map.setType(Type::String);
    EXPECT_EQ(map.string(), "");
    EXPECT_EQ(Variant::typeToString(static_cast<Type>(11)), "11");
    EXPECT_EQ(Variant::typeToString(Type::Timestamp), "timestamp");
    EXPECT_FALSE(Variant(true).isInteger());
    EXPECT_TRUE(Variant((unsigned char)1).isInteger());
}

TEST(VariantTest, EqualityNeverPromotes)
{
    struct Case {
        Variant left;
        Variant right;
        bool equal;
    };
    const double nan = std::nan("");
    for (const Case& c : {Case{Variant(5), Variant(int64_t(5)), false},
                          {Variant(5), Variant(5), true},
                          {Variant(1.0f), Variant(1.0), false},
                          {Variant(nan), Variant(nan), false},
                          {Variant(0.0), Variant(-0.0), true},
                          {Variant(), Variant(), true},
                          {Variant(short(1)), Variant(1), false},
                          {Variant(true), Variant((unsigned char)1), false},
                          {Variant(std::string("a\0b", 3)), Variant(std::string("a\0c", 3)), false},
                          {Variant("ab"), Variant("ab"), true},
                          {Variant::makeMap(), Variant::makeMap(), true},
                          {mapOf({{"a", 1}}), mapOf({{"a", int64_t(1)}}), false},
                          {mapOf({{"a", 1}, {"b", "x"}}), mapOf({{"b", "x"}, {"a", 1}}), true},
                          {mapOf({{"a", 1}}), mapOf({{"b", 1}}), false},
                          {Variant::makeVector(), Variant(1), false}}) {
        SCOPED_TRACE(Variant::typeToString(c.left.type()) + " vs " + Variant::typeToString(c.right.type()));
        EXPECT_EQ(c.left == c.right, c.equal);
        EXPECT_EQ(c.left != c.right, !c.equal);
    }
    EXPECT_EQ(thrownOperation([] { (void)(Variant::makeVector() == Variant::makeVector()); }),
              "Vorn::Variant::operator ==");
    EXPECT_EQ(thrownOperation([] { (void)(binaryOf("a") == binaryOf("a")); }), "Vorn::Variant::operator ==");
}

TEST(VariantTest, CopiesShareUntilChanged)
{
    Variant original = mapOf({{"a", "x"}});
    Variant copy = original;
    EXPECT_EQ(&original["a"], &copy["a"]); // one block
    copy.setAt("b", 2);
    EXPECT_NE(&original["a"], &copy["a"]);
    EXPECT_EQ(original.size(), 1u);
    EXPECT_EQ(copy.size(), 2u);

    Variant erased = original;
    erased.erase("a");
    EXPECT_TRUE(original.contains("a"));

    Variant text = "one";
    Variant textCopy = text;
    int64_t size = 0;
    EXPECT_EQ(std::as_const(text)._rawData(&size), std::as_const(textCopy)._rawData(&size));
    text = "two";
    EXPECT_EQ(textCopy.string(), "one");
    EXPECT_EQ(text.string(), "two");

    Variant bytes = binaryOf("abc");
    Variant bytesCopy = bytes;
    bytes.binary().data()[0] = 'z';
    EXPECT_EQ(static_cast<std::string>(bytesCopy), "abc");
    EXPECT_EQ(static_cast<std::string>(bytes), "zbc");

    Variant nested = mapOf({{"inner", mapOf({{"k", 1}})}});
    Variant nestedCopy = nested;
    nestedCopy.findForUpdate("inner")->setAt("k", 2);
    EXPECT_EQ(static_cast<int>(nested["inner"]["k"]), 1);
    EXPECT_EQ(static_cast<int>(nestedCopy["inner"]["k"]), 2);

    Variant moved = std::move(nestedCopy);
    EXPECT_TRUE(nestedCopy.isNull());
    EXPECT_TRUE(moved.isMap());
}

TEST(VariantTest, CopiesOnOtherThreadsAreIndependent)
{
    Variant shared = mapOf({{"list", vectorOf({1, 2, 3})}, {"name", "base"}});
    const std::string before = shared.toJson();
    std::vector<std::thread> threads;
    std::vector<Variant> results(8);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&shared, &results, t] {
            for (int round = 0; round < 200; ++round) {
                Variant copy = shared; // each thread copies the one object, never changes it
                Variant list = copy["list"];
                list.push_back(t);
                copy.setAt("list", std::move(list));
                copy.setAt("name", "thread");
                results[static_cast<size_t>(t)] = copy;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(shared.toJson(), before);
    for (int t = 0; t < 8; ++t)
        EXPECT_EQ(results[static_cast<size_t>(t)].toJson(),
                  "{\"list\":[1,2,3," + std::to_string(t) + "],\"name\":\"thread\"}");
}

TEST(VariantTest, PartsOfAReleasedDocumentLiveOn)
{
    // Releasing a document frees only the blocks no other value holds, also while other threads
    // release their copies of its parts at the same time.
    for (int round = 0; round < 20; ++round) {
        Variant document = Vorn::Json::parse("{\"list\":[1,\"two\",{\"three\":[3]}],\"text\":\"a text longer than the "
                                             "short form\",\"map\":{\"k\":\"v\"}}");
        std::vector<Variant> kept = {document["list"], document["text"], document["map"], document["list"][2]};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([parts = kept] {
                for (int i = 0; i < 100; ++i) {
                    std::vector<Variant> copies = parts;
                    copies.clear();
                }
            });
        }
        document.clear();
        for (std::thread& thread : threads)
            thread.join();
        EXPECT_EQ(kept[0].toJson(), "[1,\"two\",{\"three\":[3]}]");
        EXPECT_EQ(kept[1].string(), "a text longer than the short form");
        EXPECT_EQ(kept[2].toJson(), "{\"k\":\"v\"}");
        EXPECT_EQ(kept[3].toJson(), "{\"three\":[3]}");
    }
}

TEST(VariantTest, ParsedContainersGrowAndShrinkPastTheirFirstRoom)
{
    // A parsed map or vector starts in room made with its block; changes move it to the heap.
    Variant document = Vorn::Json::parse(R"({"m":{"b":1,"a":2},"v":[1,"two",3]})");
    const Variant original = document;
    Variant* map = document.findForUpdate("m");
    for (int i = 0; i < 40; ++i)
        map->setAt(Vorn::format("k%d", 100 + i), i);
    map->erase("a");
    map->setAt("0", "first");
    EXPECT_EQ(map->size(), 42u);
    EXPECT_EQ((*map)["0"].string(), "first");
    EXPECT_EQ(static_cast<int>((*map)["k139"]), 39);

    Variant* vector = document.findForUpdate("v");
    for (int i = 0; i < 20; ++i)
        vector->push_back((*vector)[1]); // an element of the array itself, also when it grows
    vector->erase(0);
    EXPECT_EQ(vector->size(), 22u);
    EXPECT_EQ((*vector)[21].string(), "two");
    EXPECT_EQ(original.toJson(), R"({"m":{"a":2,"b":1},"v":[1,"two",3]})"); // the copy kept its content

    // A string's bytes live in its block: views end with a NUL, and a value takes a part of its
    // own text.
    Variant text = std::string("a longer text\0with a NUL inside", 31);
    EXPECT_EQ(text.string().size(), 31u);
    EXPECT_EQ(text.string().data()[31], '\0');
    text = text.string().substr(2, 6);
    EXPECT_EQ(text.string(), "longer");
    const std::string large(100000, 'x'); // larger than a chunk: a block of its own
    Variant big = large;
    Variant bigCopy = big;
    big = "small";
    EXPECT_EQ(bigCopy.string(), large);
}

TEST(VariantTest, MapsKeepByteWiseKeyOrder)
{
    Variant map = Variant::makeMap();
    for (const char* key : {"b", "a", "ab", "\xC3\xA9", "B", ""})
        map.setAt(key, 1);
    std::vector<std::string> keys;
    for (const auto& it : map)
        keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"", "B", "a", "ab", "b", "\xC3\xA9"}));

    map.setAt("a", "replaced");
    EXPECT_EQ(map.size(), 6u);
    EXPECT_EQ(map["a"].string(), "replaced");
    map.insert_or_assign("path", Variant::makeMap()).insert_or_assign("to", Variant::makeMap()).setAt("leaf", true);
    EXPECT_TRUE(static_cast<bool>(map["path"]["to"]["leaf"]));
}

TEST(VariantTest, LookupsFindEveryKeyAndNoNearMiss)
{
    // Keys of every length up to three words, in a map small enough to be scanned and in one
    // large enough to be searched; a key that differs from a present one in a single byte, at any
    // place, or by its length only, finds nothing.
    std::vector<std::string> keys{""};
    for (size_t length = 1; length <= 24; ++length)
        keys.push_back(std::string(length, 'k') + std::to_string(length % 10));
    for (const size_t count : {size_t(3), size_t(8), keys.size()}) {
        Variant map = Variant::makeMap();
        for (size_t i = 0; i < count; ++i)
            map.setAt(keys[i], static_cast<int>(i));
        for (size_t i = 0; i < count; ++i) {
            const std::string& key = keys[i];
            ASSERT_NE(map.find(key), nullptr) << count << " " << key;
            EXPECT_EQ(static_cast<int>(map[key.c_str()]), static_cast<int>(i)) << count << " " << key;
            for (size_t at = 0; at < key.size(); ++at) {
                std::string near = key;
                near[at] = static_cast<char>(near[at] ^ 0x20);
                EXPECT_EQ(map.find(near), nullptr) << count << " " << near;
            }
            EXPECT_FALSE(map.contains(key + "k")) << count << " " << key;
        }
    }
}

TEST(VariantTest, LookupsReportMisuse)
{
    const Variant map = mapOf({{"n", Variant()}, {"s", "12"}, {"d", 2.5}, {"i", 3}});
    const Variant vector = vectorOf({1, 2});
    auto message = [](const std::function<void()>& action) -> std::string {
        try {
            action();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    };
    EXPECT_EQ(message([&] { (void)map["x"]; }), "Variant: key not set | key=x");
    EXPECT_EQ(message([&] { (void)map.at("x"); }), "Variant: key not set | key=x");
    EXPECT_EQ(message([&] { (void)vector[2]; }), "Variant: index not set | index=2");
    EXPECT_EQ(message([&] { (void)vector[-1]; }), "Variant: index not set | index=-1");
    EXPECT_EQ(message([&] {
                  Variant copy = vector;
                  copy.erase(2);
              }),
              "Variant: index not set | index=2");
    EXPECT_EQ(message([&] { (void)Variant(1).begin(); }), "Variant: You cannot iterate the type 'int32'");
    EXPECT_EQ(thrownOperation([&] { (void)vector.contains("k"); }), "Vorn::Variant::contains");
    EXPECT_EQ(thrownOperation([&] { (void)vector.value<int>("n", 7); }), "Vorn::Variant::contains");
    EXPECT_EQ(thrownOperation([&] { (void)map[0]; }), "Vorn::Variant::operator []");
    EXPECT_EQ(thrownOperation([&] {
                  Variant null;
                  null.push_back(1);
              }),
              "Vorn::Variant::push_back");
    EXPECT_EQ(thrownOperation([&] {
                  Variant null;
                  null.setAt("a", 1);
              }),
              "Vorn::Variant::setAt");
    EXPECT_EQ(thrownOperation([&] {
                  Variant null;
                  null.insert_or_assign("a", 1);
              }),
              "Vorn::Variant::insert_or_assign");
    EXPECT_EQ(thrownOperation([&] { (void)map.toVector<int>(); }), "Vorn::Variant::toVector");
    EXPECT_EQ(thrownOperation([&] { (void)vector.toMap<int>(); }), "Vorn::Variant::toMap");

    EXPECT_EQ(map.value<int>("n", 7), 7);
    EXPECT_EQ(map.value<int>("missing", 7), 7);
    EXPECT_EQ(map.value<int>("s", 7), 12);
    EXPECT_EQ(map.value("s", "default"), "12");
    EXPECT_EQ(map.value<Variant>("i", Variant("d")), Variant(3));
    EXPECT_EQ(map.value<Variant>("n", Variant("d")), Variant("d"));
    EXPECT_EQ(thrownOperation([&] { (void)map.value<int>("d", 7); }), "Vorn::Variant::operator int");
    // An int64 member is read only when the int holds it: never its low 32 bits.
    const Variant wide = mapOf({{"big", Variant(int64_t(0x100000005))},
                                {"low", Variant(int64_t(-2147483649LL))},
                                {"max", Variant(int64_t(2147483647))},
                                {"min", Variant(int64_t(-2147483648LL))}});
    for (const char* key : {"big", "low"})
        EXPECT_EQ(thrownOperation([&] { (void)wide.value<int>(key, 7); }), "Vorn::Variant::operator int") << key;
    EXPECT_EQ(wide.value<int>("max", 7), 2147483647);
    EXPECT_EQ(wide.value<int>("min", 7), -2147483647 - 1);

    Variant out = "untouched";
    EXPECT_FALSE(map.contains("x", out));
    EXPECT_EQ(out.string(), "untouched");
    EXPECT_TRUE(map.contains("i", out));
    EXPECT_EQ(out, Variant(3));
    EXPECT_EQ(map.find("x"), nullptr);
    static_assert(std::is_same_v<decltype(Variant().find("")), const Variant*>);
}

TEST(VariantTest, VectorsContainWithoutPromotion)
{
    const Variant vector = vectorOf({5, "x", Variant::makeVector()});
    EXPECT_TRUE(vector.contains(Variant(5)));
    EXPECT_FALSE(vector.contains(Variant(int64_t(5))));
    EXPECT_TRUE(vector.contains(Variant("x")));
    EXPECT_EQ(thrownOperation([&] { (void)vector.contains(Variant::makeVector()); }), "Vorn::Variant::operator ==");

    std::vector<std::string> keys;
    for (const auto& it : vector)
        keys.push_back(it.key());
    EXPECT_EQ(keys, std::vector<std::string>(3));
    const Variant empty = Variant::makeMap();
    EXPECT_TRUE(empty.begin() == empty.end());

    Variant numbers = vectorOf({1, 2, 3});
    numbers.erase(0);
    EXPECT_EQ(numbers.toVector<int>(), (std::vector<int>{2, 3}));
    EXPECT_EQ(numbers.toVector<int>([](int v) { return v * 10; }), (std::vector<int>{20, 30}));
    EXPECT_TRUE(Variant().toVector<std::string>().empty());
    auto map = mapOf({{"a", 1}, {"b", "2"}}).toMap<std::string>();
    EXPECT_EQ(map.at("a"), "1");
    EXPECT_EQ(map.at("b"), "2");
}

TEST(VariantTest, LongBinaryOwnsItsBytes)
{
    static_assert(!std::is_copy_constructible_v<Vorn::LongBinary>);
    static_assert(!std::is_copy_assignable_v<Vorn::LongBinary>);
    Vorn::LongBinary binary(4);
    std::copy_n("abcd", 4, binary.data());
    binary.realloc(2);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(binary.data()), 2), "ab");
    binary.realloc(3);
    EXPECT_EQ(binary.size(), 3);
    EXPECT_EQ(binary.data()[1], 'b');
    uint8_t* detached = binary.detach();
    EXPECT_EQ(binary.size(), 0);
    EXPECT_EQ(binary.data(), nullptr);
    binary.attach(detached, 3);
    Vorn::LongBinary moved = std::move(binary);
    EXPECT_EQ(moved.size(), 3);
    EXPECT_EQ(binary.size(), 0);
}

TEST(VariantTest, CarriesCalendarValues)
{
    const Vorn::Date date(2024, 3, 5);
    const Vorn::Time time(7, 5, 9);
    const Vorn::DateTime stamp(2024, 3, 7, 9, 5, 0);
    struct Case {
        Variant value;
        Type type;
        const char* text;
        int64_t rawSize;
    };
    for (const Case& c : {Case{date, Type::Date, "2024-03-05", 4},
                          {Vorn::Date(987, 1, 2), Type::Date, "987-01-02", 4},
                          {time, Type::Time, "07:05:09", 4},
                          {stamp, Type::Timestamp, "2024-03-07 09:05:00", 8}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.value.type(), c.type);
        EXPECT_EQ(static_cast<std::string>(c.value), c.text);
        int64_t size = 0;
        EXPECT_NE(c.value._rawData(&size), nullptr);
        EXPECT_EQ(size, c.rawSize);
    }
    EXPECT_EQ(static_cast<Vorn::Date>(Variant(date)), date);
    EXPECT_EQ(Variant(date).date(), date);
    EXPECT_EQ(static_cast<Vorn::Time>(Variant(time)), time);
    EXPECT_EQ(Variant(time).time(), time);
    EXPECT_EQ(static_cast<Vorn::DateTime>(Variant(stamp)), stamp);
    EXPECT_EQ(Variant(stamp).dateTime(), stamp);
    EXPECT_EQ(Variant(date), Variant(Vorn::Date(2024, 3, 5)));
    EXPECT_NE(Variant(date), Variant(stamp));

    // Null calendar values make a null Variant, and a null Variant gives them back.
    EXPECT_TRUE(Variant(Vorn::Date()).isNull());
    EXPECT_TRUE(Variant(Vorn::Time()).isNull());
    EXPECT_TRUE(Variant(Vorn::DateTime()).isNull());
    EXPECT_TRUE(static_cast<Vorn::DateTime>(Variant()).isNull());
    EXPECT_TRUE(static_cast<Vorn::Date>(Variant()).isNull());
    EXPECT_TRUE(static_cast<Vorn::Time>(Variant()).isNull());

    // Text converts through the calendar types' own readers.
    EXPECT_EQ(static_cast<Vorn::Date>(Variant("2024-3-5")), date);
    EXPECT_EQ(static_cast<Vorn::Time>(Variant("7:05:09")), time);
    EXPECT_EQ(static_cast<Vorn::DateTime>(Variant("2024-03-07 09:05:00")), stamp);
    EXPECT_THROW((void)static_cast<Vorn::Date>(Variant("2024/03/05")), Vorn::ArgumentException);
    EXPECT_THROW((void)static_cast<Vorn::DateTime>(Variant("2024-03-07")), Vorn::ArgumentException);
    EXPECT_TRUE(static_cast<Vorn::Time>(Variant("25:00")).isNull());

    EXPECT_EQ(thrownOperation([&] { (void)static_cast<Vorn::Date>(Variant(1)); }),
              "Vorn::Variant::operator class Vorn::Date");
    EXPECT_EQ(thrownOperation([&] { (void)Variant(1).dateTime(); }), "Vorn::Variant::dateTime");
    EXPECT_EQ(thrownOperation([&] { (void)static_cast<double>(Variant(time)); }), "Vorn::Variant::operator double");
    try {
        (void)static_cast<int>(Variant(date));
        FAIL();
    } catch (const Vorn::VariantInvalidOperationException& e) {
        EXPECT_STREQ(e.what(), "Variant: Invalid operation | operation=Vorn::Variant::operator int | type=date | "
                               "value=jsonFailedToRender");
    }
}
