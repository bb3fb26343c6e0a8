/*
 * Implements the object builder: each add opens a member by turning the closing brace into a
 * separator and writing the escaped key and a colon, appends one encoded value, and closes the
 * brace again. Scalars go through the shared writer helpers, string lists through a local array
 * writer, and a map of Variants is built as a separate Object and inserted as ready text.
 */
#include <Vorn/Json/Object.h>
#include <Vorn/Variant.h>

#include <charconv>
#include <cmath>

namespace Vorn::Json {

namespace {

template <class Strings> void appendStringArray(std::string& out, const Strings& values)
{
    // The first element writes '[' and each later one ','; with no elements nothing has been
    // written, so the empty case adds the whole "[]". For {"a","b"} this gives ["a","b"].
    char separator = '[';
    for (const std::string& value : values) {
        out += separator;
        separator = ',';
        appendEncodedString(out, value);
    }
    out += values.empty() ? "[]" : "]";
}

} // namespace

// The text is not checked: later adds only replace its last character, which they take to be the
// closing brace.
Object::Object(const std::string& json) : m_text(json.size() < 2 ? std::string("{}") : json) {}

Object& Object::clear()
{
    m_text = "{}";
    return *this;
}

std::string& Object::beginMember(std::string_view key)
{
    // "{}" becomes "{", and a longer text's closing '}' becomes ','; endMember restores the brace.
    if (m_text.size() < 3)
        m_text.resize(1);
    else
        m_text.back() = ',';
    appendEncodedString(m_text, key);
    m_text += ':';
    return m_text;
}

Object& Object::addJson(std::string_view key, std::string_view json)
{
    beginMember(key).append(json);
    return endMember();
}

Object& Object::add(std::string_view key, std::string_view value)
{
    appendEncodedString(beginMember(key), value);
    return endMember();
}

Object& Object::add(std::string_view key, const std::string& value)
{
    return add(key, std::string_view(value));
}

Object& Object::add(std::string_view key, const char* value)
{
    return add(key, value == nullptr ? std::string_view() : std::string_view(value));
}

Object& Object::add(std::string_view key, const std::optional<std::string>& value)
{
    // An empty optional is written as JSON null, not skipped.
    return value ? add(key, std::string_view(*value)) : addJson(key, _encodedNull);
}

Object& Object::add(std::string_view key, const std::optional<int>& value)
{
    return value ? add(key, *value) : addJson(key, _encodedNull);
}

Object& Object::add(std::string_view key, bool value)
{
    return addJson(key, value ? _encodedTrue : _encodedFalse);
}

Object& Object::add(std::string_view key, int value)
{
    return add(key, static_cast<long long>(value));
}

Object& Object::add(std::string_view key, unsigned int value)
{
    return add(key, static_cast<unsigned long long>(value));
}

Object& Object::add(std::string_view key, long value)
{
    return add(key, static_cast<long long>(value));
}

Object& Object::add(std::string_view key, long long value)
{
    appendNumber(beginMember(key), value);
    return endMember();
}

Object& Object::add(std::string_view key, unsigned long value)
{
    return add(key, static_cast<unsigned long long>(value));
}

Object& Object::add(std::string_view key, unsigned long long value)
{
    appendUnsigned(beginMember(key), value);
    return endMember();
}

Object& Object::add(std::string_view key, double value)
{
    appendDouble(beginMember(key), value);
    return endMember();
}

Object& Object::add(std::string_view key, double value, int precision)
{
    if (!std::isfinite(value))
        return addJson(key, _encodedNull);
    // The fixed form of a large magnitude can be long: size the buffer for the worst case.
    std::string buffer(400 + static_cast<size_t>(std::max(precision, 0)), '\0');
    auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed,
                                std::max(precision, 0));
    // Cuts the buffer to the characters to_chars wrote.
    buffer.resize(static_cast<size_t>(result.ptr - buffer.data()));
    return addJson(key, buffer);
}

Object& Object::add(std::string_view key, const Variant& value)
{
    std::string text = value.toJson();
    return addJson(key, text);
}

Object& Object::add(std::string_view key, const std::vector<std::string>& values)
{
    appendStringArray(beginMember(key), values);
    return endMember();
}

Object& Object::add(std::string_view key, const std::unordered_set<std::string>& values)
{
    appendStringArray(beginMember(key), values);
    return endMember();
}

Object& Object::add(std::string_view key, const std::unordered_map<std::string, Variant>& values)
{
    // A separate builder collects the map's members, so the outer text has only one member opened
    // while the nested object is written.
    Object nested;
    for (const auto& [name, value] : values)
        nested.add(name, value);
    return addJson(key, nested.m_text);
}

} // namespace Vorn::Json
