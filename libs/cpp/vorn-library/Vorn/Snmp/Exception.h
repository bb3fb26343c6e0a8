/*
 * Declares the SNMP error numbers and the exception that carries one. The same number is passed to
 * GenericException, so code() and snmpErrorCode() agree.
 */
#pragma once

#include <Vorn/Exception.h>

namespace Vorn::Snmp {

// Values 5 to 11 are the report codes protocolError receives. No member is numbered 4.
enum class ErrorCode : int32_t {
    None = 0,
    General = 1,
    Timeout = 2,
    InvalidOid = 3,
    UnsupportedSecurityLevel = 5,
    NotInTimeWindow = 6,
    UnknownUserName = 7,
    UnknownEngineId = 8,
    UnknownContext = 9,
    WrongDigest = 10,
    DecryptionError = 11,
};

/// An SNMP failure; code() is the same number as snmpErrorCode().
class VORN_API Exception : public GenericException {
public:
    Exception(ErrorCode code, const std::string& message)
        : GenericException(message, static_cast<int32_t>(code)), m_code(code)
    {
    }
    ~Exception() override;
    ErrorCode snmpErrorCode() const { return m_code; }

private:
    ErrorCode m_code;
};

} // namespace Vorn::Snmp
