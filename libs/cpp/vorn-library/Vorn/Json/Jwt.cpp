/*
 * Splits a JWT into its three dot-separated parts, decodes the first two from base64url and reads
 * each as JSON, and keeps the third, the signature, as sent. The expiry check reads the "exp"
 * claim from the parsed payload and compares it, in 100-ns ticks since 1970, with a given time or
 * with the time source's system clock.
 */
#include <Vorn/Json/Jwt.h>

#include <Vorn/Exception.h>
#include <Vorn/Json/Reader.h>
#include <Vorn/Strings.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace Vorn::Json {

namespace {

// 100-ns ticks per second, the unit of expiredAt.
constexpr int64_t TicksPerSecond = 10000000;

/// Base64url without padding; decoding stops at the first '=' or character outside the alphabet.
std::string base64UrlDecode(const std::string& text)
{
    std::string out;
    // Bits not yet written out; each character adds six, and a byte is taken off whenever eight or
    // more are pending.
    uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if (c == '-')
            v = 62;
        else if (c == '_')
            v = 63;
        else
            break;
        bits = (bits << 6) | static_cast<uint32_t>(v);
        count += 6;
        // Two characters give 12 bits: one byte is written and 4 bits wait for the next character;
        // bits left over at the end are dropped.
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    return out;
}

} // namespace

Jwt::Jwt(const std::string& token, const Variant& header, const Variant& payload, const std::string& signature)
    : m_header(header), m_payload(payload), m_signature(signature), m_token(token)
{
}

Jwt Jwt::decode(const std::string& token)
{
    size_t first = token.find('.');
    size_t second = first == std::string::npos ? first : token.find('.', first + 1);
    // Exactly two dots are required: "a.b.c" has first=1 and second=3 and no third dot, while
    // "a.b" or "a.b.c.d" is refused.
    if (first == std::string::npos || second == std::string::npos || token.find('.', second + 1) != std::string::npos)
        throw ArgumentException("Invalid JWT token");
    const Variant header = parse(base64UrlDecode(token.substr(0, first)));
    const Variant payload = parse(base64UrlDecode(token.substr(first + 1, second - first - 1)));
    return Jwt(token, header, payload, token.substr(second + 1));
}

std::string Jwt::issuer() const
{
    return m_payload.value<std::string>("iss", "");
}

bool Jwt::expired(const TimeSource& time) const
{
    const auto now = time.systemTime().time_since_epoch();
    // Nanoseconds divided by 100 give the tick unit that expiredAt compares against.
    return expiredAt(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100);
}

bool Jwt::expiredAt(int64_t nowTicks) const
{
    Variant exp;
    if (!m_payload.contains("exp", exp) || exp.isNull())
        return true;
    double seconds;
    switch (exp.type()) {
    case Variant::Type::Float:
    case Variant::Type::Double:
        seconds = static_cast<double>(exp);
        break;
    case Variant::Type::String: {
        const std::string text = static_cast<std::string>(exp);
        char* end = nullptr;
        // strtod reads the longest number at the start, so text such as "12x" counts as 12
        // seconds.
        seconds = std::strtod(text.c_str(), &end);
        if (end == text.c_str())
            return true; // not a time at all: nothing to trust
        break;
    }
    default: {
        // Whole seconds in integer arithmetic: no precision lost far past 2038.
        const int64_t whole = static_cast<int64_t>(exp);
        // Past about 9.2e11 seconds the product would overflow int64: such an "exp" lies beyond
        // any representable now, so the token never expires.
        if (whole > std::numeric_limits<int64_t>::max() / TicksPerSecond)
            return false;
        if (whole < std::numeric_limits<int64_t>::min() / TicksPerSecond)
            return true;
        return nowTicks > whole * TicksPerSecond;
    }
    }
    // NaN compares false with everything, so it is caught here and treated as expired.
    if (std::isnan(seconds))
        return true;
    const double wholeSeconds = std::floor(seconds);
    // Infinity floors to itself and lands here (never expired); minus infinity lands in the next
    // check (expired).
    if (wholeSeconds >= static_cast<double>(std::numeric_limits<int64_t>::max() / TicksPerSecond))
        return false;
    if (wholeSeconds <= static_cast<double>(std::numeric_limits<int64_t>::min() / TicksPerSecond))
        return true;
    // 1.5 seconds gives 1 * 10000000 + round(0.5 * 10000000) = 15000000 ticks.
    const int64_t limit = static_cast<int64_t>(wholeSeconds) * TicksPerSecond +
                          static_cast<int64_t>(std::llround((seconds - wholeSeconds) * TicksPerSecond));
    return nowTicks > limit;
}

} // namespace Vorn::Json
