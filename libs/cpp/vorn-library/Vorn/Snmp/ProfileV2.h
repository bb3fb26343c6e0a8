#pragma once

#include <string>
#include <Vorn/Snmp/Profile.h>

namespace Vorn::Snmp {

/// SNMP v2c: read and write communities ("public" unless given).
class VORN_API ProfileV2 : public Profile {
public:
    ProfileV2() : ProfileV2("public", "public") {}
    ProfileV2(const std::string& read, const std::string& write)
        : Profile(V2c), communityRead(read), communityWrite(write)
    {
    }
    std::shared_ptr<Profile> clone() const override { return std::make_shared<ProfileV2>(*this); }

    std::string communityRead;
    std::string communityWrite;
};

} // namespace Vorn::Snmp
