/*
 * Tests the typed getters of a recordset against rows scripted on a recording connection. Each
 * test pushes a ScriptedResult, which holds column names and rows, onto db.results. It then opens
 * a ScriptedRecordset on that connection to read it back; oneRow wraps both steps for a single
 * row. The cases cover how getValue converts each stored Variant type, reads of dates, times,
 * booleans and binaries, column lookup that ignores case, and reading every remaining row into a
 * variant table.
 */
#include "support/RecordingConnection.h"
#include "support/TestSupport.h"

#include <Vorn/Date.h>
#include <Vorn/DateTime.h>
#include <Vorn/Db/DbException.h>
#include <Vorn/Format.h>
#include <Vorn/LongBinary.h>
#include <Vorn/Time.h>
#include <Vorn/VariantInvalidOperationException.h>

#include <gtest/gtest.h>

#include <cstring>

using Vorn::Variant;
using Vorn::Test::ScriptedRecordset;

namespace {

/// A one-row recordset holding the values under the names c0, c1, ...
std::unique_ptr<ScriptedRecordset> oneRow(Vorn::Test::RecordingConnection& db, std::vector<Variant> values,
                                          std::vector<std::string> names = {})
{
    // Columns take the given names while there are enough of them and c<index> after that, so
    // three values with names {"a"} give the columns a, c1 and c2.
    Vorn::Test::ScriptedResult result;
    for (size_t i = 0; i < values.size(); ++i)
        result.columns.push_back(i < names.size() ? names[i] : Vorn::format("c%zu", i));
    result.rows.push_back(std::move(values));
    // The result is pushed onto the connection before the recordset is opened, the order every
    // test here keeps.
    db.results.push_back(result);
    auto rs = std::make_unique<ScriptedRecordset>(&db);
    rs->open(std::string("SELECT"));
    return rs;
}

} // namespace

TEST(DbRecordset, GetterByStoredType)
{
    // Each row: the stored value, then what getInt, getInt64, getDouble and getString give
    // ("throws" where the getter refuses the type).
    struct Case {
        Variant stored;
        std::string asInt, asInt64, asDouble, asString;
    };
    // Every getter's default is -1, so a -1 marks a case that gave the default while a 0 marks a
    // written value; "abc" gives 0 to getInt but the default to getDouble. 9007199254740993 is
    // 2^53 + 1, one past the integers a double holds exactly, so getDouble refuses it while
    // getInt64 and getString keep it whole.
    const std::vector<Case> cases = {
        {Variant(), "-1", "-1", "-1", ""},
        {Variant(true), "1", "1", "1", "1"},
        {Variant(static_cast<unsigned char>(200)), "200", "200", "200", "200"},
        {Variant(static_cast<short>(-7)), "-7", "-7", "-7", "-7"},
        {Variant(123456), "123456", "123456", "123456", "123456"},
        {Variant(int64_t(1) << 40), "throws", "1099511627776", "1099511627776", "1099511627776"},
        {Variant(int64_t(-5)), "-5", "-5", "-5", "-5"},
        {Variant(2.5f), "throws", "throws", "2.5", "2.5"},
        {Variant(0.25), "throws", "throws", "0.25", "0.25"},
        // A double's text is the Variant's, six significant digits.
        {Variant(1234567.5), "throws", "throws", "1234567.5", "1.23457e+06"},
        {Variant(int64_t(9007199254740993)), "throws", "9007199254740993", "throws", "9007199254740993"},
        // A number's text reads as the double where the double holds it, and is refused where it
        // would be rounded; other text leaves the output.
        {Variant("42"), "42", "throws", "42", "42"},
        {Variant("99999999999"), "throws", "throws", "99999999999", "99999999999"},
        {Variant("12345678901234567890.5"), "throws", "throws", "throws", "12345678901234567890.5"},
        // getInt refuses a number's text it would cut at the point, as getInt64 does.
        {Variant("1.00000000000000000001"), "throws", "throws", "throws", "1.00000000000000000001"},
        {Variant("0.000000000001"), "throws", "throws", "1e-12", "0.000000000001"},
        {Variant("12.34"), "throws", "throws", "12.34", "12.34"},
        {Variant("-7"), "-7", "throws", "-7", "-7"},
        {Variant("abc"), "0", "throws", "-1", "abc"},
        {Variant(Vorn::Date(2024, 2, 29)), "throws", "throws", "-1", ""},
    };
    // One connection serves every case; each oneRow call queues its own one-row result and opens a
    // fresh recordset on it.
    Vorn::Test::RecordingConnection db;
    for (const Case& test : cases) {
        auto rs = oneRow(db, {test.stored});
        // Turns a VariantInvalidOperationException into the text "throws" so that a refused
        // conversion compares like any other expected string; any other exception is not caught
        // and fails the test.
        auto text = [&](auto getter) {
            try {
                return getter();
            } catch (const Vorn::VariantInvalidOperationException&) {
                return std::string("throws");
            }
        };
        // Names the stored type in each failure message, with "null" for an empty Variant.
        const std::string label = test.stored.isNull() ? "null" : Variant::typeToString(test.stored.type());
        EXPECT_EQ(text([&] {
                      int v = 0;
                      rs->getValue("c0", v, -1);
                      return std::to_string(v);
                  }),
                  test.asInt)
            << label;
        EXPECT_EQ(text([&] {
                      int64_t v = 0;
                      rs->getValue("c0", v, int64_t(-1));
                      return std::to_string(v);
                  }),
                  test.asInt64)
            << label;
        EXPECT_EQ(text([&] {
                      // The variable starts at -1 and the default is also -1, so both an untouched
                      // output and a returned default read as -1.
                      double v = -1;
                      rs->getValue("c0", v, -1.0);
                      // %.15g prints up to fifteen significant digits, so 1234567.5 comes out
                      // exact here while the string getter shows the Variant's shorter six-digit
                      // text.
                      return Vorn::format("%.15g", v);
                  }),
                  test.asDouble)
            << label;
        EXPECT_EQ(text([&] {
                      // Starts as "x" so that an output the getter leaves alone would show; null
                      // and Date expect "", so there the getter writes an empty string.
                      std::string v = "x";
                      rs->getValue("c0", v);
                      return v;
                  }),
                  test.asString)
            << label;
    }
}

