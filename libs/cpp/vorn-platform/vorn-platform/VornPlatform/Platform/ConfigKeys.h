#pragma once

#include <Vorn/Config/SettingCheck.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace Vorn::Config {
class Node;
class Variables;
} // namespace Vorn::Config

namespace VornPlatform {

/// How the platform reads a configuration value: by the checked reads plug-ins use as well.
/// Port: an integer the boot refuses outside 0..65535.
using ConfigValueType = Vorn::Config::ValueType;

/// One key of the configuration file that some part of the platform reads. A section ending in
/// ".*" stands for any child section (one per task queue); a key "*" for any key of the section.
struct ConfigKey {
    std::string_view section;
    std::string_view key;
    ConfigValueType type;
    /// For a duration, the least value that leaves on what the setting guards (0: any); one below
    /// it, a negative one included, stops the boot as "Setting out of range: <allowed>", naming
    /// the setting (Vorn::Config::durationBelow, durationAtLeast).
    std::chrono::milliseconds least{};
    std::string_view allowed{};
    /// With `least`: 0 (in any unit) is taken as well, for "none" (Vorn::Config::durationZeroOrAtLeast).
    bool zeroTaken = false;
};

/// Every key the platform reads, per section: the lists that the classes reading the keys keep
/// beside the reads (their configKeys()), so a configuration check and the reference
/// documentation agree with the code.
const std::vector<ConfigKey>& platformConfigKeys();

/// Reads the INI text of a configuration file and returns one warning per mistake the reader
/// itself would pass over in silence: a line that is no "key=value", a section header without "]",
/// a key before the first section, a key the platform does not read in a section it reads (names
/// are case-sensitive: one that differs from a read name only in letter case names the spelling
/// that is read, for keys and sections alike), a key given twice in a section (the first value
/// applies), and a value that cannot be read as its key's type (a blank number, switch or duration
/// among them: it reads as 0 or false). Sections the platform does not read are left
/// alone: they may belong to a plug-in. Each warning names the file, the line and the key. Lines
/// end where the reader ends them (at LF, CR LF or a lone CR) and are read by the reader's own
/// tokenizer (quoted names, blanks, control bytes), so a line the reader applies is never warned
/// as one it passes over.
/// Findings that begin with configSettingLost are errors: the reader reads the line as something
/// else, and a setting written there is lost (a key after a header on its line, a dot in a task
/// queue's name); the boot stops on them. So do those that begin with invalidDurationValue (a
/// duration the reader refuses, which would stop the boot or the stop later without a place),
/// portOutOfRange (a port the reader reads outside 0..65535, whatever else its text holds),
/// settingOutOfRange (a duration below the least its key takes, ConfigKey::least) and
/// settingUnreadable (a guard's value that is no number or duration of its type: blank among them).
/// A number, switch or duration is checked as the reader reads it: with its "%name%" variables
/// expanded by `variables` (then the environment's), by the same rule as a value written plainly;
/// a finding about it names the variables ("variable=", or "undefinedVariable=" for one that is
/// not defined and so is read as written). Without `variables`, only the environment's are known.
std::vector<std::string> checkConfigText(const std::string& fileName, const std::string& text);
std::vector<std::string> checkConfigText(const std::string& fileName, const std::string& text,
                                         const Vorn::Config::Variables& variables);
inline constexpr const char* configSettingLost = "Configuration setting is lost";
/// Begins a finding for a duration the reader cannot read; like a lost setting, it stops the boot.
inline constexpr const char* invalidDurationValue = Vorn::Config::invalidDurationValue;
/// Begins a finding for a port outside 0..65535, which would be bound as another port; it stops the boot.
inline constexpr const char* portOutOfRange = Vorn::Config::portOutOfRange;
/// Begins a finding for a duration below the least its key takes (ConfigKey::least); it stops the boot.
inline constexpr const char* settingOutOfRange = Vorn::Config::settingOutOfRange;
/// Begins a finding for a value of a setting that sets a guard which cannot be read as its type
/// (Vorn::Config::ValueType::Limit, ByteSize, TimeLimit); it stops the boot.
inline constexpr const char* settingUnreadable = Vorn::Config::settingUnreadable;
/// Whether a finding of checkConfigText stops the boot (a warning otherwise).
bool stopsTheBoot(const std::string& finding);

/// A setting as a message about it names it, as the check's findings do: where it is written
/// ("file=F | line=N | section=S | key=K", Vorn::Config::settingPlace) and, when it is there, its
/// value as read, its variables expanded (" | value=V").
std::string namedSetting(const Vorn::Config::Node& section, const std::string& key);

/// The number of the first line the reader refuses as too long (a value over 1022 bytes, a name
/// over 1023), counted as checkConfigText counts; 0 when there is none. The reader's own error
/// names neither file nor line.
int lineTooLongForTheReader(const std::string& text);

} // namespace VornPlatform
