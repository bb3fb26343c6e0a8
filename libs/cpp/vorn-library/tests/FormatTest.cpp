/*
 * Checks three text helpers by their exact output: the printf-style format, formatDuration and
 * formatWithClass. format must match C printf for width, precision and PRId64, and must grow past
 * any first buffer when the output is long.
 */
#include <Vorn/Format.h>

#include <gtest/gtest.h>

using namespace Vorn;
using namespace std::chrono_literals;

TEST(FormatTest, FormatsLikeTheCFormatter)
{
    const std::string name = "queue";
    // 2^53+1 cannot be held exactly in a double, so the exact digits show the value passed through
    // as a 64-bit integer.
    const int64_t big = 9007199254740993;
    EXPECT_EQ(format("Task queue not found | name=%s", name.c_str()), "Task queue not found | name=queue");
    EXPECT_EQ(format("%" PRId64 "ms", big), "9007199254740993ms");
    EXPECT_EQ(format("%s\t%-8s\t%-4s|", "a", "Info", "7"), "a\tInfo    \t7   |");
    EXPECT_EQ(format("%.3s", "abcdef"), "abc");
    // "1.2" is what C printf prints for 1.25; rounding half up would give "1.3".
    EXPECT_EQ(format("%.1f KB", 1.25), "1.2 KB");
    // A "%c" of 0 ends the text there.
    EXPECT_EQ(format("ab%cde", 0), "ab");
    // Output far beyond any small first buffer.
    const std::string longText(10000, 'x');
    EXPECT_EQ(format("[%s]", longText.c_str()), "[" + longText + "]");
    // Precision limits a long argument too, so only its first 100 bytes appear.
    EXPECT_EQ(format("%.100s", longText.c_str()), longText.substr(0, 100));
    EXPECT_EQ(format("%s", ""), "");
}

TEST(FormatTest, FormatsDurations)
{
    struct Case {
        std::chrono::milliseconds duration;
        const char* text;
    };
    // Below one second the text is whole milliseconds. From 1000ms on it is seconds with three
    // decimals and never minutes, so 61001ms gives "61.001s".
    for (const Case& c : {Case{0ms, "0ms"},
                          {999ms, "999ms"},
                          {1000ms, "1.000s"},
                          {1005ms, "1.005s"},
                          {1050ms, "1.050s"},
                          {61001ms, "61.001s"},
                          {300000ms, "300.000s"}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(formatDuration(c.duration), c.text);
    }
    EXPECT_EQ(formatDuration(0s), "0ms");
    EXPECT_EQ(formatDuration(7s), "7.000s");
    EXPECT_EQ(formatDuration(std::chrono::microseconds(1999)), "1ms"); // truncated to whole milliseconds
    EXPECT_EQ(formatDuration(2min), "120.000s");
}

TEST(FormatTest, AppendsTheClassOfAnException)
{
    // The " | class=" suffix is added even when both parts are empty.
    EXPECT_EQ(formatWithClass("boom", "std::runtime_error"), "boom | class=std::runtime_error");
    EXPECT_EQ(formatWithClass("", ""), " | class=");
}
