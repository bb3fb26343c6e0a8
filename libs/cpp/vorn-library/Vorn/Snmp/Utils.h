#pragma once

#include <memory>
#include <Vorn/Export.h>

namespace Vorn {
class Variant;
}

namespace Vorn::Snmp {

class Profile;

class VORN_API Utils {
public:
    /// A profile from a map: "snmpVersion" 1, 2 or 3; "communityRead"/"communityWrite"; or "usm",
    /// "authProtocol", "authPwd", "privacyProtocol", "privacyPwd", "context"; "snmpPort" (161).
    static std::shared_ptr<Profile> profileFromVariant(const Variant& map);
};

} // namespace Vorn::Snmp
