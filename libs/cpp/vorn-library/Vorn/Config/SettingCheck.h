#pragma once

#include <Vorn/Export.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Vorn::Config {

class Node;
class Variables;

/// How a setting's value is read. Port: an integer that must lie within 0..65535.
/// The guard types are for settings that set a guard (a bound, a count of workers, a time-out, who
/// may connect, what is verified): a value they cannot be read as is refused, never read as 0 or
/// false, since 0, false or a clamped number would switch the guard off or move it. Limit: a whole
/// number in decimal digits within 32 bits (a time in milliseconds among them); ByteSize: the same
/// within 64 bits; TimeLimit: a duration that is not blank; GuardSwitch: a boolean written as one
/// (1, 0, true, false, yes, no in any letter case, each also negated by a leading '!', or a negated
/// variable "!%NAME%"), never blank.
/// What every type but Text reads is the value's typedText: an inline comment and the blanks at
/// its end are taken away, never read as part of the value.
enum class ValueType { Text, Integer, Bool, Duration, Port, Limit, ByteSize, TimeLimit, GuardSwitch };

/// The text a typed read interprets of a value written so (Node::typedText): the value before its
/// inline comment, its variables expanded with `variables` and then the environment's, without the
/// blanks at its end.
VORN_API std::string typedText(const std::string& written, const Variables& variables);

/// Begins the finding for a duration the typed read refuses (its form, or a length the clocks do
/// not hold).
inline constexpr const char* invalidDurationValue = "Invalid duration value";
/// Begins the finding for a port the typed read reads outside 0..65535, whatever else its text
/// holds ("70000x", "65536 "): it would be bound as another port.
inline constexpr const char* portOutOfRange = "Port out of range: a port is 0 to 65535";

/// Begins the finding for a value of a guard type (Limit, ByteSize, TimeLimit, GuardSwitch) that
/// cannot be read as its type: blank, quoted, hex, a unit the setting does not take, beyond the
/// type's range, a switch that is no boolean; the sentence goes on with the cause.
inline constexpr const char* settingUnreadable = "Setting cannot be read as its type";

/// What the check finds in one value.
struct ValueFinding {
    /// The value cannot be used as written: a duration the read refuses, a port out of range.
    /// Otherwise the finding is a warning, and the value is read as the typed read reads it.
    bool refused = false;
    std::string sentence;
    /// What follows the place of the setting: " | value=... | readAs=..." and the variables the
    /// value names ("variable=NAME", or "undefinedVariable=NAME" for one that is not defined and
    /// so is read as written). A value ending in blanks is not shown: it may be a secret.
    std::string details;
};

/// Checks a value as it is written (before its variables are expanded) by the typed reads of
/// Node, with `variables` and then the environment's expanded once, as every read expands them:
/// a duration the read refuses, a port outside 0..65535 and a guard type's value that is not
/// written as that type (settingUnreadable) are refused; a value that is not written as its type
/// is read (an integer that is more than a sign and digits or beyond 32 bits, a boolean other than
/// 1, 0, true, false, yes, no, a blank number, switch or duration, which reads as 0 or false) is
/// warned about. Of text, which keeps its blanks, ';' and '#' (they may belong to it), the blanks at
/// its end and a ';' or '#' after a blank are warned about. Nothing found: nullopt.
VORN_API std::optional<ValueFinding> checkValue(ValueType type, const std::string& written, const Variables& variables);

/// The names of the variables a value is written with ("%NAME%") that its expansion leaves as
/// written: defined neither by the program nor by the environment.
VORN_API std::vector<std::string> undefinedVariables(const std::string& written, const Variables& variables);

/// Where a key of a section is written, for a message about it: "file=F | line=N | section=S |
/// key=K", the file and line as the configuration was loaded (a key that is not in the file
/// names the file of its section, when that is in one, and no line).
VORN_API std::string settingPlace(const Node& section, const std::string& key);

