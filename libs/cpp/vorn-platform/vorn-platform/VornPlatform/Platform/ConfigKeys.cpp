#include <Vorn/Config/Config.h>
#include <Vorn/Format.h>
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
#include <sstream>

namespace VornPlatform {

namespace {

using Type = ConfigValueType;

bool equalsFolded(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool sectionMatches(std::string_view pattern, std::string_view section)
{
    if (pattern.size() > 2 && pattern.substr(pattern.size() - 2) == ".*") {
        const std::string_view prefix = pattern.substr(0, pattern.size() - 1); // keeps the dot
        return section.size() > prefix.size() && equalsFolded(section.substr(0, prefix.size()), prefix);
    }
    return equalsFolded(pattern, section);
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

bool readsAs(Type type, std::string_view value)
{
    // A variable is only known once it is expanded; the reader's own check applies then.
    if (value.empty() || value.find('%') != std::string_view::npos) {
        return true;
    }
    switch (type) {
    case Type::Text:
        return true;
    case Type::Integer: {
        size_t pos = (value.front() == '-' || value.front() == '+') ? 1 : 0;
        return pos < value.size() && std::all_of(value.begin() + static_cast<long>(pos), value.end(),
                                                 [](char c) { return c >= '0' && c <= '9'; });
    }
    case Type::Bool:
        for (const char* word : {"1", "0", "true", "false", "yes", "no"}) {
            if (equalsFolded(value, word)) {
                return true;
            }
        }
        return false;
    case Type::Duration: {
        // Read by the same code that reads the value at boot, so both agree on the forms.
        auto probe = std::make_shared<Vorn::Config::Config>();
        probe->setValue("value", std::string(value));
        try {
            probe->value<std::chrono::milliseconds>("value");
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }
    }
    return true;
}

const char* typeName(Type type)
{
    switch (type) {
    case Type::Integer:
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
    std::vector<std::string> warnings;
    const auto warn = [&](const char* sentence, int line, const std::string& more) {
        warnings.push_back(Vorn::format("%s | file=%s | line=%d%s", sentence, fileName.c_str(), line, more.c_str()));
    };
    const std::vector<ConfigKey>& keys = platformConfigKeys();
    std::string section;
    bool hasSection = false;
    bool isKnownSection = false;
    std::istringstream lines(text);
    int lineNumber = 0;
    for (std::string raw; std::getline(lines, raw);) {
        ++lineNumber;
        const std::string_view line = trimmed(raw);
        if (line.empty() || line.front() == ';' || line.front() == '#') {
            continue;
        }
        if (line.front() == '[') {
            const size_t close = line.find(']');
            if (close == std::string_view::npos) {
                warn("Configuration section header without ']' is ignored", lineNumber, " | text=" + std::string(line));
                // Its keys are not read where they were meant to go; the one warning says why.
                hasSection = true;
                isKnownSection = false;
                continue;
            }
            section = std::string(trimmed(line.substr(1, close - 1)));
            hasSection = true;
            isKnownSection = std::any_of(keys.begin(), keys.end(),
                                         [&](const ConfigKey& k) { return sectionMatches(k.section, section); });
            continue;
        }
        const size_t equals = line.find('=');
        const std::string key(trimmed(line.substr(0, std::min(equals, line.size()))));
        if (equals == std::string_view::npos || key.empty()) {
            warn("Configuration line is not key=value and is ignored", lineNumber, " | text=" + std::string(line));
            continue;
        }
        if (!hasSection) {
            warn("Configuration key before the first section is ignored", lineNumber, " | key=" + key);
            continue;
        }
        if (!isKnownSection) {
            continue;
        }
        const auto known = std::find_if(keys.begin(), keys.end(), [&](const ConfigKey& k) {
            return sectionMatches(k.section, section) && (k.key == "*" || equalsFolded(k.key, key));
        });
        if (known == keys.end()) {
            warn("Configuration key is not read by the platform", lineNumber,
                 " | section=" + section + " | key=" + key);
            continue;
        }
        const std::string_view value = trimmed(line.substr(equals + 1));
        if (!readsAs(known->type, value)) {
            warn("Configuration value cannot be read as its type", lineNumber,
                 Vorn::format(" | section=%s | key=%s | type=%s | value=%s", section.c_str(), key.c_str(),
                              typeName(known->type), std::string(value).c_str()));
        }
    }
    return warnings;
}

} // namespace VornPlatform
