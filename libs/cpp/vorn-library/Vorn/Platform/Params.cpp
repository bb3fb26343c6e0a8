#include <Vorn/detail/ByteScan.h>
#include <Vorn/Format.h>
#include <Vorn/Json/Reader.h>
#include <Vorn/Json/Writer.h>
#include <Vorn/Platform/EchoedText.h>
#include <Vorn/Platform/InvalidOperationException.h>
#include <Vorn/Platform/ParamBytes.h>
#include <Vorn/Platform/Params.h>
#include <Vorn/Utf8.h>

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace Vorn::Platform {

namespace {

/// The longest text preview an error shows of what came.
constexpr std::size_t previewBytes = 60;

std::string integerText(int64_t value)
{
    return format("%" PRId64, value);
}

std::string numberText(double value)
{
    std::string text;
    Json::appendDouble(text, value);
    return text;
}

/// A fraction's text as an error shows what came: 1.0 stays 1.0, so that it does not read as the
/// integer it is not.
std::string fractionText(double value)
{
    std::string text = numberText(value);
    if (text.find_first_of(".en") == std::string::npos)
        text += ".0";
    return text;
}

/// The string quoted, cut to the preview's length, each byte that is no UTF-8 shown as \xNN.
std::string previewText(std::string_view text)
{
    std::string out = "\"";
    std::size_t at = 0;
    while (at < text.size() && out.size() < previewBytes) {
        const unsigned char lead = static_cast<unsigned char>(text[at]);
        const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
        if (length != 0 && at + length <= text.size() && isUtf8(text.substr(at, length))) {
            if (lead < 0x20 || lead == '"' || lead == '\\') {
                out += lead == '"' ? "\\\"" : lead == '\\' ? "\\\\" : format("\\x%02X", lead);
            } else {
                out.append(text, at, length);
            }
            at += length;
        } else {
            out += format("\\x%02X", lead);
            ++at;
        }
    }
    out += at < text.size() ? "\"..." : "\"";
    return out;
}

const char* typeInWords(const Variant& value)
{
    switch (value.type()) {
    case Variant::Type::Null:
        return "null";
    case Variant::Type::Bool:
        return "true or false";
    case Variant::Type::Map:
        return "an object";
    case Variant::Type::Vector:
        return "an array";
    case Variant::Type::String:
        return "a text";
    default:
        return "a number";
    }
}

/// Where a value stands in the params, as errors name it ("tcpServer.port", "filter[2].op"): a chain
/// on the stack, written out only for an error.
struct Path {
    enum class Step { Top, Member, Key, Index };

    static Path top(std::string_view name) { return Path{nullptr, Step::Top, name, 0}; }
    Path member(std::string_view name) const { return Path{this, Step::Member, name, 0}; }
    Path key(std::string_view name) const { return Path{this, Step::Key, name, 0}; }
    Path index(std::size_t at) const { return Path{this, Step::Index, {}, at}; }

    std::string text() const
    {
        std::string out = parent != nullptr ? parent->text() : std::string();
        switch (step) {
        case Step::Top:
            out.append(name);
            break;
        case Step::Member:
            // A member of the params themselves is named alone.
            if (!out.empty())
                out += '.';
            out.append(name);
            break;
        case Step::Key:
            // A member's name is the caller's, as long as it likes.
            out.append(1, '.').append(echoedText(name));
            break;
        case Step::Index:
            out += format("[%zu]", position);
            break;
        }
        return out;
    }

    const Path* parent;
    Step step;
    std::string_view name;
    std::size_t position;
};

/// The member of an object by its name, or null (also when the value is no object). Keys are kept in
/// byte-wise order; a few are looked at in turn.
const Variant* memberOf(const Variant& object, std::string_view name)
{
    if (!object.isMap())
        return nullptr;
    const Variant::Members& members = object.mapContent("Vorn::Platform::Params");
    constexpr std::size_t scanned = 8;
    if (members.size() <= scanned) {
        for (const Variant::Member& member : members) {
            if (Json::detail::sameBytes(member.first, name))
                return &member.second;
        }
        return nullptr;
    }
    const auto it =
        std::lower_bound(members.begin(), members.end(), name,
                         [](const Variant::Member& member, std::string_view key) { return member.first < key; });
    return it != members.end() && it->first == name ? &it->second : nullptr;
}

/// What stands for a member that is absent (null `member`) or null, as its parameter says; null when
/// nothing does (the parameter is required).
const Variant* standIn(const Param& param, const Variant* member)
{
    if (!param.isRequired())
        return &param.fallback();
    if (member != nullptr && param.hasNullReplacement())
        return &param.nullReplacement();
    return nullptr;
}

} // namespace

/// Checks one call's params where they stand, noting each value read as another kind beside its place.
class Params::Reading {
public:
    /// `numbers`: those the JSON reader kept as sent (null for params that came as a value).
    Reading(const Operation& where, const Json::NumbersAsSent* numbers, const Variant& root)
        : m_where(where), m_numbers(numbers), m_root(&root)
    {
    }

    /// The declared members of an object (or of the params), `room` the levels they may nest.
    void members(const ParamList& list, const Path* parent, const Variant& object, int room)
    {
        // An object with no members (the options a caller left at their defaults): only what is
        // required can be missing.
        if (object.isMap() && object.empty()) {
            for (const Param& param : list) {
                if (standIn(param, nullptr) == nullptr)
                    refuse(parent != nullptr ? parent->member(param.name()) : Path::top(param.name()), param, nullptr);
            }
            return;
        }
        for (const Param& param : list) {
            const Path path = parent != nullptr ? parent->member(param.name()) : Path::top(param.name());
            const Variant* member = memberOf(object, param.name());
            if (member == nullptr || member->isNull()) {
                if (standIn(param, member) == nullptr)
                    refuse(path, param, member);
                if (member != nullptr)
                    checkNullReplacement(param, path);
                continue;
            }
            one(param, path, *member, room);
        }
    }

    /// Checks the value as the parameter reads it. True when it reads as another value, noted beside it.
    bool one(const Param& param, const Path& path, const Variant& value, int room)
    {
        const bool converted = oneOfItsKind(param, path, value, room);
        // A value read as another kind is a short text or number: the bound is on what came. A text
        // parameter counts its text's own bytes, any other its JSON text (a JSON string's quotes too).
        if (param.maxBytes() != std::numeric_limits<std::size_t>::max()) {
            const std::size_t bytes =
                param.kind() == Param::Kind::Text && value.isString() ? value.string().size() : value.toJson().size();
            requireAtMostBytes(path.text(), bytes, param.maxBytes(), m_where);
        }
        if (param.check() != nullptr)
            checked(param, path, readForm(param, value, &value, &m_conversions));
        return converted;
    }

    /// Runs the parameter's check on the value as read.
    void checked(const Param& param, const Path& path, const Variant& read) const
    {
        std::string error;
        if ((*param.check())(read, error))
            return;
        std::string message = "Invalid parameter | parameter=" + path.text() + " | expected=" + param.checkExpected();
        message += error.empty() ? " | got=" + describeValue(read) : " | error=" + error;
        throw InvalidOperationException(message, Variant(), Operation(m_where));
    }

    /// A required parameter that came as null reads as its null replacement, which its check must take.
    void checkNullReplacement(const Param& param, const Path& path) const
    {
        if (param.check() != nullptr && param.isRequired() && param.hasNullReplacement())
            checked(param, path, param.nullReplacement());
    }

    bool oneOfItsKind(const Param& param, const Path& path, const Variant& value, int room)
    {
        switch (param.kind()) {
        case Param::Kind::Text: {
            // A number kept as sent is already its text.
            if (isNumberAsSent(value))
                return false;
            if (value.isString()) {
                if (!isUtf8(value.string()))
                    refuse(path, param, &value, "the text is no UTF-8");
                if (!param.keepsNul() && value.string().find('\0') != std::string_view::npos)
                    refuse(path, param, &value, "the text holds a NUL character");
                return false;
            }
            if (value.isInteger())
                return convert(value, param, Variant(integerText(static_cast<int64_t>(value))));
            if (value.type() == Variant::Type::Double || value.type() == Variant::Type::Float)
                return convert(value, param, Variant(numberText(static_cast<double>(value))));
            if (value.type() == Variant::Type::Bool && param.takesScalars())
                return convert(value, param, Variant(static_cast<bool>(value) ? "1" : "0"));
            refuse(path, param, &value);
        }
        case Param::Kind::Integer: {
            int64_t number = 0;
            bool converted = true;
            if (value.isInteger()) {
                number = static_cast<int64_t>(value);
                converted = false;
            } else if ((value.type() == Variant::Type::Double || value.type() == Variant::Type::Float) &&
                       (param.dropsFraction() || param.takesWholeFloats())) {
                const double whole = std::trunc(static_cast<double>(value));
                // 2^63 is the first double beyond the range of int64.
                if (!std::isfinite(whole) || whole < -9223372036854775808.0 || whole >= 9223372036854775808.0)
                    refuse(path, param, &value);
                if (!param.dropsFraction() && whole != static_cast<double>(value))
                    refuse(path, param, &value);
                number = static_cast<int64_t>(whole);
            } else if (value.isString() && param.takesText()) {
                const std::string_view text = value.string();
                const char* const end = text.data() + text.size();
                const bool digitsOnly =
                    !text.empty() && text.find_first_not_of("-0123456789") == std::string_view::npos;
                const std::from_chars_result read = std::from_chars(text.data(), end, number);
                if (!digitsOnly || read.ec != std::errc() || read.ptr != end)
                    refuse(path, param, &value);
            } else {
                refuse(path, param, &value);
            }
            if (number < param.minInteger() || number > param.maxInteger())
                refuse(path, param, &value);
            return converted && convert(value, param, Variant(static_cast<long long>(number)));
        }
        case Param::Kind::Number: {
            double number = 0;
            if (value.isInteger())
                number = static_cast<double>(static_cast<int64_t>(value));
            else if (value.type() == Variant::Type::Double || value.type() == Variant::Type::Float)
                number = static_cast<double>(value);
            else
                refuse(path, param, &value);
            if (!std::isfinite(number) || number < param.minNumber() || number > param.maxNumber())
                refuse(path, param, &value);
            return value.type() != Variant::Type::Double && convert(value, param, Variant(number));
        }
        case Param::Kind::Bool:
            if (value.type() == Variant::Type::Bool)
                return false;
            if (value.isInteger() && (static_cast<int64_t>(value) == 0 || static_cast<int64_t>(value) == 1))
                return convert(value, param, Variant(static_cast<int64_t>(value) == 1));
            // The texts a caller writes a truth value as; any other text is no truth value, not false.
            if (value.isString() && !isNumberAsSent(value)) {
                const std::string_view text = value.string();
                if (text == "true" || text == "1")
                    return convert(value, param, Variant(true));
                if (text == "false" || text == "0")
                    return convert(value, param, Variant(false));
            }
            refuse(path, param, &value);
        case Param::Kind::Object:
            if (!value.isMap())
                refuse(path, param, &value);
            members(param.members(), &path, value, room - 1);
            return false;
        case Param::Kind::Array: {
            if (!value.isVector())
                refuse(path, param, &value);
            const Param& element = param.element();
            const Variant::Elements& content = value.vectorContent("Vorn::Platform::Params");
            for (std::size_t index = 0; index < content.size(); ++index) {
                if (content[index].isNull()) {
                    if (standIn(element, &content[index]) == nullptr)
                        refuse(path.index(index), element, &content[index]);
                    checkNullReplacement(element, path.index(index));
                    continue;
                }
                one(element, path.index(index), content[index], room - 1);
            }
            return false;
        }
        case Param::Kind::Map: {
            if (!value.isMap())
                refuse(path, param, &value);
            const Param& element = param.element();
            // Texts and values answer from where they stand unless one of them reads as another; other
            // kinds, as their map, read as their kind says (an integer as 64 bits, an object with its
            // declared members).
            bool asItStands = element.kind() == Param::Kind::Text || element.kind() == Param::Kind::Value;
            const Variant::Members& content = value.mapContent("Vorn::Platform::Params");
            for (const Variant::Member& member : content) {
                if (!isUtf8(member.first))
                    refuse(path.key(member.first), element, &member.second, "the member's name is no UTF-8");
                if (member.second.isNull()) {
                    if (standIn(element, &member.second) == nullptr)
                        refuse(path.key(member.first), element, &member.second);
                    checkNullReplacement(element, path.key(member.first));
                    asItStands = false;
                    continue;
                }
                if (one(element, path.key(member.first), member.second, room - 1))
                    asItStands = false;
            }
            if (asItStands)
                return false;
            Variant members = Variant::makeMap();
            for (const Variant::Member& member : content) {
                members.setAt(member.first, member.second.isNull()
                                                ? *standIn(element, &member.second)
                                                : readForm(element, member.second, &member.second, &m_conversions));
            }
            return convert(value, param, std::move(members));
        }
        case Param::Kind::Value: {
            // Kept as it came, so a number it cannot keep is refused where it stands, not taken as a text.
            const char* why = nullptr;
            std::string at;
            const Variant* number = nullptr;
            if (!withinDepthAndUtf8(value, room, why, at, number)) {
                if (number != nullptr)
                    refuse(path, param, number, why, at);
                refuse(path, param, &value, why);
            }
            return false;
        }
        }
        throw std::logic_error("Params: unknown kind of parameter");
    }

    /// The values read as another kind, or null when there are none.
    std::shared_ptr<const Conversions> conversions()
    {
        if (m_conversions.empty())
            return nullptr;
        return std::make_shared<const Conversions>(std::move(m_conversions));
    }

    [[noreturn]] void refuse(const Path& path, const Param& param, const Variant* value, const char* why = nullptr,
                             const std::string& below = {}) const
    {
        std::string message = value == nullptr ? "Missing parameter" : "Invalid parameter";
        message += " | parameter=" + path.text() + below + " | expected=" + param.expected();
        if (value != nullptr)
            message += " | got=" + (isNumberAsSent(*value) ? echoedText(value->string()) : describeValue(*value));
        if (why != nullptr)
            message += format(" | error=%s", why);
        throw InvalidOperationException(message, Variant(), Operation(m_where));
    }

    /// What a value read as `param` was read as, at its place `slot`; null when it reads as it stands.
    static const Variant* converted(const Conversions* conversions, const Variant* slot, const Param& param)
    {
        if (conversions == nullptr)
            return nullptr;
        for (const Conversion& conversion : *conversions) {
            if (conversion.slot == slot && conversion.param == &param)
                return &conversion.read;
        }
        return nullptr;
    }

    /// The checked value at `slot` as its parameter reads it: its conversion; an integer as 64 bits, a
    /// number as a double; an object with the members its list declares, an array with its elements,
    /// each as read.
    static Variant readForm(const Param& param, const Variant& value, const Variant* slot,
                            const Conversions* conversions)
    {
        if (const Variant* read = converted(conversions, slot, param))
            return *read;
        switch (param.kind()) {
        case Param::Kind::Integer:
            return Variant(static_cast<long long>(static_cast<int64_t>(value)));
        case Param::Kind::Object: {
            Variant members = Variant::makeMap();
            for (const Param& member : param.members()) {
                const Variant* found = memberOf(value, member.name());
                if (found != nullptr && !found->isNull())
                    members.setAt(member.name(), readForm(member, *found, found, conversions));
                else if (const Variant* instead = standIn(member, found))
                    members.setAt(member.name(), *instead);
            }
            return members;
        }
        case Param::Kind::Array: {
            Variant elements = Variant::makeVector();
            for (const Variant& element : value.vectorContent("Vorn::Platform::Params")) {
                const Variant* instead = element.isNull() ? standIn(param.element(), &element) : nullptr;
                elements.push_back(instead != nullptr ? *instead
                                                      : readForm(param.element(), element, &element, conversions));
            }
            return elements;
        }
        default:
            return value;
        }
    }

private:
    /// Whether the value is a number the reader could not hold, read as the text it was sent as.
    bool isNumberAsSent(const Variant& value) const { return m_numbers != nullptr && m_numbers->isOutOfRange(value); }

    /// Notes what the value at its place reads as; true.
    bool convert(const Variant& value, const Param& param, Variant read)
    {
        m_conversions.push_back(Conversion{&value == m_root ? nullptr : &value, &param, std::move(read)});
        return true;
    }

    /// Whether the value nests no deeper than `room` more levels, all its texts, keys included, are
    /// UTF-8, and every number is one the reader holds. A number it does not hold is found with its
    /// place (`at`, the path below the value, "" for the value itself) and itself (`number`).
    bool withinDepthAndUtf8(const Variant& value, int room, const char*& why, std::string& at,
                            const Variant*& number) const
    {
        if (value.isString()) {
            if (isNumberAsSent(value)) {
                why = "a number out of range";
                number = &value;
                return false;
            }
            if (!isUtf8(value.string())) {
                why = "a text is no UTF-8";
                return false;
            }
            return true;
        }
        if (!value.isMap() && !value.isVector())
            return true;
        if (room <= 0) {
            why = "nested too deep";
            return false;
        }
        if (value.isMap()) {
            for (const Variant::Member& member : value.mapContent("Vorn::Platform::Params")) {
                if (!isUtf8(member.first)) {
                    why = "a key is no UTF-8";
                    return false;
                }
                if (!withinDepthAndUtf8(member.second, room - 1, why, at, number)) {
                    at.insert(0, "." + echoedText(member.first));
                    return false;
                }
            }
            return true;
        }
        const Variant::Elements& elements = value.vectorContent("Vorn::Platform::Params");
        for (std::size_t index = 0; index < elements.size(); ++index) {
            if (!withinDepthAndUtf8(elements[index], room - 1, why, at, number)) {
                at.insert(0, format("[%zu]", index));
                return false;
            }
        }
        return true;
    }

    const Operation& m_where;
    const Json::NumbersAsSent* m_numbers;
    /// The params themselves, whose place is not kept (their value moves into the Params).
    const Variant* m_root;
    Conversions m_conversions;
};

namespace {

/// Whether the text holds a number the reader cannot hold (an integer beyond 64 bits, a fraction
/// beyond the range of a double), found by the text alone. Strings are skipped a quote at a time
/// (memchr), as they make up most of the text.
bool holdsNumberOutOfRange(std::string_view params)
{
    for (size_t i = 0; i < params.size();) {
        const char c = params[i];
        if (c == '"') {
            const size_t content = ++i;
            for (;;) {
                const void* quote = std::memchr(params.data() + i, '"', params.size() - i);
                if (quote == nullptr)
                    return false;
                const size_t at = static_cast<const char*>(quote) - params.data();
                size_t escapes = 0;
                while (at - escapes > content && params[at - escapes - 1] == '\\')
                    ++escapes;
                i = at + 1;
                if (escapes % 2 == 0)
                    break;
            }
            continue;
        }
        if (c != '-' && (c < '0' || c > '9')) {
            ++i;
            continue;
        }
        const size_t begin = i;
        bool isFloat = false;
        for (; i < params.size() && params[i] != '\0' && std::strchr("0123456789+-.eE", params[i]) != nullptr; ++i)
            isFloat = isFloat || params[i] == '.' || params[i] == 'e' || params[i] == 'E';
        const char* first = params.data() + begin;
        const char* last = params.data() + i;
        std::from_chars_result parsed{};
        if (isFloat) {
            double value = 0;
            parsed = std::from_chars(first, last, value, std::chars_format::general);
        } else {
            int64_t value = 0;
            parsed = std::from_chars(first, last, value);
        }
        if (parsed.ptr == last && parsed.ec == std::errc::result_out_of_range)
            return true;
    }
    return false;
}

} // namespace

Param Param::text(std::string name)
{
    return Param(std::move(name), Kind::Text);
}

Param Param::integer(std::string name, int64_t min, int64_t max)
{
    Param param(std::move(name), Kind::Integer);
    param.m_minInteger = min;
    param.m_maxInteger = max;
    return param;
}

Param Param::number(std::string name, double min, double max)
{
    Param param(std::move(name), Kind::Number);
    param.m_minNumber = min;
    param.m_maxNumber = max;
    return param;
}

Param Param::boolean(std::string name)
{
    return Param(std::move(name), Kind::Bool);
}

Param Param::object(std::string name, ParamList members)
{
    Param param(std::move(name), Kind::Object);
    param.m_members = std::move(members);
    return param;
}

Param Param::array(std::string name, Param element)
{
    Param param(std::move(name), Kind::Array);
    param.m_members.push_back(std::move(element));
    return param;
}

Param Param::map(std::string name, Param element)
{
    Param param(std::move(name), Kind::Map);
    param.m_members.push_back(std::move(element));
    return param;
}

Param Param::value(std::string name)
{
    return Param(std::move(name), Kind::Value);
}

Param Param::optional(Variant fallback) &&
{
    m_hasFallback = true;
    m_fallback = std::move(fallback);
    return std::move(*this);
}

Param Param::nullAs(Variant replacement) &&
{
    m_hasNullReplacement = true;
    m_nullReplacement = std::move(replacement);
    return std::move(*this);
}

Param Param::takingScalars() &&
{
    m_takesScalars = true;
    return std::move(*this).nullAs(Variant(""));
}

Param Param::takingText() &&
{
    m_takesText = true;
    return std::move(*this);
}

Param Param::droppingFraction() &&
{
    m_dropsFraction = true;
    return std::move(*this);
}

Param Param::keepingNul() &&
{
    m_keepsNul = true;
    return std::move(*this);
}

Param Param::describedAs(std::string expected) &&
{
    m_description = std::move(expected);
    return std::move(*this);
}

Param Param::atMostBytes(std::size_t bytes) &&
{
    m_maxBytes = bytes;
    return std::move(*this);
}

Param Param::takingWholeFloats() &&
{
    m_takesWholeFloats = true;
    return std::move(*this);
}

Param Param::checkedBy(std::string expected, Check takes) &&
{
    m_checkExpected = std::move(expected);
    m_check = std::make_shared<const Check>(std::move(takes));
    return std::move(*this);
}

Param Param::oneOf(const std::vector<std::string>& texts) &&
{
    std::string expected;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        expected += i == 0 ? "" : i + 1 == texts.size() ? " or " : ", ";
        expected += Variant(texts[i]).toJson();
    }
    return std::move(*this).checkedBy(std::move(expected), [texts](const Variant& read, std::string&) {
        return read.isString() && std::find(texts.begin(), texts.end(), read.string()) != texts.end();
    });
}

