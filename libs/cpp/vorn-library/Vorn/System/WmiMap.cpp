/*
 * Answers a few WMI-style class queries from Linux sources. objects() builds one map of lower-case
 * property names to text values per instance of a named class, reading files under m_root such as
 * /proc/meminfo, /proc/cpuinfo, /proc/stat, /etc/os-release and /sys/class/dmi/id. query() parses
 * a restricted WQL statement, checks that the requested property was selected, fetches the class's
 * objects and filters them by an optional equality clause. Every file read goes through file(),
 * which turns an unreadable file into empty text, so a missing source gives empty values rather
 * than an error.
 */
#include <Vorn/System/WmiMap.h>

#include <Vorn/detail/ReadFile.h>
#include <Vorn/Format.h>
#include <Vorn/Strings.h>
#include <Vorn/System/SystemInfo.h>

#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <regex>
#include <set>
#include <sstream>

namespace Vorn::System {

namespace {

/// "Key: value" lines (meminfo) or "key\t: value" lines (cpuinfo).
std::string fieldOf(const std::string& text, const std::string& key)
{
    // Only the first colon splits a line, so a value that contains colons stays whole; both sides
    // are trimmed, so "cpu MHz\t\t: 2400.000" gives key "cpu MHz" and value "2400.000". The first
    // matching line wins.
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        auto colon = line.find(':');
        if (colon != std::string::npos && trim(line.substr(0, colon)) == key)
            return trim(line.substr(colon + 1));
    }
    return {};
}

/// The number of a meminfo value ("16318412 kB" → "16318412"), empty when absent.
std::string kib(const std::string& value)
{
    // With no space, find gives npos and substr keeps the whole string; empty input stays empty.
    return value.substr(0, value.find(' '));
}

std::string unquoted(std::string value)
{
    // Strips one matching pair of single or double quotes; a lone quote character or a mismatched
    // pair is left as it is.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    return value;
}

} // namespace

WmiMap::WmiMap(std::string root) : m_root(std::move(root))
{
    // Trailing slashes go so that m_root + "/proc/..." has no doubled slash: "/tmp/root//" becomes
    // "/tmp/root". "/" and "///" end as "/" and are then cleared, so paths are used as given.
    while (m_root.size() > 1 && m_root.back() == '/')
        m_root.pop_back();
    if (m_root == "/")
        m_root.clear();
}

std::string WmiMap::file(const std::string& path) const
{
    return Vorn::detail::readWholeFile(m_root + path).value_or(std::string());
}

std::string WmiMap::firstLine(const std::string& path) const
{
    std::string content = file(path);
    // With no newline, find gives npos and the whole content is kept.
    return trim(content.substr(0, content.find('\n')));
}

std::string WmiMap::dmi(const std::string& name) const
{
    return firstLine("/sys/class/dmi/id/" + name);
}

std::vector<WmiMap::Object> WmiMap::processors() const
{
    // One object per physical package; a machine without "physical id" lines has one.
    struct Package {
        std::string name, vendor;
        std::set<std::string> cores;
        int logical = 0;
    };
    std::map<std::string, Package> packages;
    std::istringstream in(file("/proc/cpuinfo"));
    std::string line;
    std::string block;
    // Each blank-line-separated block is one logical processor. Blocks are grouped by "physical
    // id", which is empty when absent, so all blocks fall into one package. core ids go into a
    // set, so hyperthread siblings count once. The last block's name and vendor win.
    auto flush = [&] {
        if (trim(block).empty())
            return;
        Package& package = packages[fieldOf(block, "physical id")];
        package.name = fieldOf(block, "model name");
        package.vendor = fieldOf(block, "vendor_id");
        package.cores.insert(fieldOf(block, "core id"));
        ++package.logical;
        block.clear();
    };
    while (std::getline(in, line)) {
        if (trim(line).empty())
            flush();
        else
            block += line + "\n";
    }
    // The final block usually has no blank line after it and would be lost without this.
    flush();
    // Only cpu0 is read, in kHz; dividing by 1000 gives MHz, so 3600000 becomes "3600". The digit
    // check keeps stoll from throwing on empty or odd text.
    const std::string maxFrequency = firstLine("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq");
    std::vector<Object> objects;
    // packages is ordered by the id as a string, so "10" comes before "2".
    for (const auto& [id, package] : packages) {
        Object object;
        object["name"] = package.name;
        object["manufacturer"] = package.vendor;
        object["numberofcores"] = std::to_string(package.cores.size());
        object["numberoflogicalprocessors"] = std::to_string(package.logical);
        object["maxclockspeed"] =
            maxFrequency.empty() || !std::all_of(maxFrequency.begin(), maxFrequency.end(), ::isdigit)
                ? ""
                : std::to_string(std::stoll(maxFrequency) / 1000);
        objects.push_back(std::move(object));
    }
    return objects;
}

