#pragma once

#include <string>
#include <Vorn/Snmp/Profile.h>

namespace Vorn::Snmp {

/// SNMP v3 with the user-based security model.
class VORN_API ProfileV3 : public Profile {
public:
    enum class AuthProto : int32_t {
        None = 1,
        MD5 = 2,
        SHA1 = 3,
        SHA2_224 = 4,
        SHA2_256 = 5,
        SHA2_384 = 6,
        SHA2_512 = 7
    };
    enum class PrivProto : int32_t { None = 1, AES128 = 4, AES192 = 20, AES256 = 21 };

    /// Both protocols start as none: a profile without authentication and privacy.
    ProfileV3() : Profile(V3) {}
    std::shared_ptr<Profile> clone() const override { return std::make_shared<ProfileV3>(*this); }

    /// Exact, case-sensitive: "none", "MD5", "SHA1", "SHA2-224", "SHA2-256", "SHA2-384", "SHA2-512".
    static AuthProto authProtocolFromString(const std::string& text);
    /// Exact, case-sensitive: "none", "AES128", "AES192", "AES256".
    static PrivProto privProtocolFromString(const std::string& text);
    /// Throws InvalidOperationException for privacy without authentication, which USM does not allow.
    void checkSecurity() const;

    std::string user;
    AuthProto authProtocol = AuthProto::None;
    PrivProto privProtocol = PrivProto::None;
    std::string authPassword;
    std::string privacyPassword;
    std::string context;
};

} // namespace Vorn::Snmp
