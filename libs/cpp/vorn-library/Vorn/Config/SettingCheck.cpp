#include <Vorn/Config/Node.h>
#include <Vorn/Config/SettingCheck.h>
#include <Vorn/Config/Variables.h>
#include <Vorn/Data/DurationText.h>
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Strings.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace Vorn::Config {

namespace {

// Named apart: in a unity build this file shares its anonymous namespace with others.
namespace settingCheck {

using Type = ValueType;

bool equalsFolded(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

/// The value as the typed reads hold it: the written text, whose variables each read expands
/// once. A value is never expanded twice: a variable whose value names another ("%A%" holding
/// "%B%") is read as "%B%".
class Probe {
public:
    Probe(const Variables& variables, const std::string& written)
        // The node only expands with the variables, which are not changed through it.
        : m_node(const_cast<Variables&>(variables), m_mutex, written)
    {
    }

    /// The node's own value: a named read would count as one of the configuration's keys read.
    template <typename T> T read() const { return m_node.value<T>(); }

private:
    std::recursive_mutex m_mutex;
    Node m_node;
};

/// The read's error for a duration it refuses (its form, or a length the clocks do not hold),
/// null for one it reads. Read by the same code that reads the value, so both agree.
std::optional<std::string> durationRefusal(const Probe& probe)
{
    try {
        probe.read<std::chrono::milliseconds>();
        return std::nullopt;
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
}

int integerReading(const Probe& probe)
{
    return probe.read<int>();
}

bool isWholeNumber(Type type)
{
    return type == Type::Limit || type == Type::ByteSize;
}

/// A guard's number as it is written: an optional sign and decimal digits, nothing else, within
/// `Int`'s range. Nothing for other text; `outOfRange` says why when it is digits beyond the range.
template <typename Int> std::optional<Int> wholeNumber(std::string_view value, bool* outOfRange = nullptr)
{
    const size_t digitsAt = (!value.empty() && (value.front() == '-' || value.front() == '+')) ? 1 : 0;
    if (digitsAt == value.size() || !std::all_of(value.begin() + static_cast<long>(digitsAt), value.end(),
                                                 [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    // from_chars takes a '-' but no '+'.
    const char* first = value.data() + (value.front() == '+' ? 1 : 0);
    Int number = 0;
    const auto [end, error] = std::from_chars(first, value.data() + value.size(), number);
    if (error != std::errc()) {
        if (outOfRange != nullptr) {
            *outOfRange = true;
        }
        return std::nullopt;
    }
    return number;
}

bool isSwitchWord(std::string_view value)
{
    for (const char* word : {"1", "0", "true", "false", "yes", "no"}) {
        if (equalsFolded(value, word)) {
            return true;
        }
    }
    return false;
}

/// A switch written as a negated variable, "!%NAME%": the read's own form of "not NAME". It
/// reads true while the variable is not defined, and as the negated word its value makes.
bool isNegatedVariable(std::string_view written, std::string_view expanded)
{
    if (written.size() < 4 || written.substr(0, 2) != "!%" || written.back() != '%' ||
        written.find('%', 2) != written.size() - 1) {
        return false;
    }
    return expanded == written || (expanded.size() > 1 && expanded.front() == '!' && isSwitchWord(expanded.substr(1)));
}

/// A guard switch as the read takes it (`value` its typedText, `written` the value before its
/// comment): a boolean word, one negated by '!', a negated variable. Nothing for other text,
/// which the plain read would take for false.
std::optional<bool> switchReading(std::string_view value, std::string_view written)
{
    const bool negated = !value.empty() && value.front() == '!';
    const std::string_view word = negated ? value.substr(1) : value;
    if (isSwitchWord(word)) {
        const bool on = equalsFolded(word, "1") || equalsFolded(word, "true") || equalsFolded(word, "yes");
        return negated ? !on : on;
    }
    if (isNegatedVariable(written, value)) {
        return true; // not defined: its marker stays, and "!%" reads as true
    }
    return std::nullopt;
}

bool isQuoted(std::string_view value)
{
    return value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front();
}

/// Why a number is no whole number in decimal digits, for the refusal to name.
std::string numberCause(std::string_view value)
{
    if (value.empty()) {
        return ": a blank value would read as 0; write a whole number in decimal digits";
    }
    if (isQuoted(value)) {
        return ": the number is written in quotes, which the reader keeps; write it without them";
    }
    const size_t digitsAt = (value.front() == '-' || value.front() == '+') ? 1 : 0;
    const std::string_view unsignedPart = value.substr(digitsAt);
    if (unsignedPart.size() > 1 && unsignedPart[0] == '0' && (unsignedPart[1] == 'x' || unsignedPart[1] == 'X')) {
        return ": hex is not read; write the number in decimal digits";
    }
    const size_t digits = unsignedPart.find_first_not_of("0123456789");
    if (digits != 0 && digits != std::string_view::npos) {
        const char next = unsignedPart[digits];
        if (next == '.' || next == ',') {
            return ": a fraction is not read; write a whole number in decimal digits";
        }
        if (std::isalpha(static_cast<unsigned char>(next)) != 0) {
            return ": the setting takes no unit; write a whole number in decimal digits, without a unit";
        }
    }
    return ": write a whole number in decimal digits";
}

/// Why a guard type's value (its typedText) cannot be read as that type: the sentence and what
/// the finding adds after the value. Nothing when it can. `written` is the value before its
/// comment, for a switch written as a negated variable.
std::optional<std::pair<std::string, std::string>> guardRefusal(Type type, std::string_view value,
                                                                std::string_view written)
{
    if (type == Type::TimeLimit) {
        // A duration the read refuses is the read's own "Invalid duration value".
        if (value.empty()) {
            return std::make_pair(std::string(settingUnreadable) +
                                      ": a blank limit reads as 0, which would switch it off; write the duration, "
                                      "or 0 where the setting takes it",
                                  std::string());
        }
        return std::nullopt;
    }
    if (type == Type::GuardSwitch) {
        if (switchReading(value, written)) {
            return std::nullopt;
        }
        const char* cause = value.empty() ? ": a blank switch reads as false, which would let in or pass what it "
                                            "guards; write 1, 0, true, false, yes or no"
                            : isQuoted(value)
                                ? ": the switch is written in quotes, which the reader keeps; write it without them"
                                : ": write 1, 0, true, false, yes or no; other text reads as false, which would let "
                                  "in or pass what it guards";
        return std::make_pair(std::string(settingUnreadable) + cause, std::string());
    }
    if (!isWholeNumber(type)) {
        return std::nullopt;
    }
    bool outOfRange = false;
    const bool isRead = type == Type::Limit ? wholeNumber<int32_t>(value, &outOfRange).has_value()
                                            : wholeNumber<int64_t>(value, &outOfRange).has_value();
    if (isRead) {
        return std::nullopt;
    }
    if (outOfRange) {
        const bool negative = value.front() == '-';
        const std::string bound = type == Type::Limit ? std::to_string(negative ? INT32_MIN : INT32_MAX)
                                                      : std::to_string(negative ? INT64_MIN : INT64_MAX);
        return std::make_pair(std::string(settingUnreadable) + ": the number lies beyond what the setting holds",
                              format(" | %s=%s", negative ? "least" : "largest", bound.c_str()));
    }
    return std::make_pair(std::string(settingUnreadable) + numberCause(value), std::string());
}

/// Whether a value, its variables expanded, is written as its type is read: for a number, a sign
/// and digits the read reads as they stand (not clamped to the 32-bit range).
bool readsAs(Type type, std::string_view value, const Probe* probe)
{
    // A blank number, switch or duration reads as 0 or false: it switches the feature off.
    if (value.empty()) {
        return type == Type::Text;
    }
    switch (type) {
    case Type::Text:
    case Type::Limit:
    case Type::ByteSize:
        // A guard's number is refused unless it reads as written (guardRefusal).
        return true;
    case Type::Integer:
    case Type::Port: {
        const std::optional<int64_t> written = wholeNumber<int64_t>(value);
        return written && probe != nullptr && *written == integerReading(*probe);
    }
    case Type::Bool:
        return isSwitchWord(value);
    case Type::GuardSwitch:
        // Refused unless it is a switch (guardRefusal).
        return true;
    case Type::Duration:
    case Type::TimeLimit:
        return probe != nullptr && !durationRefusal(*probe);
    }
    return true;
}

/// What the read makes of a number or a switch that is not written as one ("!no" is true,
/// "12abc" is 12), for the warning to say.
std::string readingOf(Type type, const Probe& probe)
{
    switch (type) {
    case Type::Bool:
    case Type::GuardSwitch:
        return probe.read<bool>() ? " | readAs=true" : " | readAs=false";
    case Type::Integer:
    case Type::Port:
        return " | readAs=" + std::to_string(integerReading(probe));
    case Type::Duration:
    case Type::TimeLimit:
    case Type::Limit:
    case Type::ByteSize:
    case Type::Text:
        break;
    }
    return {};
}

/// The variables a value is written with, in order, each with whether it is defined: one whose
/// marker is still there after the expansion is not (it is then read as it is written).
std::vector<std::pair<std::string, bool>> variablesIn(std::string_view written, std::string_view expanded)
{
    std::vector<std::pair<std::string, bool>> names;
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
        names.emplace_back(name, expanded.find(marker) == std::string_view::npos);
        open = written.find('%', close + 1);
    }
    return names;
}

/// The variables a value is written with, each as "variable=NAME", or as "undefinedVariable=NAME".
std::string variablesOf(std::string_view written, std::string_view expanded)
{
    std::string names;
    for (const auto& [name, defined] : variablesIn(written, expanded)) {
        names += (defined ? " | variable=" : " | undefinedVariable=") + name;
    }
    return names;
}

const char* typeName(Type type)
{
    switch (type) {
    case Type::Integer:
    case Type::Port:
    case Type::Limit:
        return "integer";
    case Type::ByteSize:
        return "byteSize";
    case Type::Bool:
    case Type::GuardSwitch:
        return "boolean";
    case Type::Duration:
    case Type::TimeLimit:
        return "duration";
    case Type::Text:
        break;
    }
    return "text";
}

} // namespace settingCheck

} // namespace

std::string typedText(const std::string& written, const Variables& variables)
{
    const std::string beforeComment(beforeInlineComment(written));
    const std::string expanded =
        beforeComment.find('%') != std::string::npos ? variables.eval(beforeComment) : beforeComment;
    return std::string(withoutTrailingBlanks(expanded));
}

std::optional<ValueFinding> checkValue(ValueType type, const std::string& written, const Variables& variables)
{
    using namespace settingCheck;
    // Text is read as whatever it expands to, blanks and ';' included; every other type reads its
    // typedText: the comment and the blanks at the end are not part of the value.
    const bool isText = type == Type::Text;
    const std::string beforeComment = isText ? written : std::string(beforeInlineComment(written));
    const bool holdsVariables = !isText && beforeComment.find('%') != std::string::npos;
    const std::string expanded = holdsVariables ? variables.eval(beforeComment) : beforeComment;
    const std::string value = isText ? expanded : std::string(withoutTrailingBlanks(expanded));
    const std::string named = holdsVariables ? variablesOf(beforeComment, expanded) : std::string();
    const Probe probe(variables, written);
    const auto refuse = [&](const char* sentence, const std::string& more) {
        return ValueFinding{true, sentence, format(" | value=%s%s%s", value.c_str(), more.c_str(), named.c_str())};
    };
    // A blank duration reads as 0 (warned below as blank, refused for a limit); other text the read
    // refuses.
    if ((type == Type::Duration || type == Type::TimeLimit) && !value.empty()) {
        if (const auto refusal = durationRefusal(probe)) {
            // The read's own reason when it gives one (a length the clocks do not hold).
            const size_t longest = refusal->find(" | longest=");
            return refuse(invalidDurationValue,
                          longest == std::string::npos
                              ? std::string()
                              : refusal->substr(longest, refusal->find(" |", longest + 3) - longest));
        }
    }
    // The port a program binds is the read's number, whatever else the text holds ("70000x"):
    // one outside 0..65535 would be bound as another port.
    if (type == Type::Port) {
        if (const int port = integerReading(probe); port < 0 || port > 65535) {
            return refuse(portOutOfRange, readingOf(Type::Port, probe));
        }
    }
    // A guard read as 0, false or a clamped number would be switched off or moved without a word.
    if (const auto refusal = guardRefusal(type, value, beforeComment)) {
        return ValueFinding{true, refusal->first,
                            format(" | type=%s | value=%s", typeName(type), value.c_str()) + refusal->second + named};
    }
    if (isText) {
        // A text value keeps the blanks at its end and a ';' or '#' after a blank, which a number, a switch
        // or a duration takes away: "/x " is another folder. The value itself is not shown: it may
        // be a secret (a password given to a plug-in).
        if (const std::string_view trimmedValue = Vorn::trimBlanks(written); trimmedValue.size() != written.size()) {
            return ValueFinding{false, "Configuration value ends in blanks, which belong to the value",
                                format(" | trailingBlanks=%zu", written.size() - trimmedValue.size())};
        }
        // Either mark begins a comment after a blank in any other type, and so looks like one here.
        for (size_t mark = written.find_first_of(";#", 1); mark != std::string::npos;
             mark = written.find_first_of(";#", mark + 1)) {
            if (written[mark - 1] == ' ') {
                return ValueFinding{false,
                                    format("Configuration text value holds '%c' after a blank, which belongs to the "
                                           "value: a comment stands on a line of its own",
                                           written[mark]),
                                    format(" | at=%zu", mark + 1)};
            }
        }
        return std::nullopt;
    }
    if (!readsAs(type, value, &probe) && !(type == Type::Bool && isNegatedVariable(beforeComment, value))) {
        return ValueFinding{false, "Configuration value cannot be read as its type",
                            format(" | type=%s | value=%s", typeName(type), value.c_str()) + readingOf(type, probe) +
                                named};
    }
    return std::nullopt;
}

std::vector<std::string> undefinedVariables(const std::string& written, const Variables& variables)
{
    using settingCheck::variablesIn;
    std::vector<std::string> undefined;
    if (written.find('%') == std::string::npos) {
        return undefined;
    }
    for (auto& [name, defined] : variablesIn(written, variables.eval(written))) {
        if (!defined) {
            undefined.push_back(std::move(name));
        }
    }
    return undefined;
}

std::string settingPlace(const Node& section, const std::string& key)
{
    const std::shared_ptr<Node> child = section.find(key);
    const Node::Origin origin = child ? child->origin() : section.origin();
    std::string place;
    if (!origin.file.empty()) {
        place += "file=" + origin.file + " | ";
    }
    if (child && origin.line > 0) {
        place += format("line=%d | ", origin.line);
    }
    return place + "section=" + section.path() + " | key=" + key;
}

std::shared_ptr<Node> checkedSetting(const Node& section, const std::string& key, ValueType type,
                                     const std::function<void(const std::string&)>& warn)
{
    const std::shared_ptr<Node> child = section.find(key);
    if (!child) {
        return nullptr;
    }
    if (const auto finding = checkValue(type, child->writtenValue(), child->variables())) {
        const std::string text = finding->sentence + " | " + settingPlace(section, key) + finding->details;
        if (finding->refused) {
            throw GenericException(text);
        }
        if (warn) {
            warn(text);
        }
    }
    return child;
}

namespace {

/// Refuses a number a setting cannot take, naming what it takes and where it is written.
[[noreturn]] void refuseOutOfRange(const Node& section, const std::string& key, const std::string& allowed,
                                   long long value)
{
    throw GenericException(format("%s: %s | %s | value=%lld", settingOutOfRange, allowed.c_str(),
                                  settingPlace(section, key).c_str(), value));
}

} // namespace

namespace {

/// A guard's number as the read takes it, its text read once more after the check: a variable
/// that expands otherwise now than at the check is refused, never read as 0 or clamped.
template <typename Int>
Int settingGuardNumber(const Node& section, const std::string& key, const Node& node, ValueType type)
{
    const std::string text = node.typedText();
    if (const std::optional<Int> number = settingCheck::wholeNumber<Int>(text)) {
        return *number;
    }
    throw GenericException(format("%s: its variables now expand to no whole number | %s | type=%s | value=%s",
                                  settingUnreadable, settingPlace(section, key).c_str(), settingCheck::typeName(type),
                                  text.c_str()));
}

} // namespace

int integerAtLeast(const Node& section, const std::string& key, int fallback, int least, const std::string& allowed)
{
    const std::shared_ptr<Node> node = checkedSetting(section, key, ValueType::Limit);
    const int value = node ? settingGuardNumber<int32_t>(section, key, *node, ValueType::Limit) : fallback;
    if (value < least) {
        refuseOutOfRange(section, key, allowed, value);
    }
    return value;
}

int integerZeroOrAtLeast(const Node& section, const std::string& key, int fallback, int least,
                         const std::string& allowed)
{
    const int value = integerAtLeast(section, key, fallback, 0, allowed);
    if (value != 0 && value < least) {
        refuseOutOfRange(section, key, allowed, value);
    }
    return value;
}

int64_t byteSizeAtLeast(const Node& section, const std::string& key, int64_t fallback, int64_t least,
                        const std::string& allowed)
{
    const std::shared_ptr<Node> node = checkedSetting(section, key, ValueType::ByteSize);
    const int64_t value = node ? settingGuardNumber<int64_t>(section, key, *node, ValueType::ByteSize) : fallback;
    if (value < least) {
        refuseOutOfRange(section, key, allowed, value);
    }
    return value;
}

int64_t byteSizeZeroOrAtLeast(const Node& section, const std::string& key, int64_t fallback, int64_t least,
                              const std::string& allowed)
{
    const int64_t value = byteSizeAtLeast(section, key, fallback, 0, allowed);
    if (value != 0 && value < least) {
        refuseOutOfRange(section, key, allowed, value);
    }
    return value;
}

bool guardSwitch(const Node& section, const std::string& key, bool fallback)
{
    const std::shared_ptr<Node> node = checkedSetting(section, key, ValueType::GuardSwitch);
    if (!node) {
        return fallback;
    }
    // Read once more as the check read it: text its variables now expand to that is no switch is
    // refused, not read as false.
    const std::string text = node->typedText();
    if (const std::optional<bool> on = settingCheck::switchReading(text, beforeInlineComment(node->writtenValue()))) {
        return *on;
    }
    throw GenericException(format("%s: its variables now expand to no switch | %s | type=boolean | value=%s",
                                  settingUnreadable, settingPlace(section, key).c_str(), text.c_str()));
}

std::chrono::milliseconds timeLimit(const Node& section, const std::string& key, std::chrono::milliseconds fallback)
{
    const std::shared_ptr<Node> node = checkedSetting(section, key, ValueType::TimeLimit);
    return node ? node->value<std::chrono::milliseconds>() : fallback;
}

bool durationBelow(const std::string& value, std::chrono::milliseconds least)
{
    if (value.empty()) {
        return least > std::chrono::milliseconds::zero();
    }
    const bool negative = value.front() == '-';
    try {
        const auto duration = Data::parseDurationText(std::string_view(value).substr(negative ? 1 : 0));
        if (!duration) {
            return false;
        }
        return negative ? least > std::chrono::milliseconds::zero() : *duration < least;
    } catch (const std::out_of_range&) {
        return false;
    }
}

bool durationOutOfRange(const std::string& value, std::chrono::milliseconds least, bool zeroTaken)
{
    if (zeroTaken && !value.empty()) {
        try {
            if (const auto duration = Data::parseDurationText(value); duration && duration->count() == 0) {
                return false;
            }
        } catch (const std::out_of_range&) {
            return false; // the read's own "Invalid duration value"
        }
    }
    return durationBelow(value, least);
}

namespace {

std::chrono::milliseconds settingDurationInRange(const Node& section, const std::string& key,
                                                 std::chrono::milliseconds fallback, std::chrono::milliseconds least,
                                                 const std::string& allowed, bool zeroTaken)
{
    const std::shared_ptr<Node> node = section.find(key);
    if (!node) {
        return fallback;
    }
    // The text the read takes: "5s " is 5s, and is compared as 5s.
    const std::string value = node->typedText();
    if (durationOutOfRange(value, least, zeroTaken)) {
        throw GenericException(format("%s: %s | %s | value=%s", settingOutOfRange, allowed.c_str(),
                                      settingPlace(section, key).c_str(), value.c_str()));
    }
    const std::chrono::milliseconds read = section.value<std::chrono::milliseconds>(key, fallback);
    // A variable read again may expand otherwise: what is read is checked, not only what was.
    if (!(zeroTaken && read.count() == 0) && read < least) {
        throw GenericException(format("%s: %s | %s | value=%s", settingOutOfRange, allowed.c_str(),
                                      settingPlace(section, key).c_str(), node->typedText().c_str()));
    }
    return read;
}

} // namespace

std::chrono::milliseconds durationAtLeast(const Node& section, const std::string& key,
                                          std::chrono::milliseconds fallback, std::chrono::milliseconds least,
                                          const std::string& allowed)
{
    return settingDurationInRange(section, key, fallback, least, allowed, false);
}

std::chrono::milliseconds durationZeroOrAtLeast(const Node& section, const std::string& key,
                                                std::chrono::milliseconds fallback, std::chrono::milliseconds least,
                                                const std::string& allowed)
{
    return settingDurationInRange(section, key, fallback, least, allowed, true);
}

} // namespace Vorn::Config
