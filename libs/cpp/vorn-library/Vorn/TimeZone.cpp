#include <Vorn/TimeZone.h>

#include <date/tz.h>
#include <Vorn/Exception.h>
#include <Vorn/Format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>
#include <vector>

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

/// A POSIX TZ rule as a zone file's footer carries it ("CET-1CEST,M3.5.0,M10.5.0/3"): standard
/// and daylight offsets and the yearly change dates. Only rules with daylight saving are kept.
struct ParsedRule {
    struct Change {
        char kind = 'M'; // 'M' month.week.weekday, 'J' day 1..365 without Feb 29, 'D' day 0..365
        int month = 0, week = 0, weekday = 0, day = 0;
        seconds time = hours(2); // local time of day; may be negative or past 24 h
    };
    seconds standard{0}; // east of UTC
    seconds daylight{0};
    Change start, end;
};

class PosixRuleReader {
public:
    explicit PosixRuleReader(std::string_view text) : m_text(text) {}

    std::optional<ParsedRule> read()
    {
        ParsedRule rule;
        if (!name())
            return std::nullopt;
        const auto standard = offset();
        if (!standard)
            return std::nullopt;
        rule.standard = -*standard; // POSIX counts west of UTC
        if (atEnd() || !name())
            return std::nullopt; // no daylight saving: the zone's last listed period holds for ever
        rule.daylight = rule.standard + hours(1);
        if (!atEnd() && m_text[m_at] != ',') {
            const auto daylight = offset();
            if (!daylight)
                return std::nullopt;
            rule.daylight = -*daylight;
        }
        if (!take(',') || !change(rule.start) || !take(',') || !change(rule.end) || !atEnd())
            return std::nullopt;
        return rule;
    }

private:
    bool atEnd() const { return m_at >= m_text.size(); }
    bool take(char c)
    {
        if (atEnd() || m_text[m_at] != c)
            return false;
        ++m_at;
        return true;
    }
    bool name()
    {
        if (take('<')) {
            const size_t close = m_text.find('>', m_at);
            if (close == std::string_view::npos)
                return false;
            m_at = close + 1;
            return true;
        }
        const size_t begin = m_at;
        while (!atEnd() && std::isalpha(static_cast<unsigned char>(m_text[m_at])))
            ++m_at;
        return m_at - begin >= 3;
    }
    std::optional<int> number()
    {
        const size_t begin = m_at;
        int value = 0;
        while (!atEnd() && std::isdigit(static_cast<unsigned char>(m_text[m_at])) && m_at - begin < 3)
            value = value * 10 + (m_text[m_at++] - '0');
        if (m_at == begin)
            return std::nullopt;
        return value;
    }
    /// [+|-]hh[:mm[:ss]]
    std::optional<seconds> offset()
    {
        const bool negative = take('-');
        if (!negative)
            take('+');
        const auto h = number();
        if (!h)
            return std::nullopt;
        seconds value = hours(*h);
        for (const auto unit : {seconds(60), seconds(1)}) {
            if (!take(':'))
                break;
            const auto part = number();
            if (!part)
                return std::nullopt;
            value += *part * unit;
        }
        return negative ? -value : value;
    }
    bool change(ParsedRule::Change& change)
    {
        if (take('M')) {
            // Each field is read only after the one before it was: "M3.5" lacks its weekday.
            const auto month = number();
            if (!month || *month < 1 || *month > 12 || !take('.'))
                return false;
            const auto week = number();
            if (!week || *week < 1 || *week > 5 || !take('.'))
                return false;
            const auto weekday = number();
            if (!weekday || *weekday > 6)
                return false;
            change = {'M', *month, *week, *weekday, 0, hours(2)};
        } else {
            const char kind = take('J') ? 'J' : 'D';
            const auto day = number();
            if (!day || *day > 365 || (kind == 'J' && *day < 1))
                return false;
            change = {kind, 0, 0, 0, *day, hours(2)};
        }
        if (take('/')) {
            const auto time = offset();
            if (!time)
                return false;
            change.time = *time;
        }
        return true;
    }

    std::string_view m_text;
    size_t m_at = 0;
};

/// The footer of a version 2+ zone file: the text between its last two line ends.
std::string zoneFileFooter(const std::string& zoneName)
{
    std::ifstream file("/usr/share/zoneinfo/" + zoneName, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (content.size() < 6 || content.compare(0, 4, "TZif") != 0 || content[4] == '\0' || content.back() != '\n')
        return {};
    const size_t start = content.rfind('\n', content.size() - 2);
    return start == std::string::npos ? std::string() : content.substr(start + 1, content.size() - start - 2);
}

} // namespace

struct TimeZone::Rule {
    ParsedRule rule;
    /// The start of the zone's last listed period: from there on the rule decides.
    date::sys_seconds from;

    date::sys_seconds changeAt(date::year year, const ParsedRule::Change& change, std::chrono::seconds offset) const
    {
        date::sys_days day;
        if (change.kind == 'M') {
            const date::month month(static_cast<unsigned>(change.month));
            const date::weekday weekday(static_cast<unsigned>(change.weekday));
            day = change.week == 5 ? date::sys_days(year / month / weekday[date::last])
                                   : date::sys_days(year / month / weekday[static_cast<unsigned>(change.week)]);
        } else {
            const bool skipsLeapDay = change.kind == 'J';
            int index = skipsLeapDay ? change.day - 1 : change.day;
            if (skipsLeapDay && year.is_leap() && change.day >= 60)
                ++index;
            day = date::sys_days(year / date::January / 1) + date::days(index);
        }
        return day + change.time - offset;
    }

