/*
 * Tests DateTimeUtils. tryParseDateTime reads text against a percent-style layout and returns an
 * empty optional when the text does not fit. dateTimeFormatToRegex turns such a layout into a
 * std::regex.
 */
#include <gtest/gtest.h>
#include <Vorn/DateTimeUtils.h>

using namespace Vorn;

TEST(DateTimeUtilsTest, ReadsTextInALayout)
{
    struct Case {
        const char* text;
        const char* format;
        std::optional<DateTime> expected;
    };
    for (const Case& c : {
             // Trailing text after the layout is ignored, and month 13 fails. When the layout has
             // only a time, the fields not in it come out as year 1900, month 1 and day 0.
             Case{"2024-03-07 09:05:00", "%Y-%m-%d %H:%M:%S", DateTime(2024, 3, 7, 9, 5, 0)},
             {"07.03.2024", "%d.%m.%Y", DateTime(2024, 3, 7, 0, 0, 0)},
             {"2024-03-07 trailing", "%Y-%m-%d", DateTime(2024, 3, 7, 0, 0, 0)},
             {"abc", "%Y", std::nullopt},
             {"12:30", "%H:%M", DateTime(1900, 1, 0, 12, 30, 0)},
             {"2024-13-01", "%Y-%m-%d", std::nullopt},
         }) {
        SCOPED_TRACE(c.text);
        const auto result = DateTimeUtils::tryParseDateTime(c.text, c.format);
        ASSERT_EQ(result.has_value(), c.expected.has_value());
        if (result) {
            EXPECT_EQ(result->formatSql(), c.expected->formatSql());
        }
    }
}

TEST(DateTimeUtilsTest, LayoutBecomesAPattern)
{
    // %d and %m match one or two digits, while %Y needs four. Other layout characters go into the
    // regex as written, so '.' matches any character, %% is a literal percent, and an unbalanced
    // parenthesis throws std::regex_error.
    const std::regex pattern = DateTimeUtils::dateTimeFormatToRegex("%d.%m.%Y %H:%M");
    EXPECT_TRUE(std::regex_match("7.3.2024 9:05", pattern));
    EXPECT_TRUE(std::regex_match("07x03x2024 09:05", pattern)); // '.' stays a wildcard
    EXPECT_FALSE(std::regex_match("07.03.24 09:05", pattern));
    EXPECT_TRUE(std::regex_match("at noon", DateTimeUtils::dateTimeFormatToRegex("at noon")));
    EXPECT_TRUE(std::regex_match("%2024", DateTimeUtils::dateTimeFormatToRegex("%%Y")));
    EXPECT_THROW(DateTimeUtils::dateTimeFormatToRegex("(%Y"), std::regex_error);
}
