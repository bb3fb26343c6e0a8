/*
 * Builds the name table once. Every database zone gets its own TimeZone, and each Windows name
 * found among them shares that same object. Only then are UTC and the local zone looked up, since
 * both come from the table.
 */
#include <Vorn/TimeZones.h>

#include <date/tz.h>
#include <Vorn/detail/TimeZoneWindowsNames.h>
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/TimeZone.h>

#include <cstdlib>

namespace Vorn {

TimeZones::TimeZones()
{
    try {
        const date::tzdb& db = date::get_tzdb();
        // Read from the system's zoneinfo files, where every link is a zone file of its own.
        for (const date::time_zone& zone : db.zones)
            m_zones.emplace(std::string(zone.name()), std::make_shared<TimeZone>(&zone));
        for (size_t i = 0; i < detail::windowsZoneNameCount; ++i) {
            auto target = m_zones.find(detail::windowsZoneNames[i].ianaName);
            // Windows names whose IANA zone is absent are left out.
            if (target != m_zones.end())
                m_zones.emplace(detail::windowsZoneNames[i].windowsName, target->second);
        }
    } catch (const std::exception&) {
        m_zones.clear(); // no readable database: reported below as the missing UTC zone
    }
    // Throws when the table is empty, as after a failed read.
    m_utc = get("UTC");
    if (const char* tz = std::getenv("TZ"); tz && *tz) {
        // A leading ':' is dropped, so TZ=:Europe/Berlin finds Europe/Berlin; an unknown name
        // falls through to the database's current zone, then UTC.
        auto found = m_zones.find(tz[0] == ':' ? tz + 1 : tz);
        if (found != m_zones.end())
            m_local = found->second;
    }
    if (!m_local) {
        try {
            m_local = std::make_shared<TimeZone>(date::current_zone());
        } catch (const std::exception&) {
            m_local = m_utc;
        }
    }
}

std::shared_ptr<TimeZone> TimeZones::get(const std::string& name) const
{
    auto found = m_zones.find(name);
    if (found == m_zones.end())
        throw GenericException(format("Time zone not found | name=%s", name.c_str()));
    return found->second;
}

DateTime TimeZones::convertFromUtcToLocal(const DateTime& time) const
{
    return m_local->fromUtc(time);
}

} // namespace Vorn
