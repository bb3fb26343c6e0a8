#include <Vorn/Config/Config.h>
#include <Vorn/Data/IniFile.h>
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Log/HidePrivateStringInJson.h>
#include <VornPlatform/Platform/BootStepApi.h>
#include <VornPlatform/Platform/BootStepBootLog.h>
#include <VornPlatform/Platform/BootStepDataPath.h>
#include <VornPlatform/Platform/BootStepExceptionsLogger.h>
#include <VornPlatform/Platform/BootStepMemCache.h>
#include <VornPlatform/Platform/BootStepMessages.h>
#include <VornPlatform/Platform/BootStepMetrics.h>
#include <VornPlatform/Platform/BootStepPhpDaemon.h>
#include <VornPlatform/Platform/BootStepPlugins.h>
#include <VornPlatform/Platform/BootStepTasksEngine.h>
#include <VornPlatform/Platform/ConfigKeys.h>
#include <VornPlatform/Platform/PidFile.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

namespace VornPlatform {

namespace {

using Type = ConfigValueType;

bool equalsFolded(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool equalsExactly(std::string_view a, std::string_view b)
{
    return a == b;
}

/// Whether the section is one the pattern names, compared with `equal` (the reader compares
/// exactly; the check also folds the case, to name the spelling that is read).
bool sectionMatches(std::string_view pattern, std::string_view section,
                    bool (*equal)(std::string_view, std::string_view) = equalsExactly)
{
    if (pattern.size() > 2 && pattern.substr(pattern.size() - 2) == ".*") {
        const std::string_view prefix = pattern.substr(0, pattern.size() - 1); // keeps the dot
        return section.size() > prefix.size() && equal(section.substr(0, prefix.size()), prefix);
    }
    return equal(pattern, section);
}

/// The spelling the reader reads for a name that matches one only in another letter case.
std::string sectionSpelling(std::string_view pattern, std::string_view section)
{
    if (pattern.size() > 2 && pattern.substr(pattern.size() - 2) == ".*") {
        return std::string(pattern.substr(0, pattern.size() - 1)) + std::string(section.substr(pattern.size() - 1));
    }
    return std::string(pattern);
}

std::string_view trimmed(std::string_view text)
{
    const auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

/// The text's lines as the reader ends them: at LF, at CR, and at CR LF, which counts as one end as
/// an editor counts it (the reader sees an empty line between the two, which it skips). A byte
/// order mark at the start is skipped, as the reader skips it.
std::vector<std::string_view> readerLines(std::string_view text)
{
    constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";
    if (text.substr(0, byteOrderMark.size()) == byteOrderMark) {
        text.remove_prefix(byteOrderMark.size());
    }
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const size_t end = text.find_first_of("\r\n");
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos) {
            break;
        }
        const size_t next = text.compare(end, 2, "\r\n") == 0 ? end + 2 : end + 1;
        text.remove_prefix(next);
    }
    return lines;
}

/// The value as the reader holds it: the written text, whose variables each read expands once, as
/// the host's reads expand it. A value is never expanded twice: a variable whose value names
/// another ("%A%" holding "%B%") is read as "%B%", as the host reads it.
class Probe {
public:
    Probe(const Vorn::Config::Variables& variables, const std::string& written)
        // The node only expands with the variables, which are not changed through it.
        : m_node(const_cast<Vorn::Config::Variables&>(variables), m_mutex, written)
    {
    }

