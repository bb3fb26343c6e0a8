/*
 * Writes request lines for host tests and stops the fixture's host: relayed wraps a call for a
 * relay service, fillUntilRefused opens calls until the first reply that does not begin with
 * result 0, and stopHost is TearDown's stop.
 */
#include "support/HostFixture.h"

namespace VornPlatform::Test {

std::string jsonText(std::size_t bytes)
{
    // Written in place: "\"" + std::string(...) draws a false overlap warning from the optimiser.
    std::string text(bytes, 'p');
    // Needs at least 2 bytes; 5 gives "ppp" in quotes.
    text.front() = '"';
    text.back() = '"';
    return text;
}

std::string relayed(const std::string& relay, const std::string& line)
{
    const std::size_t first = line.find(' ');
    const std::size_t second = line.find(' ', first + 1);
    return relay + R"( {"service":")" + line.substr(0, first) + R"(","operation":")" +
           line.substr(first + 1, second - first - 1) + R"(","params":)" + line.substr(second + 1) + "}";
}

Filled fillUntilRefused(const std::function<std::string(std::size_t n)>& open, std::size_t most)
{
    Filled filled;
    // taken stops at the refused index: with open(2) refused, taken is 2.
    for (; filled.taken < most; ++filled.taken) {
        std::string reply = open(filled.taken);
        if (!replySucceeded(reply)) {
            filled.refusal = std::move(reply);
            break;
        }
    }
    return filled;
}

Vorn::Test::ChildResult HostFixture::stopHost()
{
    if (!m_host)
        return {};
    Vorn::Test::ChildResult result = m_host->stop();
    EXPECT_EQ(result.exitCode, 0) << result.out.substr(0, 4000) << result.err.substr(0, 4000);
    m_host.reset();
    return result;
}

} // namespace VornPlatform::Test