std::string Param::expected() const
{
    if (!m_description.empty())
        return m_description;
    switch (m_kind) {
    case Kind::Text:
        return m_takesScalars ? "a text, a number, true or false" : "a text or a number";
    case Kind::Integer:
        if (m_minInteger == std::numeric_limits<int64_t>::min() && m_maxInteger == std::numeric_limits<int64_t>::max())
            return "an integer";
        if (m_maxInteger == std::numeric_limits<int64_t>::max())
            return "an integer from " + integerText(m_minInteger);
        return "an integer from " + integerText(m_minInteger) + " to " + integerText(m_maxInteger);
    case Kind::Number:
        return "a number from " + numberText(m_minNumber) + " to " + numberText(m_maxNumber);
    case Kind::Bool:
        return "true, false, 1 or 0, or the text \"true\", \"false\", \"1\" or \"0\"";
    case Kind::Object:
        return "an object";
    case Kind::Array:
        return "an array, each element " + element().expected();
    case Kind::Map:
        return "an object, each member " + element().expected();
    case Kind::Value:
        return "a JSON value";
    }
    return "a value";
}

Params Params::check(const ParamList& list, Variant params, const Operation& where, const Json::NumbersAsSent* numbers)
{
    Reading reading(where, numbers, params);
    const bool whole = list.size() == 1 && list.front().name().empty();
    if (whole) {
        // The params are the one value, itself the first level.
        const Param& param = list.front();
        const Path path = Path::top("params");
        if (!params.isNull())
            reading.one(param, path, params, maxParamsDepth);
        else if (standIn(param, &params) == nullptr)
            reading.refuse(path, param, nullptr);
        else
            reading.checkNullReplacement(param, path);
    } else {
        if (!params.isNull() && !params.isMap()) {
            throw InvalidOperationException("Invalid parameters | expected=an object | got=" + describeValue(params),
                                            Variant(), Operation(where));
        }
        // The object itself is the first level.
        reading.members(list, nullptr, params, maxParamsDepth - 1);
    }
    // The places noted lie inside the params' blocks, which the move leaves where they are.
    return Params(&list, std::move(params), whole, reading.conversions());
}

