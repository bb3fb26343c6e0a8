#include <Vorn/IO/LineBuffer.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Vorn::IO::LineBuffer;

namespace {

/// Every line the buffer hands out for `input` fed `chunk` bytes at a time ("!" for TooLong, which
/// ends the reading where the buffer refuses), then what rest() gives ("rest:" in front).
std::vector<std::string> linesOf(LineBuffer::Options options, const std::string& input, std::size_t chunk)
{
    const bool refuses = options.overlong == LineBuffer::Overlong::Refuse;
    LineBuffer buffer(std::move(options));
    std::vector<std::string> seen;
    const auto take = [&](LineBuffer::Line (LineBuffer::*next)(), const std::string& prefix) {
        for (LineBuffer::Line line = (buffer.*next)(); line.kind != LineBuffer::Line::None; line = (buffer.*next)()) {
            seen.push_back(line.kind == LineBuffer::Line::TooLong ? "!" : prefix + line.text);
            if (line.kind == LineBuffer::Line::TooLong && refuses) {
                EXPECT_EQ(buffer.next().kind, LineBuffer::Line::TooLong); // it stays refused
                return false;
            }
        }
        return true;
    };
    for (std::size_t at = 0; at < input.size(); at += chunk) {
        buffer.append(input.data() + at, std::min(chunk, input.size() - at));
        if (!take(&LineBuffer::next, "")) {
            return seen;
        }
    }
    take(&LineBuffer::rest, "rest:");
    return seen;
}

} // namespace

// g++ 12 at -O3 takes the budget callback (a std::function) of a case's options for one that may
// be destroyed uninitialized, on the path where building the table of cases throws: a false
// -Wmaybe-uninitialized, reported at the test's closing brace, so it is silenced for this test.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
TEST(LineBufferTest, SplitsLinesAsEachReaderNeedsHoweverTheBytesArrive)
{
    using Overlong = LineBuffer::Overlong;
    struct Case {
        const char* name;
        LineBuffer::Options options;
        std::string input;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        // The text protocols: CR LF or LF, an overlong line dropped as it comes and reported once.
        {"command lines",
         {.maxLength = 5, .overlong = Overlong::DropToLineEnd},
         "ab\r\nabcdef\r\n\r\nabcdefghijklmnop\ncd\nabcde\nab\rc\nlast",
         {"ab", "!", "", "!", "cd", "abcde", "ab\rc", "rest:last"}},
        {"an overlong last line", {.maxLength = 3}, "ab\nabcdefgh", {"ab", "!"}},
        // The RPC API: the line end stays for the request's own trimming; an overlong line stops the
        // reading as soon as it is known, with or without its LF.
        {"requests, refused without LF",
         {.maxLength = 5, .overlong = Overlong::Refuse, .stripCarriageReturn = false, .handOverFrom = 0},
         "abc\r\n\nabcdefgh",
         {"abc\r", "", "!"}},
        {"requests, refused with LF",
         {.maxLength = 5, .overlong = Overlong::Refuse, .stripCarriageReturn = false, .handOverFrom = 0},
         "abcdef\nab\n",
         {"!"}},
        {"requests, last one without LF",
         {.maxLength = 5, .overlong = Overlong::Refuse, .stripCarriageReturn = false, .handOverFrom = 0},
         "a b\nc d",
         {"a b", "rest:c d"}},
        // A worker's output: a long line in pieces; a line exactly as long as the limit is one line,
        // not a piece and an empty line.
        {"output",
         {.maxLength = 4, .overlong = Overlong::Split, .stripCarriageReturn = false},
         "abcdefghij\nabcd\nx\r\nabcdefghi",
         {"abcd", "efgh", "ij", "abcd", "x\r", "abcd", "efgh", "rest:i"}},
        // A piece never cuts a UTF-8 character; bytes that are no UTF-8 are cut at the limit.
        {"output in UTF-8",
         {.maxLength = 4, .overlong = Overlong::Split, .stripCarriageReturn = false},
         "ab\u20accd\U0001F600\n\x80\x80\x80\x80\x80\x80\n\xe2\x82\xac\xe2\x82\xac",
         {"ab", "\u20acc", "d", "\U0001F600", "\x80\x80\x80\x80", "\x80\x80", "\u20ac", "rest:\u20ac"}},
    };
    for (const Case& c : cases) {
        for (const std::size_t compactAfter : {std::size_t{2}, std::size_t{64 * 1024}}) {
            for (const std::size_t chunk : {std::size_t{1}, std::size_t{3}, c.input.size()}) {
                SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk) + ", compact after " +
                             std::to_string(compactAfter));
                LineBuffer::Options options = c.options;
                options.compactAfter = compactAfter;
                EXPECT_EQ(linesOf(options, c.input, chunk), c.lines);
            }
        }
    }
}
#pragma GCC diagnostic pop

TEST(LineBufferTest, ALargeLineLeavesWithItsStorageAndTheBudgetIsAskedAsItGrows)
{
    std::vector<std::size_t> asked;
    constexpr std::size_t kBudget = 4 * 1024 * 1024;
    LineBuffer buffer({.maxLength = 16 * 1024 * 1024, .mayHold = [&](std::size_t held) {
                           asked.push_back(held);
                           return held <= kBudget;
                       }});
    const std::string large(1024 * 1024, 'x');
    ASSERT_TRUE(buffer.append(large.data(), large.size()));
    ASSERT_TRUE(buffer.append("\nnext", 5));
    EXPECT_GE(asked.back(), large.size());
    const char* storage = buffer.pending().data();
    const LineBuffer::Line line = buffer.next();
    EXPECT_EQ(line.text, large);
    EXPECT_EQ(line.text.data(), storage); // not copied
    EXPECT_LT(buffer.heldBytes(), 1024u); // and its memory went with it
    EXPECT_EQ(buffer.pending(), "next");
    // Past the budget the bytes are refused.
    const std::string more(kBudget, 'y');
    EXPECT_FALSE(buffer.append(more.data(), more.size()));
    EXPECT_GT(asked.back(), kBudget);
}
