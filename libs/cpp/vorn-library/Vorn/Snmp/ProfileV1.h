#pragma once

#include <string>
#include <Vorn/Snmp/Profile.h>

namespace Vorn::Snmp {

/// SNMP v1: read and write communities ("public" unless given).
class VORN_API ProfileV1 : public Profile {
public:
    ProfileV1() : ProfileV1("public", "public") {}
    ProfileV1(const std::string& read, const std::string& write)
        : Profile(V1), communityRead(read), communityWrite(write)
    {
    }
    std::shared_ptr<Profile> clone() const override { return std::make_shared<ProfileV1>(*this); }

    std::string communityRead;
    std::string communityWrite;
};

} // namespace Vorn::Snmp
