/*
 * Turns SNMP failures into thrown Snmp::Exception objects whose messages carry context as " |
 * key=value" parts. Most messages start with the resolver's name; nativeError's starts with the
 * caller's text instead. Every method but protocolError always throws. protocolError returns for
 * code 0 and otherwise picks a reason text for the protocol or report code, using that same number
 * as the exception's ErrorCode.
 */
#include <Vorn/Format.h>
#include <Vorn/Snmp/ErrorResolver.h>
#include <Vorn/Snmp/Exception.h>

namespace Vorn::Snmp {

void ErrorResolver::generalError(const std::string& description) const
{
    throw Exception(ErrorCode::General,
                    format("%s: %s | description=%s", m_name.c_str(), description.c_str(), description.c_str()));
}

void ErrorResolver::nativeError(const std::string& oid, int errorCode, const std::string& /*description*/,
                                const std::string& text) const
{
    // The exception's code is General whatever errorCode is. The number appears only in the
    // message, and the description argument is ignored.
    throw Exception(ErrorCode::General, format("%s | oid=%s | errorCode=%d", text.c_str(), oid.c_str(), errorCode));
}

void ErrorResolver::timeoutError(const std::string& oid) const
{
    throw Exception(ErrorCode::Timeout, format("%s: Request has timed out. | oid=%s", m_name.c_str(), oid.c_str()));
}

void ErrorResolver::invalidOidError(const std::string& oid) const
{
    throw Exception(ErrorCode::InvalidOid, format("%s: Invalid OID. | oid=%s", m_name.c_str(), oid.c_str()));
}

void ErrorResolver::protocolError(const std::string& oid, const std::string& returnedOid, int code,
                                  const std::string& value) const
{
    // Code 0 means no error, so callers can pass any status through without checking it first.
    if (code == 0)
        return;
    const char* reason;
    switch (code) {
    case 1:
        reason = "OID not found.";
        break;
    case 5:
        reason = "Unsupported Security Levels.";
        break;
    case 6:
        reason = "The request was not set in appropriate time window.";
        break;
    case 7:
        reason = "The username was not found.";
        break;
    case 8:
        reason = "The EngineID was not found.";
        break;
    case 10:
        reason = "The digest is wrong. | Possible issues: wrong authentication protocol or password.";
        break;
    case 11:
        reason = "Encryption/Decryption has failed. | Possible issues: wrong privacy protocol.";
        break;
    default:
        reason = "SNMP Error.";
        break;
    }
    // The cast keeps the number as it is: 10 throws WrongDigest and 8 throws UnknownEngineId. A
    // code such as 9, which has no text of its own, still becomes UnknownContext, with "SNMP
    // Error." as its reason.
    throw Exception(static_cast<ErrorCode>(code), format("%s: %s | oid=%s | returnedOid=%s | value=%s", m_name.c_str(),
                                                         reason, oid.c_str(), returnedOid.c_str(), value.c_str()));
}

} // namespace Vorn::Snmp