    /// The node's own value: a named read would count as one of the configuration's keys read.
    template <typename T> T read() const { return m_node.value<T>(); }

private:
    std::recursive_mutex m_mutex;
    Vorn::Config::Node m_node;
};

/// The reader's error for a duration it refuses (its form, or a length the clocks do not hold),
/// null for one it reads. Read by the same code that reads the value at boot, so both agree.
std::optional<std::string> durationRefusal(const Probe& probe)
{
    try {
        probe.read<std::chrono::milliseconds>();
        return std::nullopt;
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
}

/// The reader's own reading of a number: the one place integers are read, for the warning to say
/// and for a port's range.
int integerReading(const Probe& probe)
{
    return probe.read<int>();
}

/// Whether a value, its variables expanded, is written as its type is read: for a number, a sign
/// and digits the reader reads as they stand (not clamped to the 32-bit range).
bool readsAs(Type type, std::string_view value, const Probe* probe)
{
    // A blank number, switch or duration reads as 0 or false: it switches the feature off.
    if (value.empty()) {
        return type == Type::Text;
    }
    switch (type) {
    case Type::Text:
        return true;
    case Type::Integer:
    case Type::Port: {
        const size_t pos = (value.front() == '-' || value.front() == '+') ? 1 : 0;
        if (pos == value.size() || !std::all_of(value.begin() + static_cast<long>(pos), value.end(),
                                                [](char c) { return c >= '0' && c <= '9'; })) {
            return false;
        }
        const char* first = value.data() + (value.front() == '+' ? 1 : 0);
        int64_t written = 0;
        const auto [end, error] = std::from_chars(first, value.data() + value.size(), written);
        return error == std::errc() && probe != nullptr && written == integerReading(*probe);
    }
    case Type::Bool:
        for (const char* word : {"1", "0", "true", "false", "yes", "no"}) {
            if (equalsFolded(value, word)) {
                return true;
            }
        }
        return false;
    case Type::Duration:
        return probe != nullptr && !durationRefusal(*probe);
    }
    return true;
}

/// What the reader makes of a number or a switch that is not written as one ("!no" is true,
/// "12abc" is 12), for the warning to say.
std::string readingOf(Type type, const Probe& probe)
{
    switch (type) {
    case Type::Bool:
        return probe.read<bool>() ? " | readAs=true" : " | readAs=false";
    case Type::Integer:
    case Type::Port:
        return " | readAs=" + std::to_string(integerReading(probe));
    case Type::Duration:
    case Type::Text:
        break;
    }
    return {};
}

/// A switch written as a negated variable, "!%NAME%": the reader's own form of "not NAME". It
/// reads true while the variable is not defined, and as the negated word its value makes.
bool isNegatedVariable(std::string_view written, std::string_view expanded)
{
    if (written.size() < 4 || written.substr(0, 2) != "!%" || written.back() != '%' ||
        written.find('%', 2) != written.size() - 1) {
        return false;
    }
    return expanded == written ||
           (expanded.size() > 1 && expanded.front() == '!' && readsAs(Type::Bool, expanded.substr(1), nullptr));
}

/// The names of the variables a value is written with, each as "variable=NAME", or as
/// "undefinedVariable=NAME" when its marker is still there after the expansion (it is then read
/// as it is written).
std::string variablesOf(std::string_view written, std::string_view expanded)
{
    std::string names;
    size_t open = written.find('%');
    while (open != std::string_view::npos) {
        const size_t close = written.find('%', open + 1);
        if (close == std::string_view::npos) {
            break;
        }
        const std::string_view name = written.substr(open + 1, close - open - 1);
        if (name.empty() || name.find_first_of(" \t") != std::string_view::npos) {
            // "50% of 20%" names nothing; its second sign may begin a name.
            open = close;
            continue;
        }
        // Appended rather than concatenated: g++ 12 at -O3 warns of an overlap (-Wrestrict) in operator+.
        std::string marker(1, '%');
        marker.append(name).push_back('%');
        names += (expanded.find(marker) == std::string_view::npos ? " | variable=" : " | undefinedVariable=") +
                 std::string(name);
        open = written.find('%', close + 1);
    }
    return names;
}

/// A line's text for a warning, masked whole when it names a key that may hold a secret.
std::string shownText(std::string_view text)
{
    return Vorn::Log::mentionsPrivateKey(text) ? std::string("****") : std::string(text);
}

const char* typeName(Type type)
{
    switch (type) {
    case Type::Integer:
    case Type::Port:
        return "integer";
    case Type::Bool:
        return "boolean";
    case Type::Duration:
        return "duration";
    case Type::Text:
        break;
    }
    return "text";
}

} // namespace

const std::vector<ConfigKey>& platformConfigKeys()
{
    static const std::vector<ConfigKey> keys = [] {
        std::vector<ConfigKey> all;
        for (const std::vector<ConfigKey>* part :
             {&BootStepDataPath::configKeys(), &BootStepBootLog::configKeys(), &PidFile::configKeys(),
              &BootStepExceptionsLogger::configKeys(), &BootStepMemCache::configKeys(),
              &BootStepTasksEngine::configKeys(), &BootStepMessages::configKeys(), &BootStepPlugins::configKeys(),
              &BootStepPhpDaemon::configKeys(), &BootStepApi::configKeys(), &BootStepMetrics::configKeys()}) {
            all.insert(all.end(), part->begin(), part->end());
        }
        return all;
    }();
    return keys;
}

std::vector<std::string> checkConfigText(const std::string& fileName, const std::string& text)
{
    // Only the environment's variables are known.
    const Vorn::Config::Variables none;
    return checkConfigText(fileName, text, none);
}

std::vector<std::string> checkConfigText(const std::string& fileName, const std::string& text,
                                         const Vorn::Config::Variables& variables)
{
    std::vector<std::string> warnings;
    const auto warn = [&](const char* sentence, int line, const std::string& more) {
        warnings.push_back(Vorn::format("%s | file=%s | line=%d%s", sentence, fileName.c_str(), line, more.c_str()));
    };
    const std::vector<ConfigKey>& keys = platformConfigKeys();
    // The line of each key per section that the reader takes, with the header it came under: in
    // one section the first value applies, and a section given again replaces what the earlier
    // one set.
    struct Applied {
        int line;
        int header;
    };
    std::map<std::pair<std::string, std::string>, Applied> applied;
    // Values that stop the boot (a duration the reader cannot read, a port out of range), by the
    // line that applies. One that a later header of its section replaces no longer counts.
    std::map<std::pair<std::string, std::string>, std::pair<int, std::string>> refused;
    std::string section;
    int header = 0;
    bool hasSection = false;
    bool isKnownSection = false;
    int lineNumber = 0;
    for (const std::string_view raw : readerLines(text)) {
        ++lineNumber;
        const std::string_view line = trimmed(raw);
        // Read by the reader's own tokenizer: quoted names, control bytes and what counts as a
        // blank are taken as the reader takes them.
        Vorn::Data::IniFile::Line read;
        try {
            read = Vorn::Data::IniFile::readLine(std::string(raw));
        } catch (const Vorn::GenericException&) {
            // Too long for the reader: the boot stops on it and names the line.
            continue;
        }
        using Kind = Vorn::Data::IniFile::Line::Kind;
        if (read.kind == Kind::Empty) {
            continue;
        }
        if (read.kind == Kind::BrokenHeader) {
            warn("Configuration section header without ']' is ignored", lineNumber, " | text=" + std::string(line));
            // Its keys are not read where they were meant to go; the one warning says why.
            hasSection = true;
            isKnownSection = false;
            continue;
        }
        if (read.kind == Kind::Header) {
            section = read.name;
            if (const std::string_view rest = trimmed(read.rest);
                !rest.empty() && rest.front() != ';' && rest.front() != '#') {
                using Line = Vorn::Data::IniFile::Line;
                const Line after = Vorn::Data::IniFile::readLine(std::string(rest));
                if (after.kind == Line::Kind::Value) {
                    warn((std::string(configSettingLost) +
                          ": a key after a section header on its line is not read; give it a line of its own")
                             .c_str(),
                         lineNumber, " | section=" + section + " | key=" + after.name);
                } else {
                    warn("Configuration text after a section header is ignored", lineNumber,
                         " | section=" + section + " | text=" + shownText(rest));
                }
            }
            ++header;
            hasSection = true;
            isKnownSection = std::any_of(keys.begin(), keys.end(),
                                         [&](const ConfigKey& k) { return sectionMatches(k.section, section); });
            if (!isKnownSection) {
                const auto folded = std::find_if(keys.begin(), keys.end(), [&](const ConfigKey& k) {
                    return sectionMatches(k.section, section, equalsFolded);
                });
                if (folded != keys.end()) {
                    warn("Configuration section is not read: names are case-sensitive", lineNumber,
                         " | section=" + section + " | didYouMean=" + sectionSpelling(folded->section, section));
                }
            }
            continue;
        }
        const std::string& key = read.name;
        if (read.kind == Kind::Other || key.empty()) {
            warn("Configuration line is not key=value and is ignored", lineNumber, " | text=" + shownText(line));
            continue;
        }
        if (!hasSection) {
            warn("Configuration key before the first section is ignored", lineNumber, " | key=" + key);
            continue;
        }
        if (!isKnownSection) {
            continue;
        }
        if (const auto dotted = std::find_if(keys.begin(), keys.end(),
                                             [&](const ConfigKey& k) {
                                                 const std::string_view pattern = k.section;
                                                 return sectionMatches(pattern, section) && pattern.back() == '*' &&
                                                        section.find('.', pattern.size() - 1) != std::string::npos;
                                             });
            dotted != keys.end()) {
            // The reader takes each dot for a sub-section: [taskQueues.queues.rep.orts] configures
            // a queue "rep" without these settings.
            const size_t nameAt = dotted->section.size() - 1;
            warn((std::string(configSettingLost) +
                  ": a dot in a queue's name begins a section of its own; the queue's settings are not read")
                     .c_str(),
                 lineNumber,
                 Vorn::format(" | section=%s | key=%s | readAsQueue=%s", section.c_str(), key.c_str(),
                              section.substr(nameAt, section.find('.', nameAt) - nameAt).c_str()));
            continue;
        }
        const auto known = std::find_if(keys.begin(), keys.end(), [&](const ConfigKey& k) {
            return sectionMatches(k.section, section) && (k.key == "*" || k.key == key);
        });
        if (known == keys.end()) {
            const auto folded = std::find_if(keys.begin(), keys.end(), [&](const ConfigKey& k) {
                return sectionMatches(k.section, section) && equalsFolded(k.key, key);
            });
            warn("Configuration key is not read by the platform", lineNumber,
                 " | section=" + section + " | key=" + key +
                     (folded != keys.end() ? " | didYouMean=" + std::string(folded->key) : std::string()));
            continue;
        }
        if (const auto [earlier, added] =
                applied.try_emplace(std::make_pair(section, key), Applied{lineNumber, header});
            !added) {
            if (earlier->second.header == header) {
                warn("Configuration key is given twice; the first value applies", lineNumber,
                     Vorn::format(" | section=%s | key=%s | firstLine=%d", section.c_str(), key.c_str(),
                                  earlier->second.line));
                continue;
            }
            warn("Configuration key is given again in a later header of its section; the later value applies",
                 lineNumber,
                 Vorn::format(" | section=%s | key=%s | earlierLine=%d", section.c_str(), key.c_str(),
                              earlier->second.line));
            earlier->second = Applied{lineNumber, header};
        }
        refused.erase(std::make_pair(section, key));
        // Checked as the reader reads it: with its variables expanded as they stand at boot.
        // Each finding names the variables, and those not defined, which stay as written. Text
        // is read as whatever it expands to.
        const bool holdsVariables = known->type != Type::Text && read.value.find('%') != std::string::npos;
        const std::string value = holdsVariables ? variables.eval(read.value) : read.value;
        const std::string named = holdsVariables ? variablesOf(read.value, value) : std::string();
        const Probe probe(variables, read.value);
        const auto refuse = [&](const char* sentence, const std::string& more) {
            refused[std::make_pair(section, key)] = {
                lineNumber,
                Vorn::format("%s | file=%s | line=%d | section=%s | key=%s | value=%s%s%s", sentence, fileName.c_str(),
                             lineNumber, section.c_str(), key.c_str(), value.c_str(), more.c_str(), named.c_str())};
        };
        // A blank duration reads as 0 (warned below as blank); other text the reader refuses.
        if (known->type == Type::Duration && !value.empty()) {
            if (const auto refusal = durationRefusal(probe)) {
                // The reader's own reason when it gives one (a length the clocks do not hold).
                const size_t longest = refusal->find(" | longest=");
                refuse(invalidDurationValue,
                       longest == std::string::npos
                           ? std::string()
                           : refusal->substr(longest, refusal->find(" |", longest + 3) - longest));
                continue;
            }
        }
        // The port the host binds is the reader's number, whatever else the text holds
        // ("70000x", "65536 "): one outside 0..65535 would be bound as another port.
        if (known->type == Type::Port) {
            if (const int port = integerReading(probe); port < 0 || port > 65535) {
                refuse(portOutOfRange, readingOf(Type::Port, probe));
                continue;
            }
        }
        if (const std::string_view trimmedValue = trimmed(read.value); trimmedValue.size() != read.value.size()) {
            // The reader keeps blanks at a value's end: "1 " is no true, "/x " another folder.
            // The value itself is not shown: it may be a secret (a password given to a plug-in).
            warn("Configuration value ends in blanks, which belong to the value", lineNumber,
                 Vorn::format(" | section=%s | key=%s | trailingBlanks=%zu", section.c_str(), key.c_str(),
                              read.value.size() - trimmedValue.size()));
            continue;
        }
        if (!readsAs(known->type, value, &probe) &&
            !(known->type == Type::Bool && isNegatedVariable(read.value, value))) {
            warn("Configuration value cannot be read as its type", lineNumber,
                 Vorn::format(" | section=%s | key=%s | type=%s | value=%s", section.c_str(), key.c_str(),
                              typeName(known->type), value.c_str()) +
                     readingOf(known->type, probe) + named);
        }
    }
    std::vector<std::pair<int, std::string>> invalid;
    for (auto& [name, found] : refused) {
        invalid.push_back(std::move(found));
    }
    std::sort(invalid.begin(), invalid.end());
    for (auto& [line, text] : invalid) {
        warnings.push_back(std::move(text));
    }
    return warnings;
}

bool stopsTheBoot(const std::string& finding)
{
    for (const char* start : {configSettingLost, invalidDurationValue, portOutOfRange}) {
        if (finding.rfind(start, 0) == 0) {
            return true;
        }
    }
    return false;
}

int lineTooLongForTheReader(const std::string& text)
{
    // The reader itself finds the line: the first one whose text up to its end it refuses. It
    // reads on from where it is, so every longer text is refused as well, and it passes over
    // what it skips (a broken section's lines, the lines before the first header) as it does in
    // the whole file.
    const auto refuses = [&text](std::string_view line) {
        const size_t end = static_cast<size_t>(line.data() - text.data()) + line.size();
        Vorn::Data::IniFile upTo;
        upTo.fromString(text.substr(0, end));
        Vorn::Config::Config probe;
        try {
            probe.load(upTo);
        } catch (const Vorn::GenericException&) {
            return true;
        }
        return false;
    };
    const std::vector<std::string_view> lines = readerLines(text);
    const auto first =
        std::partition_point(lines.begin(), lines.end(), [&](std::string_view line) { return !refuses(line); });
    return first == lines.end() ? 0 : static_cast<int>(first - lines.begin()) + 1;
}

} // namespace VornPlatform
