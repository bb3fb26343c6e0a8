// The framed reply reader: a reply counts only with its request's token and its exact length,
// however the bytes are split, and what comes after it is surplus.
#include <gtest/gtest.h>
#include <Vorn/Async/ProcessPool/ReplyFrame.h>

namespace {

using Vorn::Async::ProcessPool::ReplyFrame;
using Status = ReplyFrame::Status;

TEST(ReplyFrameTest, ReadsOnlyItsOwnRequestsFrame)
{
    struct Case {
        std::string bytes;
        Status status;
        std::string payloadOrError;
        std::size_t surplus = 0;
    };
    const Case cases[] = {
        {"tok 12\n{\"result\":0}", Status::Complete, "{\"result\":0}"},
        {"tok 3\n\x04\n{", Status::Complete, "\x04\n{"}, // no byte of the payload is looked at
        {"tok 0\n", Status::Complete, ""},
        {"tok 2\nabXY", Status::Complete, "ab", 2},
        {"tok 5\nabc", Status::Incomplete, "abc"},
        {"tok 12", Status::Incomplete, ""},
        {"old 2\nab", Status::Malformed, "reply to another request"},
        {"tokx 2\nab", Status::Malformed, "reply to another request"},
        {"{\"result\":0}\n", Status::Malformed, "reply to another request"},
        {"tok \n", Status::Malformed, "reply to another request"},
        {"tok -1\n", Status::Malformed, "no length"},
        {"tok 1 \nab", Status::Malformed, "no length"},
        {"tok 02\nab", Status::Malformed, "no length"},
        {"tok 1001\n", Status::Malformed, "too long"},
        {"tok 99999999999999999999\n", Status::Malformed, "header too long"},
        {"tok " + std::string(100, '1'), Status::Malformed, "header too long"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        // whole, and one byte at a time
        for (const bool split : {false, true}) {
            ReplyFrame frame("tok", 1000);
            if (split) {
                for (const char byte : c.bytes) {
                    frame.feed(std::string_view(&byte, 1));
                }
            } else {
                frame.feed(c.bytes);
            }
            EXPECT_EQ(frame.status(), c.status);
            EXPECT_EQ(c.status == Status::Malformed ? frame.error() : frame.payload(), c.payloadOrError);
            EXPECT_EQ(frame.surplus(), c.surplus);
        }
    }
    EXPECT_EQ(ReplyFrame::header("tok", 12), "tok 12\n");
}

} // namespace
