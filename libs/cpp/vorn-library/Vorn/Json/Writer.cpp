#include <Vorn/detail/ByteScan.h>
#include <Vorn/detail/JsonOutput.h>
#include <Vorn/Encoding/Charsets.h>
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Json/Reader.h>
#include <Vorn/Json/Writer.h>
#include <Vorn/ReplyMeter.h>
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

/// Writes `text` escaped, without its quotes.
void escapedInto(Vorn::detail::JsonOutput& out, std::string_view text)
{
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        const char* run = p;
        p = detail::findByteToEscape(p, end);
        out.write(run, static_cast<size_t>(p - run));
        if (p == end)
            break;
        char letter = escapeTable[static_cast<unsigned char>(*p)];
        char* at = out.reserve(6);
        at[0] = '\\';
        at[1] = letter;
        if (letter == 'u') {
            unsigned char byte = static_cast<unsigned char>(*p);
            at[2] = '0';
            at[3] = '0';
            at[4] = Encoding::int2hexLUT[byte >> 4];
            at[5] = Encoding::int2hexLUT[byte & 0xF];
            out.advance(at + 6);
        } else {
            out.advance(at + 2);
        }
        ++p;
    }
}

void encodeInto(Vorn::detail::JsonOutput& out, std::string_view text)
{
    if (out.counting()) [[unlikely]] {
        // Measured by a scan for what it escapes: nothing is written.
        out.countMore(encodedStringSize(text));
        return;
    }
    out.put('"');
    if (text.size() <= ReplyMeter::lookEvery) [[likely]] {
        escapedInto(out, text);
    } else {
        // A long text is written a MiB at a time; between them the making looks whether its
        // reply is still wanted (escapes are single bytes: a piece ends anywhere).
        for (size_t at = 0; at < text.size(); at += ReplyMeter::lookEvery) {
            ReplyMeter::goOn();
            escapedInto(out, text.substr(at, ReplyMeter::lookEvery));
        }
    }
    out.put('"');
}

/// The longest number text the writer makes (a double in exponent form is 24 bytes).
constexpr size_t numberRoom = 32;

template <class Integer> void integerInto(Vorn::detail::JsonOutput& out, Integer value)
{
    char* at = out.reserve(numberRoom);
    out.advance(std::to_chars(at, at + numberRoom, value).ptr);
}

constexpr double decimalPowers[] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6};
/// Below 2^52 the decimals with k places lie further apart than the doubles, so at most one of
/// them reads back as a given double: it is the closest one, as the general form picks.
constexpr double exactDecimalLimit = 4503599627370496.0;

/// The n for which the decimal n / 10^k reads back as the positive `magnitude`, if there is one;
/// magnitude * 10^k must be below exactDecimalLimit.
bool decimalReadingBack(double magnitude, int k, uint64_t& n)
{
    const double scaled = magnitude * decimalPowers[k];
    // The decimal n / 10^k must read back as this very double (the division rounds exactly);
    // the product may be off by one unit, so the neighbours are tried as well.
    const uint64_t rounded = static_cast<uint64_t>(scaled + 0.5);
    // A decimal that reads back lies within a few units in the last place of the product.
    if (std::fabs(scaled - static_cast<double>(rounded)) > scaled * 0x1p-49 + 0x1p-40)
        return false;
    for (uint64_t candidate : {rounded, rounded - 1, rounded + 1}) {
        if (candidate != 0 && static_cast<double>(candidate) / decimalPowers[k] == magnitude) {
            n = candidate;
            return true;
        }
    }
    return false;
}

/// The decimal n / 10^k with the fewest places k (at most six) that reads back as the positive
/// `magnitude`, if there is one.
bool shortestDecimal(double magnitude, uint64_t& n, int& k)
{
    if (magnitude * decimalPowers[6] < exactDecimalLimit) {
        // A decimal of fewer places is one of six places with zeros appended, so one try at six
        // places answers for every k: the places the zeros take are dropped.
        if (!decimalReadingBack(magnitude, 6, n))
            return false;
        for (k = 6; k > 0 && n % 10 == 0; --k)
            n /= 10;
        return true;
    }
    for (k = 0; k <= 6; ++k) {
        if (magnitude * decimalPowers[k] >= exactDecimalLimit)
            return false;
        if (decimalReadingBack(magnitude, k, n))
            return true;
    }
    return false;
}

