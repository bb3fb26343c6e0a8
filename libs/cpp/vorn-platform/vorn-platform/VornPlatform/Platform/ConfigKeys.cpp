#include <Vorn/Config/Config.h>
#include <Vorn/Config/SettingCheck.h>
#include <Vorn/Data/IniFile.h>
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Log/HidePrivateStringInJson.h>
#include <Vorn/Strings.h>
#include <VornPlatform/Platform/BootStepApi.h>
#include <VornPlatform/Platform/BootStepBootLog.h>
#include <VornPlatform/Platform/BootStepDataPath.h>
#include <VornPlatform/Platform/BootStepDataStore.h>
#include <VornPlatform/Platform/BootStepExceptionsLogger.h>
#include <VornPlatform/Platform/BootStepMemCache.h>
#include <VornPlatform/Platform/BootStepMessages.h>
#include <VornPlatform/Platform/BootStepMetrics.h>
#include <VornPlatform/Platform/BootStepPhpDaemon.h>
#include <VornPlatform/Platform/BootStepPlugins.h>
#include <VornPlatform/Platform/BootStepStartServices.h>
#include <VornPlatform/Platform/BootStepTasksEngine.h>
#include <VornPlatform/Platform/ConfigKeys.h>
#include <VornPlatform/Platform/PidFile.h>

#include <algorithm>
#include <map>

namespace VornPlatform {

namespace {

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

/// A line's text for a warning, masked whole when it names a key that may hold a secret.
std::string shownText(std::string_view text)
{
    return Vorn::Log::mentionsPrivateKey(text) ? std::string("****") : std::string(text);
}

} // namespace

const std::vector<ConfigKey>& platformConfigKeys()
{
    static const std::vector<ConfigKey> keys = [] {
        std::vector<ConfigKey> all;
        for (const std::vector<ConfigKey>* part :
             {&BootStepDataPath::configKeys(), &BootStepBootLog::configKeys(), &PidFile::configKeys(),
              &BootStepExceptionsLogger::configKeys(), &BootStepMemCache::configKeys(),
              &BootStepTasksEngine::configKeys(), &BootStepMessages::configKeys(), &BootStepDataStore::configKeys(),
              &BootStepPlugins::configKeys(), &BootStepPhpDaemon::configKeys(), &BootStepApi::configKeys(),
              &BootStepMetrics::configKeys(), &BootStepStartServices::configKeys()}) {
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
        const std::string_view line = Vorn::trimBlanks(raw);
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
            if (const std::string_view rest = Vorn::trimBlanks(read.rest);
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
        if (known->least > std::chrono::milliseconds::zero()) {
            // Compared as it is read: without its comment and the blanks at its end.
            const std::string value = Vorn::Config::typedText(read.value, variables);
            if (Vorn::Config::durationOutOfRange(value, known->least, known->zeroTaken)) {
                refused[std::make_pair(section, key)] = {
                    lineNumber, Vorn::format("%s: %.*s | file=%s | line=%d | section=%s | key=%s | value=%s",
                                             Vorn::Config::settingOutOfRange, static_cast<int>(known->allowed.size()),
                                             known->allowed.data(), fileName.c_str(), lineNumber, section.c_str(),
                                             key.c_str(), value.c_str())};
                continue;
            }
        }
        // Checked as the reader reads it: with its variables expanded as they stand at boot. Each
        // finding names the variables, and those not defined, which stay as written.
        if (const auto finding = Vorn::Config::checkValue(known->type, read.value, variables)) {
            std::string text =
                Vorn::format("%s | file=%s | line=%d | section=%s | key=%s%s", finding->sentence.c_str(),
                             fileName.c_str(), lineNumber, section.c_str(), key.c_str(), finding->details.c_str());
            if (finding->refused) {
                refused[std::make_pair(section, key)] = {lineNumber, std::move(text)};
            } else {
                warnings.push_back(std::move(text));
            }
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

std::string namedSetting(const Vorn::Config::Node& section, const std::string& key)
{
    std::string named = Vorn::Config::settingPlace(section, key);
    if (const auto node = section.find(key)) {
        named += " | value=" + node->value<std::string>();
    }
    return named;
}

bool stopsTheBoot(const std::string& finding)
{
    for (const char* start :
         {configSettingLost, invalidDurationValue, portOutOfRange, settingOutOfRange, settingUnreadable}) {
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