std::vector<WmiMap::Object> WmiMap::objects(std::string_view className) const
{
    const std::string name = toLower(className);
    const std::string meminfo = file("/proc/meminfo");
    if (name == "win32_operatingsystem") {
        Object os;
        std::string caption;
        std::istringstream release(file("/etc/os-release"));
        for (std::string line; std::getline(release, line);) {
            // rfind at position 0 is a prefix test; a later PRETTY_NAME line overwrites an earlier
            // one, and substr(12) skips "PRETTY_NAME=".
            if (line.rfind("PRETTY_NAME=", 0) == 0)
                caption = unquoted(line.substr(12));
        }
        utsname names{};
        ::uname(&names);
        os["caption"] = caption;
        os["version"] = names.release;
        os["osarchitecture"] = "64-bit";
        os["csname"] = SystemInfo::computerName();
        std::string bootTime;
        std::istringstream stat(file("/proc/stat"));
        for (std::string line; std::getline(stat, line);) {
            if (line.rfind("btime ", 0) == 0)
                bootTime = trim(line.substr(6));
        }
        // btime is seconds since the epoch, rendered as a UTC CIM datetime: btime 0 gives
        // "19700101000000.000000+000". Text that is not all digits leaves the value empty instead
        // of reaching stoll.
        if (!bootTime.empty() && std::all_of(bootTime.begin(), bootTime.end(), ::isdigit)) {
            time_t seconds = static_cast<time_t>(std::stoll(bootTime));
            tm utc{};
            ::gmtime_r(&seconds, &utc);
            os["lastbootuptime"] = format("%04d%02d%02d%02d%02d%02d.000000+000", utc.tm_year + 1900, utc.tm_mon + 1,
                                          utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
        } else {
            os["lastbootuptime"] = "";
        }
        // The meminfo kB numbers are passed through unchanged.
        os["totalvisiblememorysize"] = kib(fieldOf(meminfo, "MemTotal"));
        os["freephysicalmemory"] = kib(fieldOf(meminfo, "MemAvailable"));
        return {os};
    }
    if (name == "win32_computersystem") {
        Object system;
        system["name"] = SystemInfo::computerName();
        system["domain"] = SystemInfo::domainOrWorkgroupName();
        system["manufacturer"] = dmi("sys_vendor");
        system["model"] = dmi("product_name");
        const std::string total = kib(fieldOf(meminfo, "MemTotal"));
        // Here kB is turned into bytes: 16318412 becomes "16710053888".
        system["totalphysicalmemory"] = total.empty() || !std::all_of(total.begin(), total.end(), ::isdigit)
                                            ? ""
                                            : std::to_string(std::stoull(total) * 1024);
        system["numberoflogicalprocessors"] = std::to_string(SystemInfo::cpuCount());
        return {system};
    }
    if (name == "win32_computersystemproduct") {
        return {Object{{"uuid", dmi("product_uuid")},
                       {"identifyingnumber", dmi("product_serial")},
                       {"name", dmi("product_name")},
                       {"vendor", dmi("sys_vendor")}}};
    }
    if (name == "win32_bios") {
        return {Object{{"manufacturer", dmi("bios_vendor")},
                       {"smbiosbiosversion", dmi("bios_version")},
                       {"version", dmi("bios_version")},
                       {"releasedate", dmi("bios_date")},
                       {"serialnumber", dmi("product_serial")}}};
    }
    if (name == "win32_baseboard") {
        return {Object{{"manufacturer", dmi("board_vendor")},
                       {"product", dmi("board_name")},
                       {"serialnumber", dmi("board_serial")}}};
    }
    if (name == "win32_processor")
        return processors();
    return {};
}

std::vector<std::string> WmiMap::query(std::string_view property, std::string_view wql) const
{
    // Built once. Group 1 is the select list, 2 the class, 3 and 4 the optional WHERE property and
    // its single-quoted value, which cannot contain a quote. icase makes keywords and names match
    // in any case.
    static const std::regex grammar(
        R"(^\s*select\s+(\*|[A-Za-z_][A-Za-z0-9_]*(?:\s*,\s*[A-Za-z_][A-Za-z0-9_]*)*)\s+from\s+([A-Za-z_][A-Za-z0-9_]*))"
        R"((?:\s+where\s+([A-Za-z_][A-Za-z0-9_]*)\s*=\s*'([^']*)')?\s*$)",
        std::regex::icase | std::regex::ECMAScript);
    std::cmatch match;
    // The length cap is checked before any regex work.
    if (wql.size() > 1024 || !std::regex_match(wql.data(), wql.data() + wql.size(), match, grammar))
        return {};
    const std::string wanted = toLower(property);
    const std::string selected = toLower(match[1].str());
    if (selected != "*") {
        std::regex separator(R"(\s*,\s*)");
        // Submatch -1 yields the text between commas, so "name , caption" gives "name" and
        // "caption", each compared with the lower-cased property.
        std::sregex_token_iterator it(selected.begin(), selected.end(), separator, -1), end;
        if (std::find(it, end, wanted) == end)
            return {};
    }
    std::vector<Object> all = objects(match[2].str());
    // Only the first object is checked for the property; every object one class builds here
    // carries the same keys.
    if (all.empty() || all.front().count(wanted) == 0)
        return {};
    std::vector<std::string> values;
    const std::string whereProperty = toLower(match[3].str());
    const std::string whereValue = toLower(match[4].str());
    for (const Object& object : all) {
        if (!whereProperty.empty()) {
            auto it = object.find(whereProperty);
            // An unknown WHERE property empties the whole result instead of skipping objects.
            if (it == object.end())
                return {};
            if (toLower(it->second) != whereValue) // WQL compares strings without regard to case
                continue;
        }
        values.push_back(object.at(wanted));
    }
    return values;
}

} // namespace Vorn::System
