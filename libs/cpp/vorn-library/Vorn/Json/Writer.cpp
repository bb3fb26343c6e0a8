#include <Vorn/detail/ByteScan.h>
#include <Vorn/Encoding/Charsets.h>
#include <Vorn/Exception.h>
#include <Vorn/Json/Writer.h>
#include <Vorn/Variant.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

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

void encodeInto(std::string& out, std::string_view text)
{
    out += '"';
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        const char* run = p;
        p = detail::findByteToEscape(p, end);
        out.append(run, static_cast<size_t>(p - run));
        if (p == end)
            break;
        char letter = escapeTable[static_cast<unsigned char>(*p)];
        if (letter == 'u') {
            unsigned char byte = static_cast<unsigned char>(*p);
            char escape[6] = {'\\', 'u', '0', '0', Encoding::int2hexLUT[byte >> 4], Encoding::int2hexLUT[byte & 0xF]};
            out.append(escape, 6);
        } else {
            char escape[2] = {'\\', letter};
            out.append(escape, 2);
        }
        ++p;
    }
    out += '"';
}

template <class Integer> void integerInto(std::string& out, Integer value)
{
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, static_cast<size_t>(result.ptr - buffer));
}

int decimalDigits(uint64_t n)
{
    int digits = 1;
    while (n >= 10) {
        n /= 10;
        ++digits;
    }
    return digits;
}

/// Writes the shortest round-trip text of a double with at most six decimals (prices, measures,
/// percentages) without the general algorithm, exactly as std::to_chars would; false for any
/// other value.
bool shortDecimalInto(std::string& out, double value)
{
    static constexpr double powers[] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6};
    static constexpr uint64_t integerPowers[] = {1, 10, 100, 1000, 10000, 100000, 1000000};
    const double magnitude = std::fabs(value);
    if (!(magnitude < 1e15) || magnitude == 0)
        return false;
    for (int k = 0; k <= 6; ++k) {
        const double scaled = magnitude * powers[k];
        // Below 2^52 the decimals with k places lie further apart than the doubles, so at most
        // one of them reads back as this double: it is the closest one, as the general form picks.
        if (scaled >= 4503599627370496.0)
            return false;
        // The decimal n / 10^k must read back as this very double (the division rounds exactly);
        // the product may be off by one unit, so the neighbours are tried as well.
        const uint64_t rounded = static_cast<uint64_t>(scaled + 0.5);
        // A decimal that reads back lies within a few units in the last place of the product.
        if (std::fabs(scaled - static_cast<double>(rounded)) > scaled * 0x1p-49 + 0x1p-40)
            continue;
        uint64_t n = 0;
        bool found = false;
        for (uint64_t candidate : {rounded, rounded - 1, rounded + 1}) {
            if (candidate != 0 && static_cast<double>(candidate) / powers[k] == magnitude) {
                n = candidate;
                found = true;
                break;
            }
        }
        if (!found)
            continue;
        const int length = decimalDigits(n);
        int significant = length;
        for (uint64_t rest = n; rest % 10 == 0; rest /= 10)
            --significant;
        const int exponent = length - 1 - k;
        const int scientificLength = significant + (significant > 1 ? 1 : 0) + 2 + (std::abs(exponent) >= 100 ? 3 : 2);
        const int plainLength = length > k ? length + (k > 0 ? 1 : 0) : k + 2;
        if (plainLength > scientificLength)
            return false; // the exponent form is shorter: the general path writes it
        char buffer[40];
        char* p = buffer;
        if (value < 0)
            *p++ = '-';
        const uint64_t integerPart = n / integerPowers[k];
        p = std::to_chars(p, buffer + sizeof buffer, integerPart).ptr;
        if (k > 0) {
            *p++ = '.';
            uint64_t fraction = n % integerPowers[k];
            for (int digit = k - 1; digit >= 0; --digit) {
                p[digit] = static_cast<char>('0' + fraction % 10);
                fraction /= 10;
            }
            p += k;
        }
        out.append(buffer, static_cast<size_t>(p - buffer));
        return true;
    }
    return false;
}

void doubleInto(std::string& out, double value)
{
    if (shortDecimalInto(out, value))
        return;
    // JSON has no spelling for NaN or infinity; null keeps the document readable.
    if (!std::isfinite(value)) {
        out += _encodedNull;
        return;
    }
    // "-0" would read back as the integer 0: the fraction keeps the sign of a negative zero.
    if (value == 0 && std::signbit(value)) {
        out += "-0.0";
        return;
    }
    char buffer[32];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    // Plain digits read back as an integer; beyond the int64 range that read would fail, so such
    // magnitudes are written with an exponent.
    if (std::fabs(value) >= 9.2e18 && std::find(buffer, result.ptr, '.') == result.ptr &&
        std::find(buffer, result.ptr, 'e') == result.ptr)
        result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    out.append(buffer, static_cast<size_t>(result.ptr - buffer));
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

void Variant::writeJson(std::string& out, const Variant& value)
{
    switch (value.m_type) {
    case Type::Null:
        out.append("null", 4);
        break;
    case Type::Bool:
        if (value.m_value.b)
            out.append("true", 4);
        else
            out.append("false", 5);
        break;
    case Type::Byte:
        Json::integerInto(out, value.m_value.b);
        break;
    case Type::Short:
        Json::integerInto(out, value.m_value.s);
        break;
    case Type::Int32:
        Json::integerInto(out, value.m_value.i);
        break;
    case Type::Int64:
        Json::integerInto(out, value.m_value.l);
        break;
    case Type::Float:
        Json::doubleInto(out, value.m_value.f);
        break;
    case Type::Double:
        Json::doubleInto(out, value.m_value.d);
        break;
    case Type::String:
        Json::encodeInto(out, static_cast<const ExtValueString*>(value.m_value.ext)->text());
        break;
    case Type::Map: {
        const Members& members = static_cast<const ExtValueMap*>(value.m_value.ext)->m_members;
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
        const Elements& elements = static_cast<const ExtValueVector*>(value.m_value.ext)->m_elements;
        if (elements.empty()) {
            out.append("[]", 2);
            break;
        }
        char separator = '[';
        const size_t count = elements.size();
        for (size_t i = 0; i < count; ++i) {
            if (i + prefetchDistance < count)
                prefetchBlock(elements[i + prefetchDistance]);
            out += separator;
            separator = ',';
            writeJson(out, elements[i]);
        }
        out += ']';
        break;
    }
    default:
        throwUnsupported(value.m_type);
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
