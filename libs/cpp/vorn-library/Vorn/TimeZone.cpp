#include <Vorn/TimeZone.h>

#include <date/tz.h>
#include <Vorn/Exception.h>
#include <Vorn/Format.h>

#include <cstdlib>

namespace Vorn {

namespace {

using namespace std::chrono;

[[noreturn]] void conversionFailed(const DateTime& time, const char* why)
{
    throw GenericException(format("Time zone conversion failed | time=%04d-%02d-%02d %02d:%02d:%02d | reason=%s",
                                  time.year(), time.month(), time.day(), time.hour(), time.minute(), time.second(),
                                  why));
}

seconds sinceEpoch(const DateTime& time)
{
    if (time.isNull())
        conversionFailed(time, "null value");
    const date::year_month_day ymd{date::year(time.year()), date::month(static_cast<unsigned>(time.month())),
                                   date::day(static_cast<unsigned>(time.day()))};
    if (!ymd.ok() || time.hour() < 0 || time.hour() > 23 || time.minute() < 0 || time.minute() > 59 ||
        time.second() < 0 || time.second() > 59)
        conversionFailed(time, "not a valid date-time");
    return date::sys_days(ymd).time_since_epoch() + hours(time.hour()) + minutes(time.minute()) +
           seconds(time.second());
}

DateTime fromEpoch(seconds value)
{
    const auto days = floor<date::days>(value);
    const date::year_month_day ymd{date::sys_days(days)};
    const date::hh_mm_ss<seconds> hms{value - days};
    return DateTime(static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
                    static_cast<int>(static_cast<unsigned>(ymd.day())), static_cast<int>(hms.hours().count()),
                    static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
}

date::local_seconds toLocal(const DateTime& time)
{
    return date::local_seconds(sinceEpoch(time));
}

date::sys_seconds toSys(const date::time_zone* zone, const DateTime& time)
{
    const date::local_seconds local = toLocal(time);
    const date::local_info info = zone->get_info(local);
    switch (info.result) {
    case date::local_info::nonexistent:
        return info.first.end; // the instant the clocks changed
    case date::local_info::ambiguous:
        return date::sys_seconds(local.time_since_epoch() - info.first.offset); // the earlier instant
    default:
        return date::sys_seconds(local.time_since_epoch() - info.first.offset);
    }
}

/// The offsets of this year: one without daylight saving and one with (or the first again).
std::pair<int, int> yearOffsets(const date::time_zone* zone)
{
    const auto today = floor<date::days>(system_clock::now());
    const date::year year = date::year_month_day(today).year();
    int standard = 0;
    int daylight = 0;
    bool haveStandard = false;
    bool haveDaylight = false;
    date::sys_seconds at = date::sys_days(year / date::January / 1);
    const date::sys_seconds end = date::sys_days((year + date::years(1)) / date::January / 1);
    while (at < end && !(haveStandard && haveDaylight)) {
        const date::sys_info info = zone->get_info(at);
        const int offset = static_cast<int>(duration_cast<minutes>(info.offset).count());
        if (info.save == minutes(0) && !haveStandard) {
            standard = offset;
            haveStandard = true;
        } else if (info.save != minutes(0) && !haveDaylight) {
            daylight = offset;
            haveDaylight = true;
        }
        if (info.end <= at)
            break;
        at = info.end;
    }
    if (!haveStandard)
        standard = daylight;
    if (!haveDaylight)
        daylight = standard;
    return {standard, daylight};
}

} // namespace

TimeZone::TimeZone(const date::time_zone* zone) : m_zone(zone)
{
    if (zone == nullptr)
        throw ArgumentException("Time zone is missing");
}

std::string TimeZone::name() const
{
    return std::string(m_zone->name());
}

int TimeZone::standardBias() const
{
    return yearOffsets(m_zone).first;
}

int TimeZone::daylightBias() const
{
    return yearOffsets(m_zone).second;
}

DateTime TimeZone::convert(const DateTime& time, const TimeZone& target) const
{
    return target.fromUtc(utc(time));
}

DateTime TimeZone::utc(const DateTime& time) const
{
    return fromEpoch(toSys(m_zone, time).time_since_epoch());
}

DateTime TimeZone::fromUtc(const DateTime& time) const
{
    const date::sys_seconds instant(sinceEpoch(time));
    return fromEpoch(m_zone->to_local(instant).time_since_epoch());
}

DateTime TimeZone::now() const
{
    const auto instant = floor<seconds>(system_clock::now());
    return fromEpoch(m_zone->to_local(instant).time_since_epoch());
}

minutes TimeZone::utcOffset(const DateTime& time) const
{
    // The offset in force at that local time; a repeated time is the earlier instant, as in utc().
    // A time the clocks skipped gets the offset before the change: its distance to utc(time), the
    // instant of the change, would be an offset the zone never has.
    return duration_cast<minutes>(m_zone->get_info(toLocal(time)).first.offset);
}

} // namespace Vorn
