#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <Vorn/DateTime.h>
#include <Vorn/Export.h>

namespace date {
class time_zone;
struct sys_info;
struct local_info;
} // namespace date

namespace Vorn {

/// One time zone of the IANA database: converts DateTime values between its local time and UTC.
///
/// A local time that exists twice (the hour repeated when clocks go back) is read as the earlier
/// instant, the one still in daylight time; a local time that does not exist (skipped when clocks
/// go forward) is read as the instant of the change itself. Past the last change the zone's file
/// lists (the system's files stop in 2037), the zone's own rule for later years applies, so
/// daylight saving time goes on as it does today. Conversions of a null or impossible
/// DateTime throw GenericException. A plain value; usable from several threads at once.
class VORN_API TimeZone {
public:
    /// The zone must come from the time-zone database (it lives as long as the process).
    explicit TimeZone(const date::time_zone* zone);

    /// The IANA name of the zone.
    std::string name() const;
    /// Minutes east of UTC in standard time this year.
    int standardBias() const;
    /// Minutes east of UTC in daylight time this year; the standard offset for a zone without.
    int daylightBias() const;
    /// `time` read as local time of this zone, expressed as local time of `target`.
    DateTime convert(const DateTime& time, const TimeZone& target) const;
    /// `time` read as local time of this zone, expressed in UTC.
    DateTime utc(const DateTime& time) const;
    /// The current time as local time of this zone.
    DateTime now() const;
    /// The zone's offset from UTC at that local time, daylight saving included.
    std::chrono::minutes utcOffset(const DateTime& time) const;
    /// `time` read as UTC, expressed as local time of this zone.
    DateTime fromUtc(const DateTime& time) const;

private:
    struct Rule;
    /// The zone's period holding the instant (seconds since 1970 UTC).
    date::sys_info sysInfo(std::chrono::seconds instant) const;
    /// The zone's period(s) holding the local time (seconds since 1970 in local reckoning).
    date::local_info localInfo(std::chrono::seconds local) const;

    const date::time_zone* m_zone;
    /// The rule for the years past the listed changes; null for a zone without daylight saving.
    std::shared_ptr<const Rule> m_rule;
};

} // namespace Vorn