TEST(DbRecordset, DatesBoolsAndBinaries)
{
    Vorn::Test::RecordingConnection db;
    const Vorn::DateTime stamp(2024, 3, 1, 12, 30, 0);
    auto rs = oneRow(db, {Variant(Vorn::Date(2024, 2, 29)), Variant(Vorn::Time(23, 59, 58)), Variant(stamp), Variant(),
                          Variant("true"), Variant(std::string("bin"))});
    EXPECT_EQ(rs->getDate("c0"), Vorn::Date(2024, 2, 29));
    EXPECT_EQ(rs->getTime("c1"), Vorn::Time(23, 59, 58));
    EXPECT_EQ(rs->getDateTime("c2"), stamp);
    // A DateTime column is refused by getDate and getTime, while reading a Date column as a
    // DateTime gives a null DateTime rather than an exception.
    EXPECT_THROW(rs->getDate("c2"), Vorn::VariantInvalidOperationException);
    EXPECT_THROW(rs->getTime("c2"), Vorn::VariantInvalidOperationException);
    EXPECT_TRUE(rs->getDateTime("c0").isNull());
    EXPECT_TRUE(rs->getDate("c3").isNull());
    EXPECT_TRUE(rs->getTime("c3").isNull());
    // The flag starts false: a null with default true must give true, and the text "true" with
    // default false must also give true, which shows the text was read and the default not used.
    bool flag = false;
    rs->getValue("c3", flag, true);
    EXPECT_TRUE(flag) << "a null gives the default";
    rs->getValue("c4", flag, false);
    EXPECT_TRUE(flag);

    Variant binary(Variant::Type::Binary);
    binary.binary().alloc(3);
    std::memcpy(binary.binary().data(), "abc", 3);
    auto rb = oneRow(db, {binary, Variant()});
    // out is built with 5 before the reads; the checks show that a three-byte binary leaves it at
    // size 3 and that a null column then leaves it at size 0.
    Vorn::LongBinary out(5);
    rb->getValue("c0", out);
    ASSERT_EQ(out.size(), 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data()), 3), "abc");
    rb->getValue("c1", out);
    EXPECT_EQ(out.size(), 0);
}

// Lookup ignores case and a later duplicate wins: "name" and "NAME" sit at indexes 0 and 2, and
// both colIdx("name") and getInt("Name") resolve to index 2, which holds 3. A prefix such as "nam"
// does not match and gives -1. Getters throw DbException for an unknown field.
TEST(DbRecordset, ColumnLookupFoldsCaseAndTakesTheLastDuplicate)
{
    Vorn::Test::RecordingConnection db;
    auto rs = oneRow(db, {Variant(1), Variant(2), Variant(3)}, {"name", "Other", "NAME"});
    EXPECT_EQ(rs->colIdx("name"), 2);
    EXPECT_EQ(rs->colIdx("other"), 1);
    EXPECT_EQ(rs->colIdx("nam"), -1);
    EXPECT_EQ(rs->getInt("Name"), 3);
    EXPECT_EQ(Vorn::Test::messageOf([&] { rs->getInt("missing"); }), "Recordset: Unknown field \"missing\"");
    EXPECT_THROW(rs->getString("missing"), Vorn::Db::DbException);
}

TEST(DbRecordset, VariantTableReadsEveryRemainingRow)
{
    Vorn::Test::RecordingConnection db;
    db.results.push_back({{"a", "b"}, {{Variant(1), Variant("x")}, {Variant(2), Variant()}}});
    ScriptedRecordset rs(&db);
    rs.open(std::string("SELECT"));
    // variantTable reads every row left from the current position, then leaves the recordset at
    // eof.
    auto table = rs.variantTable();
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[1][0], Variant(2));
    EXPECT_TRUE(table[1][1].isNull());
    EXPECT_TRUE(rs.eof());

    // Opening the same recordset again takes the next queued result; with no rows it is at eof at
    // once.
    db.results.push_back({{"a"}, {}});
    rs.open(std::string("SELECT"));
    EXPECT_TRUE(rs.eof());
}