    date::sys_info at(date::sys_seconds instant) const
    {
        // The changes of the year before, the year itself and the year after, in time order.
        struct Change {
            date::sys_seconds when;
            bool toDaylight;
        };
        std::vector<Change> changes;
        const date::year year = date::year_month_day(std::chrono::floor<date::days>(instant)).year();
        for (date::year y = year - date::years(1); y <= year + date::years(1); ++y) {
            changes.push_back({changeAt(y, rule.start, rule.standard), true});
            changes.push_back({changeAt(y, rule.end, rule.daylight), false});
        }
        std::sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) { return a.when < b.when; });
        date::sys_info info{};
        info.begin = date::sys_seconds::min();
        info.end = date::sys_seconds::max();
        bool daylight = !changes.front().toDaylight;
        for (const Change& change : changes) {
            if (change.when > instant) {
                info.end = change.when;
                break;
            }
            info.begin = change.when;
            daylight = change.toDaylight;
        }
        info.offset = daylight ? rule.daylight : rule.standard;
        info.save = daylight ? std::chrono::duration_cast<std::chrono::minutes>(rule.daylight - rule.standard)
                             : std::chrono::minutes(0);
        return info;
    }

    date::local_info at(date::local_seconds local) const
    {
        // Read with either offset; a reading is right when the period it lands in has that offset.
        const date::sys_seconds asStandard(local.time_since_epoch() - rule.standard);
        const date::sys_seconds asDaylight(local.time_since_epoch() - rule.daylight);
        const date::sys_info standard = at(asStandard);
        const date::sys_info daylight = at(asDaylight);
        const bool standardFits = standard.offset == rule.standard;
        const bool daylightFits = daylight.offset == rule.daylight;
        date::local_info info{};
        if (standardFits != daylightFits) {
            info.result = date::local_info::unique;
            info.first = standardFits ? standard : daylight;
            return info;
        }
        // Both fit: the hour repeated; neither: the hour skipped. Either way the earlier instant first.
        info.result = standardFits ? date::local_info::ambiguous : date::local_info::nonexistent;
        info.first = asStandard < asDaylight ? standard : daylight;
        info.second = asStandard < asDaylight ? daylight : standard;
        return info;
    }
};

namespace {

date::local_seconds toLocal(const DateTime& time)
{
    return date::local_seconds(sinceEpoch(time));
}

date::sys_seconds toSys(const date::local_info& info, date::local_seconds local)
{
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
template <class InfoAt> std::pair<int, int> yearOffsets(InfoAt infoAt)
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
        const date::sys_info info = infoAt(at);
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
    // The zone files list changes only up to 2037 and end with the rule for later years.
    if (const auto rule = PosixRuleReader(zoneFileFooter(std::string(zone->name()))).read()) {
        const date::sys_info last = zone->get_info(date::sys_seconds(date::sys_days(date::year(9999) / 1 / 1)));
        m_rule = std::make_shared<const Rule>(Rule{*rule, last.begin});
    }
}

date::sys_info TimeZone::sysInfo(seconds instant) const
{
    const date::sys_seconds at(instant);
    if (m_rule && at >= m_rule->from)
        return m_rule->at(at);
    return m_zone->get_info(at);
}

date::local_info TimeZone::localInfo(seconds local) const
{
    const date::local_seconds at(local);
    const date::local_info listed = m_zone->get_info(at);
    // Only a time wholly inside the last listed period goes to the rule: one at the last listed
    // change itself is the list's to answer.
    if (m_rule && listed.result == date::local_info::unique && listed.first.begin == m_rule->from)
        return m_rule->at(at);
    return listed;
}

std::string TimeZone::name() const
{
    return std::string(m_zone->name());
}

int TimeZone::standardBias() const
{
    return yearOffsets([this](date::sys_seconds at) { return sysInfo(at.time_since_epoch()); }).first;
}

int TimeZone::daylightBias() const
{
    return yearOffsets([this](date::sys_seconds at) { return sysInfo(at.time_since_epoch()); }).second;
}

DateTime TimeZone::convert(const DateTime& time, const TimeZone& target) const
{
    return target.fromUtc(utc(time));
}

DateTime TimeZone::utc(const DateTime& time) const
{
    const date::local_seconds local = toLocal(time);
    return fromEpoch(toSys(localInfo(local.time_since_epoch()), local).time_since_epoch());
}

DateTime TimeZone::fromUtc(const DateTime& time) const
{
    const seconds instant = sinceEpoch(time);
    return fromEpoch(instant + sysInfo(instant).offset);
}

DateTime TimeZone::now() const
{
    const seconds instant = floor<seconds>(system_clock::now()).time_since_epoch();
    return fromEpoch(instant + sysInfo(instant).offset);
}

minutes TimeZone::utcOffset(const DateTime& time) const
{
    // The offset in force at that local time; a repeated time is the earlier instant, as in utc().
    // A time the clocks skipped gets the offset before the change: its distance to utc(time), the
    // instant of the change, would be an offset the zone never has.
    return duration_cast<minutes>(localInfo(sinceEpoch(time)).first.offset);
}

} // namespace Vorn
