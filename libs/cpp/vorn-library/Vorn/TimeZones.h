#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <Vorn/DateTime.h>
#include <Vorn/Export.h>

namespace Vorn {

class TimeZone;

/// Every zone of the system's time-zone database (tzdata) by its IANA name ("Europe/Berlin",
/// links included), and every Windows zone name ("W. Europe Standard Time") as an alias of its
/// IANA zone. Names are case-sensitive. A built table is only read: share it freely.
class VORN_API TimeZones {
public:
    /// Throws GenericException "Time zone not found | name=UTC" when the database cannot be read.
    TimeZones();

    std::shared_ptr<TimeZone> utc() const { return m_utc; }
    /// The computer's zone: the TZ variable when it names a zone, else /etc/localtime, else UTC.
    std::shared_ptr<TimeZone> local() const { return m_local; }
    /// Throws GenericException "Time zone not found | name=%s".
    std::shared_ptr<TimeZone> get(const std::string& name) const;
    DateTime convertFromUtcToLocal(const DateTime& time) const;

private:
    std::unordered_map<std::string, std::shared_ptr<TimeZone>> m_zones;
    std::shared_ptr<TimeZone> m_utc;
    std::shared_ptr<TimeZone> m_local;
};

} // namespace Vorn