/// Writes the shortest round-trip text of a double with at most six decimals (prices, measures,
/// percentages) at `p` without the general algorithm, exactly as std::to_chars would, and returns
/// its end; null for any other value.
char* shortDecimalText(char* p, double value)
{
    const double magnitude = std::fabs(value);
    if (!(magnitude < 1e15) || magnitude == 0)
        return nullptr;
    uint64_t n = 0;
    int k = 0;
    if (!shortestDecimal(magnitude, n, k))
        return nullptr;
    // The digits of n once, then copied around the point in fixed-size pieces (n has at most
    // 16 digits, k at most 6 places; the caller gives numberRoom bytes).
    char digits[24] = {};
    const int length = static_cast<int>(std::to_chars(digits, digits + 16, n).ptr - digits);
    // Of the smallest k that reads back, n ends in a zero only when k is 0.
    int significant = length;
    while (k == 0 && digits[significant - 1] == '0')
        --significant;
    const int exponent = length - 1 - k;
    const int scientificLength = significant + (significant > 1 ? 1 : 0) + 2 + (std::abs(exponent) >= 100 ? 3 : 2);
    const int plainLength = length > k ? length + (k > 0 ? 1 : 0) : k + 2;
    if (plainLength > scientificLength)
        return nullptr; // the exponent form is shorter: the general path writes it
    if (value < 0)
        *p++ = '-';
    if (length > k) {
        std::memcpy(p, digits, 16);
        p += length - k;
        if (k > 0) {
            *p = '.';
            std::memcpy(p + 1, digits + length - k, 8);
            p += 1 + k;
        }
    } else {
        std::memcpy(p, "0.000000", 8);
        std::memcpy(p + 2 + k - length, digits, 8);
        p += 2 + k;
    }
    return p;
}

/// Writes the text of a double at `p` (at most numberRoom bytes) and returns its end.
char* doubleText(char* p, double value)
{
    if (char* end = shortDecimalText(p, value))
        return end;
    // JSON has no spelling for NaN or infinity; null keeps the document readable.
    if (!std::isfinite(value)) {
        std::memcpy(p, "null", 4);
        return p + 4;
    }
    // "-0" would read back as the integer 0: the fraction keeps the sign of a negative zero.
    if (value == 0 && std::signbit(value)) {
        std::memcpy(p, "-0.0", 4);
        return p + 4;
    }
    char* end = std::to_chars(p, p + numberRoom, value).ptr;
    // Plain digits read back as an integer; beyond the int64 range that read would fail, so such
    // magnitudes are written with an exponent.
    if (std::fabs(value) >= 9.2e18 && std::find(p, end, '.') == end && std::find(p, end, 'e') == end)
        end = std::to_chars(p, p + numberRoom, value, std::chars_format::scientific).ptr;
    return end;
}

void doubleInto(Vorn::detail::JsonOutput& out, double value)
{
    char* at = out.reserve(numberRoom);
    out.advance(doubleText(at, value));
}

/// From this length on a text to encode on its own is measured before it is written.
constexpr size_t longText = 64 * 1024;
/// From this length on a value's text is measured before it is written: below it the writer's
/// buffer beside the string costs little.
constexpr size_t longValueText = 1024 * 1024;
/// From this length on a string value written alone in a reply is measured by a scan before it is
/// written: a run this long goes to the string directly, which the capped write refuses.
constexpr size_t longStringValue = 4096;

/// Runs a write through an output that hands its text to `out`, counted with `reply` (the meter
/// armed on the thread, looked up once by the caller) where it is not null.
template <class Write> void appendThroughOutput(std::string& out, ReplyMeter* reply, Write&& write)
{
    Vorn::detail::JsonOutput output(out, reply);
    write(output);
    output.flush();
}

} // namespace

void appendEncodedString(std::string& out, std::string_view text)
{
    appendThroughOutput(out, ReplyMeter::current(),
                        [text](Vorn::detail::JsonOutput& output) { encodeInto(output, text); });
}

