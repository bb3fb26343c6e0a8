/*
 * Parses one framed reply incrementally. feed() gathers header bytes up to the first newline, and
 * readHeader() checks the token and the decimal length and then switches to payload mode. After
 * that, feed() copies payload bytes until the announced length is reached. Once Complete, later
 * bytes only raise the surplus count; once Malformed, input is ignored and the reason stays in
 * m_error.
 */
#include <Vorn/Async/ProcessPool/ReplyFrame.h>

#include <algorithm>

namespace Vorn::Async::ProcessPool {

namespace {

/// Decimal digits of the longest length a header may give.
constexpr std::size_t kMaxLengthDigits = 19;

} // namespace

ReplyFrame::ReplyFrame(std::string token, std::size_t maxLength) : m_token(std::move(token)), m_maxLength(maxLength) {}

std::string ReplyFrame::header(std::string_view token, std::size_t length)
{
    return std::string(token) + " " + std::to_string(length) + "\n";
}

ReplyFrame::Status ReplyFrame::fail(std::string reason)
{
    m_error = std::move(reason);
    m_status = Status::Malformed;
    return m_status;
}

ReplyFrame::Status ReplyFrame::feed(std::string_view bytes)
{
    while (!bytes.empty()) {
        if (m_status == Status::Malformed) {
            return m_status;
        }
        if (m_status == Status::Complete) {
            m_surplus += bytes.size();
            return m_status;
        }
        if (!m_inPayload) {
            const std::size_t end = bytes.find('\n');
            const std::size_t take = end == std::string_view::npos ? bytes.size() : end + 1;
            // Bounds the header by token, space, the longest digit run and the newline before that
            // newline arrives, so m_header cannot grow without limit; for token "ab" anything over
            // 23 bytes fails.
            if (m_header.size() + take > m_token.size() + 1 + kMaxLengthDigits + 1) {
                return fail("header too long");
            }
            m_header.append(bytes.substr(0, take));
            bytes.remove_prefix(take);
            if (end == std::string_view::npos) {
                return m_status;
            }
            if (readHeader() == Status::Malformed) {
                return m_status;
            }
            continue;
        }
        // Takes only what the announced length still lacks; bytes past it stay in `bytes` and are
        // counted as surplus on the next turn of the loop.
        const std::size_t take = std::min(bytes.size(), m_length - m_payload.size());
        m_payload.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        if (m_payload.size() == m_length) {
            m_status = Status::Complete;
        }
    }
    return m_status;
}

ReplyFrame::Status ReplyFrame::readHeader()
{
    // m_header is "<token> <digits>\n"
    const std::string_view header(m_header);
    // Token plus 3 leaves room for the space, at least one digit and the newline; the digits are
    // what lies between the space and the final newline.
    if (header.size() < m_token.size() + 3 || header.compare(0, m_token.size(), m_token) != 0 ||
        header[m_token.size()] != ' ') {
        return fail("reply to another request");
    }
    const std::string_view digits = header.substr(m_token.size() + 1, header.size() - m_token.size() - 2);
    // One spelling per length: no sign, no leading zero.
    if (digits.empty() || digits.size() > kMaxLengthDigits || (digits.size() > 1 && digits[0] == '0')) {
        return fail("no length");
    }
    std::size_t length = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return fail("no length");
        }
        length = length * 10 + static_cast<std::size_t>(c - '0'); // 19 digits cannot overflow 64 bits
    }
    if (length > m_maxLength) {
        return fail(std::string(tooLong));
    }
    m_length = length;
    m_inPayload = true;
    // Capped so that a large announced length does not allocate its whole size before any payload
    // arrives.
    m_payload.reserve(std::min<std::size_t>(length, 65536));
    // A zero-length frame completes at once, so feed() counts any bytes that follow as surplus.
    if (length == 0) {
        m_status = Status::Complete;
    }
    return m_status;
}

} // namespace Vorn::Async::ProcessPool