/// A setting read as the platform reads its own: the key of the section, checked by checkValue.
/// A value the check refuses throws GenericException "<sentence> | <place> | value=..."; one it
/// warns about is given to `warn` as "<sentence> | <place> | ..." (when there is a `warn`) and
/// read as the typed read reads it. Returns the key's node, to read as `type`; null when the key
/// is not there (its default applies).
VORN_API std::shared_ptr<Node> checkedSetting(const Node& section, const std::string& key, ValueType type,
                                              const std::function<void(const std::string&)>& warn = {});

/// Begins the error for an integer setting below the least value it can mean anything with.
inline constexpr const char* settingOutOfRange = "Setting out of range";

/// An integer setting that means nothing below `least` (a count of workers, a budget): the key
/// read as a Limit, `fallback` when it is not there. A value that is no whole number (blank, hex,
/// a unit, beyond 32 bits) throws as checkedSetting does (settingUnreadable); one below `least`
/// throws GenericException "Setting out of range: <allowed> | <place> | value=V", `allowed`
/// saying which values are taken and what the least of them does ("0 (no limit) or more").
VORN_API int integerAtLeast(const Node& section, const std::string& key, int fallback, int least,
                            const std::string& allowed);
/// As integerAtLeast, for a setting whose 0 switches what it bounds off ("no limit") and whose other
/// values below `least` could not serve even the host's own use of it.
VORN_API int integerZeroOrAtLeast(const Node& section, const std::string& key, int fallback, int least,
                                  const std::string& allowed);

/// As integerAtLeast and integerZeroOrAtLeast, for a byte size: read as a ByteSize, at 64 bits.
VORN_API int64_t byteSizeAtLeast(const Node& section, const std::string& key, int64_t fallback, int64_t least,
                                 const std::string& allowed);
VORN_API int64_t byteSizeZeroOrAtLeast(const Node& section, const std::string& key, int64_t fallback, int64_t least,
                                       const std::string& allowed);

/// A switch that decides who may connect or what is verified: the key read as a GuardSwitch,
/// `fallback` when it is not there. A value that is no boolean (blank, "on", quoted, ...) throws as
/// checkedSetting does (settingUnreadable), also when its variables expand to one at this read.
VORN_API bool guardSwitch(const Node& section, const std::string& key, bool fallback);

/// A duration setting that sets a guard (a time-out, a stop's wait): the key read as a TimeLimit,
/// `fallback` when it is not there. Blank or no duration throws as checkedSetting does.
VORN_API std::chrono::milliseconds timeLimit(const Node& section, const std::string& key,
                                             std::chrono::milliseconds fallback);

/// Whether a duration setting's value (its variables expanded) lies below `least`, a guard the
/// setting would switch off: blank (it reads as 0), a duration shorter than `least`, or a negative
/// one ("-5s", which no duration read takes, but which says plainly what it means). False for text
/// that is no duration at all: that is the read's own "Invalid duration value".
VORN_API bool durationBelow(const std::string& value, std::chrono::milliseconds least);

/// A duration setting that means nothing below `least`: the key read as a duration, `fallback`
/// when it is not there. A value durationBelow `least` throws GenericException "Setting out of
/// range: <allowed> | <place> | value=V", `allowed` saying which values are taken ("1min or more").
VORN_API std::chrono::milliseconds durationAtLeast(const Node& section, const std::string& key,
                                                   std::chrono::milliseconds fallback, std::chrono::milliseconds least,
                                                   const std::string& allowed);
/// As durationAtLeast, for a setting whose 0 (in any unit) switches what it bounds off ("none").
VORN_API std::chrono::milliseconds durationZeroOrAtLeast(const Node& section, const std::string& key,
                                                         std::chrono::milliseconds fallback,
                                                         std::chrono::milliseconds least, const std::string& allowed);
/// Whether a duration setting's value (its typedText) is refused by durationAtLeast (`zeroTaken`
/// false) or durationZeroOrAtLeast (true).
VORN_API bool durationOutOfRange(const std::string& value, std::chrono::milliseconds least, bool zeroTaken);

} // namespace Vorn::Config
