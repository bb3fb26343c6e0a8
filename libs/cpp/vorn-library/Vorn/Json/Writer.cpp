#include <Vorn/Json/Writer.h>
#include <Vorn/Exception.h>
#include <Vorn/Variant.h>

#include <array>
#include <charconv>
#include <cmath>

namespace Vorn::Json {

const std::string _encodedNull = "null";
const std::string _encodedTrue = "true";
const std::string _encodedFalse = "false";
const std::string _encodedEmptyString = "\"\"";

namespace {

/// For each byte the letter after the backslash, 'u' for \u00XX, or 0 when copied as it is.
constexpr std::array<char, 256> makeEscapeTable()
{
    std::array<char, 256> table{};
    for (int c = 0; c < 0x20; ++c)
        table[c] = 'u';
    table['\b'] = 'b';
    table['\t'] = 't';
    table['\n'] = 'n';
    table['\f'] = 'f';
    table['\r'] = 'r';
    table['"'] = '"';
    table['\\'] = '\\';
    return table;
}

constexpr std::array<char, 256> escapeTable = makeEscapeTable();
constexpr char hexDigits[] = "0123456789ABCDEF";

} // namespace

void appendEncodedString(std::string& out, std::string_view text)
{
    out.reserve(out.size() + text.size() + 2);
    out += '"';
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        const char* run = p;
        while (p < end && escapeTable[static_cast<unsigned char>(*p)] == 0)
            ++p;
        out.append(run, p);
        if (p == end)
            break;
        char letter = escapeTable[static_cast<unsigned char>(*p)];
        if (letter == 'u') {
            unsigned char byte = static_cast<unsigned char>(*p);
            char escape[6] = {'\\', 'u', '0', '0', hexDigits[byte >> 4], hexDigits[byte & 0xF]};
            out.append(escape, 6);
        } else {
            char escape[2] = {'\\', letter};
            out.append(escape, 2);
        }
        ++p;
    }
    out += '"';
}

std::string _encodeString(std::string_view text)
{
    std::string out;
    appendEncodedString(out, text);
    return out;
}

std::string _encodeString(const std::string& text)
{
    return _encodeString(std::string_view(text));
}

std::string encodeOptionalString(const std::optional<std::string>& text)
{
    return text ? _encodeString(*text) : _encodedNull;
}

void appendNumber(std::string& out, int64_t value)
{
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

void appendUnsigned(std::string& out, uint64_t value)
{
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

void appendDouble(std::string& out, double value)
{
    // JSON has no spelling for NaN or infinity; null keeps the document readable.
    if (!std::isfinite(value)) {
        out += _encodedNull;
        return;
    }
    char buffer[32];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

std::string toString(int64_t value)
{
    std::string out;
    appendNumber(out, value);
    return out;
}

} // namespace Vorn::Json

namespace Vorn {

namespace {

[[noreturn]] void throwUnsupported(Variant::Type type)
{
    throw GenericException("Unsupported Variant type:" + Variant::typeToString(type));
}

void writeValue(std::string& out, const Variant& value);

void writeMap(std::string& out, const std::vector<Variant::Member>& members)
{
    if (members.empty()) {
        out += "{}";
        return;
    }
    char separator = '{';
    for (const Variant::Member& member : members) {
        out += separator;
        separator = ',';
        Json::appendEncodedString(out, member.first);
        out += ':';
        writeValue(out, member.second);
    }
    out += '}';
}

void writeVector(std::string& out, const std::vector<Variant>& elements)
{
    if (elements.empty()) {
        out += "[]";
        return;
    }
    char separator = '[';
    for (const Variant& element : elements) {
        out += separator;
        separator = ',';
        writeValue(out, element);
    }
    out += ']';
}

void writeValue(std::string& out, const Variant& value)
{
    switch (value.type()) {
    case Variant::Type::Null: out += Json::_encodedNull; break;
    case Variant::Type::Bool: out += static_cast<bool>(value) ? Json::_encodedTrue : Json::_encodedFalse; break;
    case Variant::Type::Byte:
    case Variant::Type::Short:
    case Variant::Type::Int32: Json::appendNumber(out, static_cast<int>(value)); break;
    case Variant::Type::Int64: Json::appendNumber(out, static_cast<int64_t>(value)); break;
    case Variant::Type::Float:
    case Variant::Type::Double: Json::appendDouble(out, static_cast<double>(value)); break;
    case Variant::Type::String: Json::appendEncodedString(out, value.string()); break;
    case Variant::Type::Map: writeMap(out, value.mapContent("Vorn::Variant::toJson")); break;
    case Variant::Type::Vector: writeVector(out, value.vectorContent("Vorn::Variant::toJson")); break;
    default: throwUnsupported(value.type());
    }
}

} // namespace

void Variant::appendJson(std::string& out) const
{
    const size_t start = out.size();
    try {
        writeValue(out, *this);
    } catch (...) {
        out.resize(start);
        throw;
    }
}

std::string Variant::toJson() const
{
    std::string out;
    writeValue(out, *this);
    return out;
}

} // namespace Vorn
