/*
 * Builds an SNMP profile from a variant map. The "snmpVersion" entry picks a v1, v2 or v3 profile,
 * and that profile is filled from the map's text entries. The optional port is then checked and
 * set on whichever profile was built. An unknown version throws before the port is read.
 */
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Snmp/ProfileV1.h>
#include <Vorn/Snmp/ProfileV2.h>
#include <Vorn/Snmp/ProfileV3.h>
#include <Vorn/Snmp/Utils.h>
#include <Vorn/Variant.h>

namespace Vorn::Snmp {

std::shared_ptr<Profile> Utils::profileFromVariant(const Variant& map)
{
    // A missing key throws the variant's own error, except the port.
    auto text = [&](const char* key) { return static_cast<std::string>(map[key]); };
    const int version = static_cast<int>(map["snmpVersion"]);
    std::shared_ptr<Profile> profile;
    if (version == 1) {
        profile = std::make_shared<ProfileV1>(text("communityRead"), text("communityWrite"));
    } else if (version == 2) {
        profile = std::make_shared<ProfileV2>(text("communityRead"), text("communityWrite"));
    } else if (version == 3) {
        auto v3 = std::make_shared<ProfileV3>();
        v3->user = text("usm");
        v3->authProtocol = ProfileV3::authProtocolFromString(text("authProtocol"));
        v3->authPassword = text("authPwd");
        v3->privProtocol = ProfileV3::privProtocolFromString(text("privacyProtocol"));
        v3->privacyPassword = text("privacyPwd");
        v3->context = text("context");
        // Runs only after every v3 field is filled, so the check sees the complete user settings.
        v3->checkSecurity();
        profile = v3;
    } else {
        throw InvalidOperationException(
            format("Can not create snmp profile from variant. Invalid profile version '%d'.", version));
    }
    // A missing "snmpPort" gives 161. The bounds check runs before the uint16_t cast, so 70000
    // throws instead of wrapping to 4464.
    const int port = map.value<int>("snmpPort", 161);
    if (port < 1 || port > 65535)
        throw InvalidOperationException(format("Can not create snmp profile from variant. Invalid port '%d'.", port));
    profile->port = static_cast<uint16_t>(port);
    return profile;
}

} // namespace Vorn::Snmp