Params Params::read(const ParamList& list, const Variant& params, const Operation& where)
{
    return check(list, params, where, nullptr);
}

Params Params::parse(const ParamList& list, std::string_view text, const Operation& where, bool fractionsAsSent)
{
    Json::NumbersAsSent numbers;
    numbers.fractions = fractionsAsSent;
    Variant parsed;
    try {
        parsed = Json::parse(text, numbers);
    } catch (const std::exception& error) {
        throw InvalidOperationException(format("Invalid parameters | error=%s", error.what()), Variant(),
                                        Operation(where));
    }
    return check(list, std::move(parsed), where, &numbers);
}

void Params::checkNumbers(std::string_view text, const Operation& where)
{
    if (!holdsNumberOutOfRange(text))
        return;
    static const ParamList anyValue{Param::value("")};
    parse(anyValue, text, where);
}

bool Params::isJson(std::string_view text)
{
    try {
        Json::NumbersAsSent numbers;
        Json::parseWhole(text, numbers);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

const Param& Params::declared(std::string_view name, Param::Kind kind) const
{
    for (const Param& param : *m_list) {
        if (Json::detail::sameBytes(param.name(), name)) {
            if (param.kind() != kind && kind != Param::Kind::Value)
                throw std::logic_error(
                    format("Params: %.*s is declared as another kind", static_cast<int>(name.size()), name.data()));
            return param;
        }
    }
    throw std::logic_error(format("Params: %.*s is not declared", static_cast<int>(name.size()), name.data()));
}

Params::Found Params::find(const Param& param) const
{
    static const Variant null;
    const Variant* member = m_whole ? &m_source : memberOf(m_source, param.name());
    if (member == nullptr || member->isNull()) {
        const Variant* instead = standIn(param, member);
        return Found{nullptr, nullptr, instead != nullptr ? instead : &null};
    }
    // The params themselves have no place of their own (see Reading::convert).
    const Variant* slot = m_whole ? nullptr : member;
    const Variant* read = Reading::converted(m_conversions.get(), slot, param);
    return Found{slot, member, read != nullptr ? read : member};
}

Variant Params::readForm(const Param& param, const Variant& value, const Variant* slot) const
{
    return Reading::readForm(param, value, slot, m_conversions.get());
}

bool Params::has(std::string_view name) const
{
    return !find(declared(name, Param::Kind::Value)).value->isNull();
}

Variant Params::value(std::string_view name) const
{
    const Param& param = declared(name, Param::Kind::Value);
    const Found found = find(param);
    return found.source != nullptr ? readForm(param, *found.source, found.slot) : *found.value;
}

std::string Params::text(std::string_view name) const
{
    const Variant& read = *find(declared(name, Param::Kind::Text)).value;
    return read.isNull() ? std::string() : static_cast<std::string>(read);
}

std::string_view Params::textView(std::string_view name) const
{
    const Variant& read = *find(declared(name, Param::Kind::Text)).value;
    if (read.isNull())
        return {};
    if (!read.isString())
        throw std::logic_error(
            format("Params: the fallback of %.*s is no text", static_cast<int>(name.size()), name.data()));
    return read.string();
}

int64_t Params::integer(std::string_view name) const
{
    return static_cast<int64_t>(*find(declared(name, Param::Kind::Integer)).value);
}

double Params::number(std::string_view name) const
{
    const Variant& read = *find(declared(name, Param::Kind::Number)).value;
    return read.isInteger() ? static_cast<double>(static_cast<int64_t>(read)) : static_cast<double>(read);
}

bool Params::boolean(std::string_view name) const
{
    return static_cast<bool>(*find(declared(name, Param::Kind::Bool)).value);
}

Params Params::object(std::string_view name) const
{
    const Param& param = declared(name, Param::Kind::Object);
    const Variant& read = *find(param).value;
    // An absent optional object: its members' fallbacks.
    return Params(&param.members(), read.isMap() ? read : Variant(), false, m_conversions);
}

const Variant::Members& Params::members(std::string_view name) const
{
    const Variant& read = *find(declared(name, Param::Kind::Map)).value;
    static const Variant empty = Variant::makeMap();
    return (read.isMap() ? read : empty).mapContent("Vorn::Platform::Params::members");
}

std::vector<Params> Params::array(std::string_view name) const
{
    const Param& param = declared(name, Param::Kind::Array);
    const Found found = find(param);
    std::vector<Params> elements;
    if (!found.value->isVector())
        return elements;
    // Each element answers for itself through self(); an object element through its members.
    static const ParamList none;
    const Param& element = param.element();
    const bool isObject = element.kind() == Param::Kind::Object;
    const ParamList& members = isObject ? element.members() : none;
    const Variant::Elements& content = found.value->vectorContent("Vorn::Platform::Params::array");
    elements.reserve(content.size());
    for (const Variant& item : content) {
        const Variant* instead = found.source != nullptr && item.isNull() ? standIn(element, &item) : nullptr;
        if (instead != nullptr)
            elements.push_back(Params(&members, *instead, false, m_conversions));
        else if (isObject || found.source == nullptr)
            elements.push_back(Params(&members, item, false, m_conversions));
        else
            elements.push_back(Params(&members, readForm(element, item, &item), false, m_conversions));
    }
    return elements;
}

std::string describeValue(const Variant& value)
{
    switch (value.type()) {
    case Variant::Type::String:
        return previewText(value.string());
    case Variant::Type::Null:
    case Variant::Type::Map:
    case Variant::Type::Vector:
        return typeInWords(value);
    case Variant::Type::Bool:
        return static_cast<bool>(value) ? "true" : "false";
    case Variant::Type::Double:
    case Variant::Type::Float:
        return fractionText(static_cast<double>(value));
    default:
        if (value.isInteger())
            return integerText(static_cast<int64_t>(value));
        return Variant::typeToString(value.type());
    }
}

} // namespace Vorn::Platform
