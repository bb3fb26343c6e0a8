// Profiles, the error type and texts, the factory and building a profile from a map.
#include <Vorn/Format.h>
#include <Vorn/Snmp/ErrorResolver.h>
#include <Vorn/Snmp/Exception.h>
#include <Vorn/Snmp/Factory.h>
#include <Vorn/Snmp/ProfileV1.h>
#include <Vorn/Snmp/ProfileV2.h>
#include <Vorn/Snmp/ProfileV3.h>
#include <Vorn/Snmp/SessionAgentpp.h>
#include <Vorn/Snmp/Utils.h>
#include <Vorn/Variant.h>

namespace Vorn::Snmp {

// Out-of-line destructors for the profile and exception base types.
Profile::~Profile() = default;
Exception::~Exception() = default;

ProfileV3::AuthProto ProfileV3::authProtocolFromString(const std::string& text)
{
    static const std::pair<const char*, AuthProto> table[] = {
        {"none", AuthProto::None},         {"MD5", AuthProto::MD5},           {"SHA1", AuthProto::SHA1},
        {"SHA2-224", AuthProto::SHA2_224}, {"SHA2-256", AuthProto::SHA2_256}, {"SHA2-384", AuthProto::SHA2_384},
        {"SHA2-512", AuthProto::SHA2_512},
    };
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

void ProfileV3::checkSecurity() const
{
    if (authProtocol == AuthProto::None && privProtocol != PrivProto::None)
        throw InvalidOperationException(format("SNMP v3 privacy needs authentication | user=%s", user.c_str()));
}

void ErrorResolver::generalError(const std::string& description) const
{
    throw Exception(ErrorCode::General,
                    format("%s: %s | description=%s", m_name.c_str(), description.c_str(), description.c_str()));
}

void ErrorResolver::nativeError(const std::string& oid, int errorCode, const std::string& /*description*/,
                                const std::string& text) const
{
    // The code is always General; errorCode shows up only in the message text, and the description
    // is unused.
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
    // Code 0 is success and returns without throwing.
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
    // The number becomes the ErrorCode unchanged, e.g. 6 gives NotInTimeWindow and 11 gives
    // DecryptionError.
    throw Exception(static_cast<ErrorCode>(code), format("%s: %s | oid=%s | returnedOid=%s | value=%s", m_name.c_str(),
                                                         reason, oid.c_str(), returnedOid.c_str(), value.c_str()));
}

std::shared_ptr<Session> Factory::create(std::shared_ptr<Profile> profile) const
{
    // A new session on each call. The profile pointer is handed over rather than cloned, and every
    // session from this factory shares its engine.
    return std::make_shared<SessionAgentpp>(std::move(profile), m_engine);
}

// Builds a profile from a key/value Variant map. snmpVersion chooses the concrete type, the
// version's own keys fill it in, and an optional snmpPort sets the port. Timeout and retries keep
// the Profile defaults of 1000 ms and 1 retry.
std::shared_ptr<Profile> Utils::profileFromVariant(const Variant& map)
{
    // A missing key throws the variant's own error, except the port.
    auto text = [&](const char* key) { return static_cast<std::string>(map[key]); };
    // The map's versions are 1, 2 and 3, unlike EVersion's 0, 1 and 2: a 2 makes a V2c profile
    // whose version() returns 1. Any other number, 0 included, throws below.
    const int version = static_cast<int>(map["snmpVersion"]);
    std::shared_ptr<Profile> profile;
    if (version == 1) {
        profile = std::make_shared<ProfileV1>(text("communityRead"), text("communityWrite"));
    } else if (version == 2) {
        profile = std::make_shared<ProfileV2>(text("communityRead"), text("communityWrite"));
    } else if (version == 3) {
        // Every v3 key is read whatever the protocols. A none/none profile therefore still needs
        // authPwd and privacyPwd entries.
        auto v3 = std::make_shared<ProfileV3>();
        v3->user = text("usm");
        // Names must match the table exactly, so "sha1" or "md5" throws here.
        v3->authProtocol = ProfileV3::authProtocolFromString(text("authProtocol"));
        v3->authPassword = text("authPwd");
        v3->privProtocol = ProfileV3::privProtocolFromString(text("privacyProtocol"));
        v3->privacyPassword = text("privacyPwd");
        v3->context = text("context");
        // Refuses privacy without authentication before the profile leaves this function.
        v3->checkSecurity();
        profile = v3;
    } else {
        throw InvalidOperationException(
            format("Can not create snmp profile from variant. Invalid profile version '%d'.", version));
    }
    // A missing snmpPort gives 161. The int is narrowed to 16 bits, so 70000 becomes 4464, and 0
    // stays 0 until open rejects it.
    profile->port = static_cast<uint16_t>(map.value<int>("snmpPort", 161));
    return profile;
}

} // namespace Vorn::Snmp
