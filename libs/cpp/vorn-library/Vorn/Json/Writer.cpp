#include <Vorn/Json/Writer.h>
#include <Vorn/Exception.h>
#include <Vorn/Variant.h>
#include <Vorn/detail/ByteScan.h>

#include <algorithm>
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

void encodeInto(std::string& out, std::string_view text)
{
    out.reserve(out.size() + text.size() + 2);
    out += '"';
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        const char* run = p;
        p = detail::findByteToEscape(p, end);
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

template <class Integer>
void integerInto(std::string& out, Integer value)
{
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

void doubleInto(std::string& out, double value)
{
    // JSON has no spelling for NaN or infinity; null keeps the document readable.
    if (!std::isfinite(value)) {
        out += _encodedNull;
        return;
    }
    char buffer[32];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    // Plain digits read back as an integer; beyond the int64 range that read would fail, so such
    // magnitudes are written with an exponent.
    if (std::fabs(value) >= 9.2e18 && std::find(buffer, result.ptr, '.') == result.ptr &&
        std::find(buffer, result.ptr, 'e') == result.ptr)
        result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    out.append(buffer, result.ptr);
}

} // namespace

void appendEncodedString(std::string& out, std::string_view text)
{
    encodeInto(out, text);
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
    integerInto(out, value);
}

void appendUnsigned(std::string& out, uint64_t value)
{
    integerInto(out, value);
}

void appendDouble(std::string& out, double value)
{
    doubleInto(out, value);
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

constexpr size_t prefetchDistance = 3;

} // namespace

void Variant::prefetchBlock(const Variant& value)
{
    if (value.hasExternalValue())
        __builtin_prefetch(value.m_value.ext);
}

void Variant::prefetchContent(const Variant& value)
{
    switch (value.m_type) {
    case Type::String: __builtin_prefetch(static_cast<const ExtValueString*>(value.m_value.ext)->m_text.data()); break;
    case Type::Map: __builtin_prefetch(static_cast<const ExtValueMap*>(value.m_value.ext)->m_members.data()); break;
    case Type::Vector: __builtin_prefetch(static_cast<const ExtValueVector*>(value.m_value.ext)->m_elements.data()); break;
    default: break;
    }
}

void Variant::writeJson(std::string& out, const Variant& value)
{
    switch (value.m_type) {
    case Type::Null: out.append("null", 4); break;
    case Type::Bool:
        if (value.m_value.b)
            out.append("true", 4);
        else
            out.append("false", 5);
        break;
    case Type::Byte: Json::integerInto(out, value.m_value.b); break;
    case Type::Short: Json::integerInto(out, value.m_value.s); break;
    case Type::Int32: Json::integerInto(out, value.m_value.i); break;
    case Type::Int64: Json::integerInto(out, value.m_value.l); break;
    case Type::Float: Json::doubleInto(out, value.m_value.f); break;
    case Type::Double: Json::doubleInto(out, value.m_value.d); break;
    case Type::String: Json::encodeInto(out, static_cast<const ExtValueString*>(value.m_value.ext)->m_text); break;
    case Type::Map: {
        const std::vector<Member>& members = static_cast<const ExtValueMap*>(value.m_value.ext)->m_members;
        if (members.empty()) {
            out.append("{}", 2);
            break;
        }
        char separator = '{';
        const size_t count = members.size();
        for (size_t i = 0; i < count; ++i) {
            // Large documents are bound by memory latency: fetch the blocks a little ahead.
            if (i + prefetchDistance < count)
                prefetchBlock(members[i + prefetchDistance].second);
            if (i + 1 < count)
                prefetchContent(members[i + 1].second);
            out += separator;
            separator = ',';
            Json::encodeInto(out, members[i].first);
            out += ':';
            writeJson(out, members[i].second);
        }
        out += '}';
        break;
    }
    case Type::Vector: {
        const std::vector<Variant>& elements = static_cast<const ExtValueVector*>(value.m_value.ext)->m_elements;
        if (elements.empty()) {
            out.append("[]", 2);
            break;
        }
        char separator = '[';
        const size_t count = elements.size();
        for (size_t i = 0; i < count; ++i) {
            if (i + prefetchDistance < count)
                prefetchBlock(elements[i + prefetchDistance]);
            if (i + 1 < count)
                prefetchContent(elements[i + 1]);
            out += separator;
            separator = ',';
            writeJson(out, elements[i]);
        }
        out += ']';
        break;
    }
    default: throwUnsupported(value.m_type);
    }
}

void Variant::appendJson(std::string& out) const
{
    const size_t start = out.size();
    try {
        writeJson(out, *this);
    } catch (...) {
        out.resize(start);
        throw;
    }
}

std::string Variant::toJson() const
{
    std::string out;
    writeJson(out, *this);
    return out;
}

} // namespace Vorn
