#pragma once

#include <string>
#include <Vorn/Export.h>

namespace Vorn::Snmp {

/// Builds and throws the SNMP exceptions, their messages prefixed with a source name.
class VORN_API ErrorResolver {
public:
    explicit ErrorResolver(std::string name) : m_name(std::move(name)) {}

    [[noreturn]] void generalError(const std::string& description) const;
    [[noreturn]] void nativeError(const std::string& oid, int errorCode, const std::string& description,
                                  const std::string& text) const;
    [[noreturn]] void timeoutError(const std::string& oid) const;
    [[noreturn]] void invalidOidError(const std::string& oid) const;
    /// Returns for code 0; throws for every other code.
    void protocolError(const std::string& oid, const std::string& returnedOid, int code,
                       const std::string& value) const;

private:
    std::string m_name;
};

} // namespace Vorn::Snmp