namespace {

/// The length of `text` escaped, without its quotes.
size_t escapedSize(std::string_view text)
{
    size_t size = text.size();
    const char* p = text.data();
    const char* end = p + text.size();
#if defined(__SSE2__)
    // Sixteen bytes a step. A step with something to escape adds, in each byte's lane, one for an escaped
    // byte and four more for a control byte without a letter of its own (\u00XX); the lanes are summed
    // before they could overflow (five at most a step).
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i lastControl = _mm_set1_epi8(0x1F);
    const __m128i backspace = _mm_set1_epi8('\b');
    const __m128i tab = _mm_set1_epi8('\t');
    const __m128i newline = _mm_set1_epi8('\n');
    const __m128i formFeed = _mm_set1_epi8('\f');
    const __m128i carriageReturn = _mm_set1_epi8('\r');
    const __m128i one = _mm_set1_epi8(1);
    const __m128i four = _mm_set1_epi8(4);
    const __m128i zero = _mm_setzero_si128();
    const auto sum = [&zero](__m128i lanes) {
        const __m128i halves = _mm_sad_epu8(lanes, zero);
        return static_cast<size_t>(_mm_cvtsi128_si64(halves)) +
               static_cast<size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(halves, halves)));
    };
    __m128i counts = zero;
    int steps = 0;
    while (end - p >= 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(bytes, lastControl), lastControl);
        const __m128i escaped =
            _mm_or_si128(control, _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)));
        p += 16;
        if (_mm_movemask_epi8(escaped) == 0)
            continue;
        const __m128i lettered =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, backspace), _mm_cmpeq_epi8(bytes, tab)),
                         _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, newline), _mm_cmpeq_epi8(bytes, formFeed)),
                                      _mm_cmpeq_epi8(bytes, carriageReturn)));
        counts = _mm_add_epi8(counts, _mm_and_si128(escaped, one));
        counts = _mm_add_epi8(counts, _mm_and_si128(_mm_andnot_si128(lettered, control), four));
        if (++steps == 50) {
            size += sum(counts);
            counts = zero;
            steps = 0;
        }
    }
    size += sum(counts);
#endif
    while ((p = detail::findByteToEscape(p, end)) != end) {
        size += escapeTable[static_cast<unsigned char>(*p)] == 'u' ? 5 : 1;
        ++p;
    }
    return size;
}

} // namespace

size_t encodedStringSize(std::string_view text)
{
    if (text.size() <= ReplyMeter::lookEvery) [[likely]]
        return escapedSize(text) + 2;
    // A long text is measured a MiB at a time; between them the making of a reply looks whether
    // it is still wanted.
    size_t size = 2;
    for (size_t at = 0; at < text.size(); at += ReplyMeter::lookEvery) {
        ReplyMeter::goOn();
        size += escapedSize(text.substr(at, ReplyMeter::lookEvery));
    }
    return size;
}

void reserveForReply(std::string& out, size_t bytes)
{
    const size_t before = out.capacity();
    out.reserve(out.size() + bytes + Vorn::detail::JsonOutput::envelopeRoom);
    if (out.capacity() > before)
        ReplyMeter::taken(out.capacity() - before);
}

std::string _encodeString(std::string_view text)
{
    std::string out;
    // A long text of a reply is measured first and written once into a string of its size; without
    // a reply to count, the writer's one pass is cheaper.
    if (text.size() >= longText && ReplyMeter::current() != nullptr)
        reserveForReply(out, encodedStringSize(text));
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
    char text[numberRoom];
    out.append(text, static_cast<size_t>(std::to_chars(text, text + numberRoom, value).ptr - text));
}

void appendUnsigned(std::string& out, uint64_t value)
{
    char text[numberRoom];
    out.append(text, static_cast<size_t>(std::to_chars(text, text + numberRoom, value).ptr - text));
}

void appendDouble(std::string& out, double value)
{
    char text[numberRoom];
    out.append(text, static_cast<size_t>(doubleText(text, value) - text));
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

/// A value nested deeper than the reader takes is not written: its text would be refused by whoever
/// reads it, the host itself included, and the recursion of its writing is bounded by the same limit.
[[noreturn]] void throwTooDeep()
{
    throw GenericException(format("JSON value nested too deep to write | limit=%d", Json::maxNestingDepth));
}

constexpr size_t prefetchDistance = 8;

/// Memory read soon: asking for all its lines at once overlaps their misses instead of meeting
/// them one by one (the first four kilobytes are enough to get ahead of the reading).
void prefetchLines(const void* data, size_t bytes)
{
    constexpr size_t line = 64;
    constexpr size_t ahead = 4096;
    const char* p = static_cast<const char*>(data);
    const char* const end = p + std::min(bytes, ahead);
    for (; p < end; p += line)
        __builtin_prefetch(p);
}

} // namespace

