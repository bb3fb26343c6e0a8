#include <Vorn/Format.h>
#include <Vorn/Json/Reader.h>
#include <Vorn/Json/Writer.h>
#include <Vorn/Platform/InvalidOperationException.h>
#include <Vorn/Platform/ParamBytes.h>
#include <Vorn/Platform/Params.h>
#include <Vorn/Utf8.h>

#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace Vorn::Platform {

namespace {

/// The longest text preview an error shows of what came.
constexpr std::size_t previewBytes = 60;

/// Opens the text of a number the reader cannot hold, put in quotes as it was sent: a byte that is no
/// UTF-8, so that no text of the caller's (whose params are UTF-8) reads as one.
constexpr char asSentMark = '\xFF';

/// Whether the params being read on this thread had a number put behind the mark. Only then does a
/// text that starts with the mark stand for one: in other params (read from a Variant, or from a
/// text that is no UTF-8) such a byte is the caller's own, refused as no UTF-8 where it stands.
thread_local bool numbersAsSentMarked = false;

/// Sets numbersAsSentMarked for one reading, and puts it back after.
class MarkedNumbers {
public:
    explicit MarkedNumbers(bool marked) : m_before(numbersAsSentMarked) { numbersAsSentMarked = marked; }
    ~MarkedNumbers() { numbersAsSentMarked = m_before; }
    MarkedNumbers(const MarkedNumbers&) = delete;
    MarkedNumbers& operator=(const MarkedNumbers&) = delete;

private:
    bool m_before;
};

/// Whether the value is such a number, as its text.
bool isNumberAsSent(const Variant& value)
{
    return numbersAsSentMarked && value.isString() && !value.string().empty() && value.string().front() == asSentMark;
}

/// The text such a number was sent as.
std::string_view numberAsSent(const Variant& value)
{
    return value.string().substr(1);
}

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

[[noreturn]] void refuse(const std::string& path, const Param& param, const Variant* value, const Operation& where,
                         const char* why = nullptr)
{
    std::string message = value == nullptr ? "Missing parameter" : "Invalid parameter";
    message += " | parameter=" + path + " | expected=" + param.expected();
    if (value != nullptr)
        message += " | got=" + (isNumberAsSent(*value) ? std::string(numberAsSent(*value)) : describeValue(*value));
    if (why != nullptr)
        message += format(" | error=%s", why);
    throw InvalidOperationException(message, Variant(), Operation(where));
}

/// Whether the value nests no deeper than `room` more levels, all its texts, keys included, are UTF-8,
/// and every number is one the reader holds. A number it does not hold is found with its place (`at`,
/// the path below the value, "" for the value itself) and itself (`number`).
bool withinDepthAndUtf8(const Variant& value, int room, const char*& why, std::string& at, const Variant*& number)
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
                at.insert(0, "." + member.first);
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

/// The params text with numbers put in quotes, so that they are read as the text they were sent as:
/// those the reader cannot hold (an integer beyond 64 bits, a fraction beyond the range of a double),
/// and with `fractions` every fraction or exponent too (a double's text conversion keeps six digits,
/// 1234567.5 would come back as 1.23457e+06).
/// Fills `result` and answers true only when a number was put in quotes: most params have none, and
/// are parsed as they came, without a copy. Strings are skipped a quote at a time (memchr), as they
/// make up most of the text.
/// A number the reader cannot hold is quoted behind asSentMark, a fraction it holds plainly.
bool quoteNumbersAsSent(std::string_view params, std::string& result, bool fractions)
{
    size_t copied = 0;
    for (size_t i = 0; i < params.size();) {
        const char c = params[i];
        if (c == '"') {
            const size_t content = ++i;
            for (;;) {
                const void* quote = std::memchr(params.data() + i, '"', params.size() - i);
                if (quote == nullptr) {
                    i = params.size();
                    break;
                }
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
        // Malformed numbers stay as they are, for the reader to report.
        const bool wellFormed =
            parsed.ptr == last && (parsed.ec == std::errc() || parsed.ec == std::errc::result_out_of_range);
        const bool unreadable = parsed.ec == std::errc::result_out_of_range;
        if (!wellFormed || !(unreadable || (isFloat && fractions)))
            continue;
        result.append(params, copied, begin - copied).append(1, '"');
        if (unreadable)
            result.append(1, asSentMark);
        result.append(first, last).append(1, '"');
        copied = i;
    }
    if (copied == 0)
        return false;
    result.append(params, copied, std::string::npos);
    return true;
}

Variant readOne(const Param& param, const std::string& path, const Variant& value, int room, const Operation& where);

Variant readMembers(const ParamList& list, const std::string& prefix, const Variant& object, int room,
                    const Operation& where)
{
    Variant values = Variant::makeMap();
    for (const Param& param : list) {
        const std::string path = prefix.empty() ? param.name() : prefix + "." + param.name();
        const Variant* member = object.isMap() ? object.find(param.name()) : nullptr;
        if (member == nullptr || member->isNull()) {
            if (!param.isRequired()) {
                values.setAt(param.name(), param.fallback());
                continue;
            }
            if (member != nullptr && param.hasNullReplacement()) {
                values.setAt(param.name(), param.nullReplacement());
                continue;
            }
            refuse(path, param, member, where);
        }
        values.setAt(param.name(), readOne(param, path, *member, room, where));
    }
    return values;
}

Variant readKind(const Param& param, const std::string& path, const Variant& value, int room, const Operation& where)
{
    switch (param.kind()) {
    case Param::Kind::Text: {
        if (isNumberAsSent(value))
            return Variant(std::string(numberAsSent(value)));
        if (value.isString()) {
            if (!isUtf8(value.string()))
                refuse(path, param, &value, where, "the text is no UTF-8");
            if (!param.keepsNul() && value.string().find('\0') != std::string_view::npos)
                refuse(path, param, &value, where, "the text holds a NUL character");
            return value;
        }
        if (value.isInteger())
            return Variant(integerText(static_cast<int64_t>(value)));
        if (value.type() == Variant::Type::Double || value.type() == Variant::Type::Float)
            return Variant(numberText(static_cast<double>(value)));
        if (value.type() == Variant::Type::Bool && param.takesScalars())
            return Variant(static_cast<bool>(value) ? "1" : "0");
        refuse(path, param, &value, where);
    }
    case Param::Kind::Integer: {
        int64_t number = 0;
        if (value.isInteger()) {
            number = static_cast<int64_t>(value);
        } else if ((value.type() == Variant::Type::Double || value.type() == Variant::Type::Float) &&
                   param.dropsFraction()) {
            const double whole = std::trunc(static_cast<double>(value));
            // 2^63 is the first double beyond the range of int64.
            if (!std::isfinite(whole) || whole < -9223372036854775808.0 || whole >= 9223372036854775808.0)
                refuse(path, param, &value, where);
            number = static_cast<int64_t>(whole);
        } else if (value.isString() && param.takesText()) {
            const std::string_view text = value.string();
            const char* const end = text.data() + text.size();
            const bool digitsOnly = !text.empty() && text.find_first_not_of("-0123456789") == std::string_view::npos;
            const std::from_chars_result read = std::from_chars(text.data(), end, number);
            if (!digitsOnly || read.ec != std::errc() || read.ptr != end)
                refuse(path, param, &value, where);
        } else {
            refuse(path, param, &value, where);
        }
        if (number < param.minInteger() || number > param.maxInteger())
            refuse(path, param, &value, where);
        return Variant(static_cast<long long>(number));
    }
    case Param::Kind::Number: {
        double number = 0;
        if (value.isInteger())
            number = static_cast<double>(static_cast<int64_t>(value));
        else if (value.type() == Variant::Type::Double || value.type() == Variant::Type::Float)
            number = static_cast<double>(value);
        else
            refuse(path, param, &value, where);
        if (!std::isfinite(number) || number < param.minNumber() || number > param.maxNumber())
            refuse(path, param, &value, where);
        return Variant(number);
    }
    case Param::Kind::Bool:
        if (value.type() == Variant::Type::Bool)
            return value;
        if (value.isInteger() && (static_cast<int64_t>(value) == 0 || static_cast<int64_t>(value) == 1))
            return Variant(static_cast<int64_t>(value) == 1);
        // The texts a caller writes a truth value as; any other text is no truth value, not false.
        if (value.isString() && !isNumberAsSent(value)) {
            const std::string_view text = value.string();
            if (text == "true" || text == "1")
                return Variant(true);
            if (text == "false" || text == "0")
                return Variant(false);
        }
        refuse(path, param, &value, where);
    case Param::Kind::Object:
        if (!value.isMap())
            refuse(path, param, &value, where);
        return readMembers(param.members(), path, value, room - 1, where);
    case Param::Kind::Array: {
        if (!value.isVector())
            refuse(path, param, &value, where);
        Variant elements = Variant::makeVector();
        const Variant::Elements& content = value.vectorContent("Vorn::Platform::Params");
        for (std::size_t index = 0; index < content.size(); ++index) {
            const std::string elementPath = format("%s[%zu]", path.c_str(), index);
            const Param& element = param.element();
            if (content[index].isNull()) {
                if (!element.isRequired())
                    elements.push_back(element.fallback());
                else if (element.hasNullReplacement())
                    elements.push_back(element.nullReplacement());
                else
                    refuse(elementPath, element, &content[index], where);
                continue;
            }
            elements.push_back(readOne(element, elementPath, content[index], room - 1, where));
        }
        return elements;
    }
    case Param::Kind::Map: {
        if (!value.isMap())
            refuse(path, param, &value, where);
        Variant members = Variant::makeMap();
        for (const Variant::Member& member : value.mapContent("Vorn::Platform::Params")) {
            const std::string memberPath = path + "." + member.first;
            if (!isUtf8(member.first)) {
                refuse(memberPath, param.element(), &member.second, where, "the member's name is no UTF-8");
            }
            const Param& element = param.element();
            if (member.second.isNull()) {
                if (!element.isRequired())
                    members.setAt(member.first, element.fallback());
                else if (element.hasNullReplacement())
                    members.setAt(member.first, element.nullReplacement());
                else
                    refuse(memberPath, element, &member.second, where);
                continue;
            }
            members.setAt(member.first, readOne(element, memberPath, member.second, room - 1, where));
        }
        return members;
    }
    case Param::Kind::Value: {
        // Kept as it came, so a number it cannot keep is refused where it stands, not taken as a text.
        const char* why = nullptr;
        std::string at;
        const Variant* number = nullptr;
        if (!withinDepthAndUtf8(value, room, why, at, number)) {
            if (number != nullptr)
                refuse(path + at, param, number, where, why);
            refuse(path, param, &value, where, why);
        }
        return value;
    }
    }
    throw std::logic_error("Params: unknown kind of parameter");
}

Variant readOne(const Param& param, const std::string& path, const Variant& value, int room, const Operation& where)
{
    Variant read = readKind(param, path, value, room, where);
    if (param.maxBytes() != std::numeric_limits<std::size_t>::max()) {
        const std::size_t bytes = read.isString() ? read.string().size() : read.toJson().size();
        requireAtMostBytes(path, bytes, param.maxBytes(), where);
    }
    return read;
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

Params Params::read(const ParamList& list, const Variant& params, const Operation& where)
{
    if (list.size() == 1 && list.front().name().empty()) {
        // The params are the one value, itself the first level.
        const Param& whole = list.front();
        Variant values = Variant::makeMap();
        if (!params.isNull())
            values.setAt("", readOne(whole, "params", params, maxParamsDepth, where));
        else if (!whole.isRequired())
            values.setAt("", whole.fallback());
        else if (whole.hasNullReplacement())
            values.setAt("", whole.nullReplacement());
        else
            refuse("params", whole, nullptr, where);
        return Params(&list, std::move(values));
    }
    if (!params.isNull() && !params.isMap()) {
        throw InvalidOperationException("Invalid parameters | expected=an object | got=" + describeValue(params),
                                        Variant(), Operation(where));
    }
    // The object itself is the first level.
    return Params(&list, readMembers(list, {}, params, maxParamsDepth - 1, where));
}

Params Params::parse(const ParamList& list, std::string_view text, const Operation& where, bool fractionsAsSent)
{
    Variant parsed;
    bool marked = false;
    try {
        std::string quoted;
        const bool asSent = quoteNumbersAsSent(text, quoted, fractionsAsSent);
        marked = asSent && quoted.find(asSentMark) != std::string::npos;
        // The mark of a number as sent is no UTF-8: only in params that are UTF-8 does it stand alone.
        if (marked && !isUtf8(text))
            throw std::invalid_argument("the text is no UTF-8");
        parsed = Json::parse(asSent ? std::string_view(quoted) : text);
    } catch (const std::exception& error) {
        throw InvalidOperationException(format("Invalid parameters | error=%s", error.what()), Variant(),
                                        Operation(where));
    }
    const MarkedNumbers marks(marked);
    return read(list, parsed, where);
}

void Params::checkNumbers(std::string_view text, const Operation& where)
{
    std::string quoted;
    if (!quoteNumbersAsSent(text, quoted, false) || quoted.find(asSentMark) == std::string::npos)
        return;
    static const ParamList anyValue{Param::value("")};
    parse(anyValue, text, where);
}

bool Params::isJson(std::string_view text)
{
    try {
        std::string quoted;
        Json::parseWhole(quoteNumbersAsSent(text, quoted, false) ? std::string_view(quoted) : text);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

const Param& Params::declared(std::string_view name, Param::Kind kind) const
{
    for (const Param& param : *m_list) {
        if (param.name() == name) {
            if (param.kind() != kind && kind != Param::Kind::Value)
                throw std::logic_error(
                    format("Params: %.*s is declared as another kind", static_cast<int>(name.size()), name.data()));
            return param;
        }
    }
    throw std::logic_error(format("Params: %.*s is not declared", static_cast<int>(name.size()), name.data()));
}

bool Params::has(std::string_view name) const
{
    declared(name, Param::Kind::Value);
    const Variant* value = m_values.find(std::string(name));
    return value != nullptr && !value->isNull();
}

const Variant& Params::value(std::string_view name) const
{
    declared(name, Param::Kind::Value);
    static const Variant null;
    const Variant* value = m_values.find(std::string(name));
    return value != nullptr ? *value : null;
}

std::string Params::text(std::string_view name) const
{
    declared(name, Param::Kind::Text);
    const Variant& read = value(name);
    return read.isNull() ? std::string() : static_cast<std::string>(read);
}

int64_t Params::integer(std::string_view name) const
{
    declared(name, Param::Kind::Integer);
    return static_cast<int64_t>(value(name));
}

double Params::number(std::string_view name) const
{
    declared(name, Param::Kind::Number);
    const Variant& read = value(name);
    return read.isInteger() ? static_cast<double>(static_cast<int64_t>(read)) : static_cast<double>(read);
}

bool Params::boolean(std::string_view name) const
{
    declared(name, Param::Kind::Bool);
    return static_cast<bool>(value(name));
}

Params Params::object(std::string_view name) const
{
    const Param& param = declared(name, Param::Kind::Object);
    const Variant& read = value(name);
    if (read.isMap())
        return Params(&param.members(), read);
    // An absent optional object: its members' fallbacks.
    Variant fallbacks = Variant::makeMap();
    for (const Param& member : param.members()) {
        if (!member.isRequired())
            fallbacks.setAt(member.name(), member.fallback());
    }
    return Params(&param.members(), std::move(fallbacks));
}

const Variant::Members& Params::members(std::string_view name) const
{
    declared(name, Param::Kind::Map);
    const Variant& read = value(name);
    static const Variant empty = Variant::makeMap();
    return (read.isMap() ? read : empty).mapContent("Vorn::Platform::Params::members");
}

std::vector<Params> Params::array(std::string_view name) const
{
    const Param& param = declared(name, Param::Kind::Array);
    std::vector<Params> elements;
    const Variant& read = value(name);
    if (!read.isVector())
        return elements;
    // Each element answers for itself through self(); an object element through its members.
    static const ParamList none;
    const ParamList& members = param.element().kind() == Param::Kind::Object ? param.element().members() : none;
    for (const Variant& element : read.vectorContent("Vorn::Platform::Params::array"))
        elements.push_back(Params(&members, element));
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
