#pragma once

#include <cstdint>
#include <string>
#include <Vorn/Export.h>
#include <Vorn/TimeSource.h>
#include <Vorn/Variant.h>

namespace Vorn::Json {

/// A JSON Web Token taken apart: its header, its claims and its (still encoded) signature.
///
/// `decode` does NOT verify anything: not the signature, the algorithm, the audience, the issuer
/// nor the validity start. What `issuer()` and `expired()` report comes from whoever made the
/// token; a caller that makes a trust decision must verify the token by other means first.
/// A plain value; const members may be used from several threads at once.
class VORN_API Jwt {
public:
    /// Throws ArgumentException "Invalid JWT token" unless the token has exactly three
    /// segments; the JSON reader's exception when a segment is not JSON.
    static Jwt decode(const std::string& token);

    const Variant& header() const { return m_header; }
    const Variant& payload() const { return m_payload; }
    const std::string& signature() const { return m_signature; }
    const std::string& token() const { return m_token; }

    /// The "iss" claim as text, empty when absent or null.
    std::string issuer() const;
    /// True when the time now is later than the "exp" claim (seconds since 1970, whole or
    /// fractional, any 64-bit value); a token without "exp" counts as expired. `time` gives the now.
    bool expired(const TimeSource& time = *TimeSource::real()) const;
    /// The same at a given time in 100-ns intervals since 1970-01-01 UTC.
    bool expiredAt(int64_t nowTicks) const;

private:
    Jwt(const std::string& token, const Variant& header, const Variant& payload, const std::string& signature);

    Variant m_header;
    Variant m_payload;
    std::string m_signature;
    std::string m_token;
};

} // namespace Vorn::Json
