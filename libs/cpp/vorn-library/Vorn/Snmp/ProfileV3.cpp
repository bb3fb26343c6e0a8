/*
 * Converts configuration texts to the v3 authentication and privacy enums, and checks that a
 * profile's pair of protocols is allowed. Both converters scan a fixed table using exact,
 * case-sensitive comparison. Any other text throws InvalidOperationException, which quotes the
 * text.
 */
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Snmp/ProfileV3.h>

#include <utility>

namespace Vorn::Snmp {

ProfileV3::AuthProto ProfileV3::authProtocolFromString(const std::string& text)
{
    // Built once on first call. The names are distinct, so the order of entries does not matter.
    static const std::pair<const char*, AuthProto> table[] = {
        {"none", AuthProto::None},         {"MD5", AuthProto::MD5},           {"SHA1", AuthProto::SHA1},
        {"SHA2-224", AuthProto::SHA2_224}, {"SHA2-256", AuthProto::SHA2_256}, {"SHA2-384", AuthProto::SHA2_384},
        {"SHA2-512", AuthProto::SHA2_512},
    };
    // Linear scan over the table. "sha1" or "MD5 " with a trailing space matches nothing and
    // reaches the throw.
    for (const auto& [name, value] : table)
        if (text == name)
            return value;
    throw InvalidOperationException(
        format("Can not convert string to SNMP auth protocol. Unknown value '%s'.", text.c_str()));
}

ProfileV3::PrivProto ProfileV3::privProtocolFromString(const std::string& text)
{
    static const std::pair<const char*, PrivProto> table[] = {{"none", PrivProto::None},
                                                              {"AES128", PrivProto::AES128},
                                                              {"AES192", PrivProto::AES192},
                                                              {"AES256", PrivProto::AES256}};
    for (const auto& [name, value] : table)
        if (text == name)
            return value;
    throw InvalidOperationException(
        format("Can not convert string to snmp priv protocol. Unknown value '%s' .", text.c_str()));
}

// Only one combination fails, no authentication with some privacy: none with AES128 throws, while
// MD5 with none and none with none both pass.
void ProfileV3::checkSecurity() const
{
    if (authProtocol == AuthProto::None && privProtocol != PrivProto::None)
        throw InvalidOperationException(format("SNMP v3 privacy needs authentication | user=%s", user.c_str()));
}

} // namespace Vorn::Snmp