void Variant::prefetchBlock(const Variant& value)
{
    if (value.hasExternalValue()) {
        __builtin_prefetch(value.m_value.ext);
        // A container's first members follow its header.
        if (value.m_type == Type::Map || value.m_type == Type::Vector)
            __builtin_prefetch(reinterpret_cast<const char*>(value.m_value.ext) + 64);
    }
}

void Variant::writeJson(detail::JsonOutput& out, const Variant& value)
{
    switch (value.m_type) {
    case Type::Null:
        out.write("null", 4);
        break;
    case Type::Bool:
        if (value.m_value.b)
            out.write("true", 4);
        else
            out.write("false", 5);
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
            out.write("{}", 2);
            break;
        }
        if (++out.depth > Json::maxNestingDepth) [[unlikely]]
            throwTooDeep();
        char separator = '{';
        const size_t count = members.size();
        prefetchLines(members.data(), count * sizeof(Member));
        for (size_t i = 0; i < std::min(prefetchDistance, count); ++i)
            prefetchBlock(members[i].second);
        for (size_t i = 0; i < count; ++i) {
            // Large documents are bound by memory latency: fetch the blocks a little ahead.
            if (i + prefetchDistance < count)
                prefetchBlock(members[i + prefetchDistance].second);
            out.put(separator);
            separator = ',';
            Json::encodeInto(out, members[i].first);
            out.put(':');
            writeJson(out, members[i].second);
        }
        out.put('}');
        --out.depth;
        break;
    }
    case Type::Vector: {
        const Elements& elements = static_cast<const ExtValueVector*>(value.m_value.ext)->m_elements;
        if (elements.empty()) {
            out.write("[]", 2);
            break;
        }
        if (++out.depth > Json::maxNestingDepth) [[unlikely]]
            throwTooDeep();
        char separator = '[';
        const size_t count = elements.size();
        prefetchLines(elements.data(), count * sizeof(Variant));
        for (size_t i = 0; i < std::min(prefetchDistance, count); ++i)
            prefetchBlock(elements[i]);
        for (size_t i = 0; i < count; ++i) {
            if (i + prefetchDistance < count)
                prefetchBlock(elements[i + prefetchDistance]);
            // A parsed document lays each element's blocks out between the block of the element
            // before and its own: the next element's whole content is fetched while this one is
            // written. Elements laid out otherwise span no such short range and fetch nothing.
            if (i + 1 < count && elements[i].hasExternalValue() && elements[i + 1].hasExternalValue()) {
                const auto from = reinterpret_cast<uintptr_t>(elements[i].m_value.ext);
                const auto to = reinterpret_cast<uintptr_t>(elements[i + 1].m_value.ext);
                if (to > from && to - from <= 4096)
                    prefetchLines(elements[i].m_value.ext, to - from);
            }
            out.put(separator);
            separator = ',';
            writeJson(out, elements[i]);
        }
        out.put(']');
        --out.depth;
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
        ReplyMeter* const reply = ReplyMeter::current();
        if (reply == nullptr) {
            // No reply to count: one pass, the writer's buffer growing as it must.
            Json::appendThroughOutput(out, nullptr, [this](detail::JsonOutput& output) { writeJson(output, *this); });
            return;
        }
        if (m_type == Type::String) {
            const std::string_view text = static_cast<const ExtValueString*>(m_value.ext)->text();
            if (text.size() >= Json::longStringValue) {
                // A long text alone: its size found by a scan for what it escapes, then written once
                // into a string of that size.
                Json::reserveForReply(out, Json::encodedStringSize(text));
                Json::appendEncodedString(out, text);
                return;
            }
        }
        try {
            Json::appendThroughOutput(out, reply, [this](detail::JsonOutput& output) {
                output.capAt(Json::longValueText);
                writeJson(output, *this);
            });
        } catch (const detail::JsonOutput::TooLong&) {
            // A long text is measured first and written once into a string of its size: it is made
            // once, never in a buffer beside the string.
            out.resize(start);
            Json::reserveForReply(out, jsonSize());
            Json::appendThroughOutput(out, reply, [this](detail::JsonOutput& output) { writeJson(output, *this); });
        }
    } catch (...) {
        out.resize(start); // a value that cannot be written leaves no half text behind
        throw;
    }
}

size_t Variant::jsonSize() const
{
    std::string none;
    detail::JsonOutput counter(none, nullptr);
    counter.countOnly();
    writeJson(counter, *this);
    return counter.counted();
}

std::string Variant::toJson() const
{
    std::string out;
    appendJson(out);
    return out;
}

} // namespace Vorn
