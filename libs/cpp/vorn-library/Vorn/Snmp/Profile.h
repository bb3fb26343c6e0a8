#pragma once

#include <cstdint>
#include <memory>
#include <Vorn/Export.h>

namespace Vorn::Snmp {

/// The target settings every SNMP version shares.
class VORN_API Profile {
public:
    enum EVersion : int32_t { V1 = 0, V2c = 1, V3 = 2 };

    virtual ~Profile();
    /// A new, independent copy of the concrete profile.
    virtual std::shared_ptr<Profile> clone() const = 0;
    EVersion version() const { return m_version; }

    int64_t timeout = 1000; ///< milliseconds to wait for one answer
    int32_t retries = 1;    ///< repeats after a timeout
    uint16_t port = 161;

protected:
    explicit Profile(EVersion version) : m_version(version) {}
    Profile(const Profile&) = default;
    Profile& operator=(const Profile&) = default;

private:
    EVersion m_version;
};

} // namespace Vorn::Snmp
