#include <Vorn/detail/ByteScan.h>
#include <Vorn/detail/DocumentBuilder.h>
#include <Vorn/detail/Hex.h>
#include <Vorn/detail/VariantAccess.h>
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Json/Reader.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <iterator>
#include <tuple>
#include <utility>

namespace Vorn {

namespace Json {

ParserException::~ParserException() = default;

namespace {

constexpr uint32_t replacementCharacter = 0xFFFD;

void appendUtf8(std::string& out, uint32_t codePoint)
{
    if (codePoint < 0x80) {
        out += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        char bytes[2] = {static_cast<char>(0xC0 | (codePoint >> 6)), static_cast<char>(0x80 | (codePoint & 0x3F))};
        out.append(bytes, 2);
    } else if (codePoint < 0x10000) {
        char bytes[3] = {static_cast<char>(0xE0 | (codePoint >> 12)),
                         static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)),
                         static_cast<char>(0x80 | (codePoint & 0x3F))};
        out.append(bytes, 3);
    } else {
        char bytes[4] = {
            static_cast<char>(0xF0 | (codePoint >> 18)), static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)),
            static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)), static_cast<char>(0x80 | (codePoint & 0x3F))};
        out.append(bytes, 4);
    }
}

bool isHighSurrogate(uint32_t unit)
{
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool isLowSurrogate(uint32_t unit)
{
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

/// Appends the UTF-8 of a \u code unit, combining a surrogate pair with the unit that follows;
/// `nextUnit` reads the next \u escape when one follows directly (returns false otherwise).
/// Halves without their partner become U+FFFD.
template <class NextUnit> void appendCodeUnit(std::string& out, uint32_t unit, NextUnit&& nextUnit)
{
    while (isHighSurrogate(unit)) {
        uint32_t next = 0;
        if (!nextUnit(next)) {
            appendUtf8(out, replacementCharacter);
            return;
        }
        if (isLowSurrogate(next)) {
            appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
            return;
        }
        appendUtf8(out, replacementCharacter);
        unit = next;
    }
    appendUtf8(out, isLowSurrogate(unit) ? replacementCharacter : unit);
}

inline bool isWhiteSpace(char c)
{
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

/// Recursive descent over a borrowed byte range. The end of the text reads as one NUL byte;
/// a read beyond that is "Unexpected end".
class Parser {
public:
    struct SortKey {
        uint64_t prefix;
        uint32_t index;
    };

    /// Elements and members of the open containers, moved into an exactly sized array when the
    /// container closes: one allocation per container. Kept per thread between parses, so their
    /// capacity is not grown again for every document.
    /// The order of the last object read at one depth whose keys were not in order: objects
    /// in an array mostly repeat their keys, and then the order is taken instead of sorted again.
    struct KeyOrder {
        std::vector<std::string> keys;
        /// Indices of the members in text order, in key order, repeated keys left out.
        std::vector<uint32_t> take;
        /// False while keys and take are being replaced (an allocation failing midway leaves
        /// no half-made order behind).
        bool valid = false;
    };
    static constexpr int keyOrderDepths = 16;
    static constexpr size_t keyOrderMembers = 32;
    static constexpr size_t keyOrderKeyLength = 64;

    /// A member while its object is open: the key is a view into the text, or into
    /// escapedKeys when it had escapes, so a key's string is made once, in the finished map.
    using OpenMember = std::pair<std::string_view, Variant>;

    struct Scratch {
        std::vector<Variant> elements;
        std::vector<OpenMember> members;
        /// Keys with escapes of the document being read (a deque: their addresses stay put).
        std::deque<std::string> escapedKeys;
        std::vector<SortKey> sortKeys;
        KeyOrder keyOrders[keyOrderDepths];
    };

    Parser(std::string_view text, Scratch& scratch, DocumentBuilder& builder, NumbersAsSent* numbers)
        : m_start(text.data()), m_end(text.data() + text.size()), m_position(text.data()), m_elements(scratch.elements),
          m_members(scratch.members), m_escapedKeys(scratch.escapedKeys), m_sortKeys(scratch.sortKeys),
          m_keyOrders(scratch.keyOrders), m_builder(builder), m_numbers(numbers)
    {
    }

    /// Where reading stopped: just after the last value read.
    const char* position() const { return m_position; }
    const char* end() const { return m_end; }

    Variant parseValue()
    {
        for (;;) {
            if (m_position >= m_end) {
                if (m_position > m_end)
                    throwUnexpectedEnd();
                return Variant();
            }
            const char c = *m_position;
            switch (c) {
            case ' ':
            case '\t':
            case '\n':
            case '\r':
                ++m_position;
                continue;
            case '"': {
                const std::string_view text = parseStringView();
                return VariantAccess::makeString(text, m_builder.document());
            }
            case '[':
                return parseArray();
            case '{':
                return parseObject();
            case 't':
                ++m_position;
                expectLiteral("rue");
                return Variant(true);
            case 'f':
                ++m_position;
                expectLiteral("alse");
                return Variant(false);
            case 'n':
                ++m_position;
                expectLiteral("ull");
                return Variant();
            default:
                if (c == '-' || (c >= '0' && c <= '9'))
                    return parseNumber();
                throwInvalidCharacter();
            }
        }
    }

private:
    [[noreturn]] static void throwUnexpectedEnd() { throw ParserException("Unexpected end", 0); }

    /// Reports the byte at the current position; one past the end there is none, reported as 0.
    [[noreturn]] void throwInvalidCharacter() const
    {
        const int byte = m_position < m_end ? static_cast<unsigned char>(*m_position) : 0;
        throw GenericException(format("Invalid character #%d at %td", byte, m_position - m_start));
    }

    char nextChar()
    {
        if (m_position < m_end)
            return *m_position++;
        if (m_position == m_end) {
            ++m_position;
            return '\0';
        }
        throwUnexpectedEnd();
    }

    void expectLiteral(const char* rest)
    {
        for (; *rest; ++rest) {
            if (nextChar() != *rest)
                throwInvalidCharacter();
        }
    }

    void skipWhiteSpace()
    {
        // Compact text has none: one comparison settles the common case.
        while (m_position < m_end && static_cast<unsigned char>(*m_position) <= ' ' && isWhiteSpace(*m_position))
            ++m_position;
        if (m_position > m_end)
            throwUnexpectedEnd();
    }

    void enterContainer()
    {
        if (++m_depth > maxNestingDepth)
            throw ParserException(format("Nesting too deep | limit=%d", maxNestingDepth), 0);
    }

    Variant parseArray()
    {
        enterContainer();
        ++m_position;
        const size_t base = m_elements.size();
        for (;;) {
            skipWhiteSpace();
            if (m_position < m_end && *m_position == ']') {
                ++m_position;
                break;
            }
            m_elements.push_back(parseValue());
            if (!endOfElement(']'))
                break;
        }
        Variant vector =
            VariantAccess::makeVector(m_elements.data() + base, m_elements.size() - base, m_builder.document());
        m_elements.resize(base);
        --m_depth;
        return vector;
    }

    Variant parseObject()
    {
        enterContainer();
        ++m_position;
        const size_t base = m_members.size();
        for (;;) {
            skipWhiteSpace();
            if (m_position < m_end && *m_position == '}') {
                ++m_position;
                break;
            }
            // A key without escapes stays a view into the text; one with escapes lives in the
            // scratch buffer, which the value's strings reuse, so it is kept aside first.
            std::string_view key = parseStringView();
            if (key.data() == m_text.data())
                key = m_escapedKeys.emplace_back(key);
            if (m_position < m_end && *m_position == ':') [[likely]] {
                ++m_position;
            } else {
                skipWhiteSpace();
                if (nextChar() != ':')
                    throwInvalidCharacter();
            }
            Variant value = parseValue();
            m_members.emplace_back(key, std::move(value));
            if (!endOfElement('}'))
                break;
        }
        Variant map = takeSortedMembers(base);
        --m_depth;
        return map;
    }

    /// After an element or member: true for ',' (another follows), false for the closing bracket.
    bool endOfElement(char closing)
    {
        // Compact text: the separator or the bracket follows the value directly.
        if (m_position < m_end) [[likely]] {
            const char next = *m_position;
            if (next == ',' || next == closing) {
                ++m_position;
                return next == ',';
            }
        }
        skipWhiteSpace();
        if (m_position == m_end) {
            ++m_position;
            throwInvalidCharacter();
        }
        const char c = nextChar();
        if (c == ',')
            return true;
        if (c != closing)
            throwInvalidCharacter();
        return false;
    }

    /// The first eight key bytes as a big-endian number: ordering by it is byte-wise ordering
    /// except on ties, which the full comparison settles.
    static uint64_t keyPrefix(std::string_view key)
    {
        const auto* bytes = reinterpret_cast<const unsigned char*>(key.data());
        if (key.size() >= 8 && std::endian::native == std::endian::little) {
            uint64_t word;
            std::memcpy(&word, bytes, 8);
            return __builtin_bswap64(word);
        }
        const size_t count = std::min<size_t>(key.size(), 8);
        uint64_t prefix = 0;
        for (size_t i = 0; i < count; ++i)
            prefix = prefix << 8 | bytes[i];
        return count == 0 ? 0 : prefix << (8 * (8 - count));
    }

    /// Byte-wise order and equality of keys, inline: keys are mostly a few bytes long.
    static bool keyLess(std::string_view a, std::string_view b)
    {
        const size_t common = std::min(a.size(), b.size());
        for (size_t i = 0; i < common; ++i) {
            if (a[i] != b[i])
                return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
        }
        return a.size() < b.size();
    }

    void addMember(Variant::Members& members, OpenMember& member)
    {
        // A key too long for the string's own room has its characters on the heap: the document
        // frees them, as it frees no member one by one.
        // The small-string room of the standard library (libstdc++'s 15), checked where the
        // compiler can evaluate a string's capacity as a constant (older clang cannot).
        static constexpr size_t inlineKeyCapacity = 15;
#if !defined(__clang__) || __clang_major__ >= 15
        static_assert(std::string().capacity() == inlineKeyCapacity);
#endif
        const bool onHeap = member.first.size() > inlineKeyCapacity;
        if (onHeap)
            m_builder.reserveKey();
        Variant::Member& added = members.emplace_back(std::piecewise_construct, std::forward_as_tuple(member.first),
                                                      std::forward_as_tuple(std::move(member.second)));
        if (onHeap)
            m_builder.keepKey(added.first);
    }

    /// A map of the members parsed since `base`, in byte-wise key order; of a key given twice the
    /// last occurrence wins.
    Variant takeSortedMembers(size_t base)
    {
        const size_t count = m_members.size() - base;
        OpenMember* parsed = m_members.data() + base;
        Variant map = VariantAccess::emptyMap(count, m_builder.document());
        Variant::Members& members = VariantAccess::mapBlock(map)->m_members;
        bool sorted = true;
        for (size_t i = 1; i < count && sorted; ++i)
            sorted = keyLess(parsed[i - 1].first, parsed[i].first);
        if (sorted) {
            for (size_t i = 0; i < count; ++i)
                addMember(members, parsed[i]);
            m_members.resize(base);
            return map;
        }

        KeyOrder* keyOrder = m_depth < keyOrderDepths && count <= keyOrderMembers ? &m_keyOrders[m_depth] : nullptr;
        if (keyOrder != nullptr) {
            bool same = keyOrder->valid && keyOrder->keys.size() == count;
            for (size_t i = 0; i < count && same; ++i)
                same = detail::sameBytes(keyOrder->keys[i], parsed[i].first);
            if (same) {
                for (const uint32_t index : keyOrder->take)
                    addMember(members, parsed[index]);
                m_members.resize(base);
                return map;
            }
            // Kept per thread: long keys are not worth keeping (a kept order has none, so keys
            // equal to its own need no look).
            for (size_t i = 0; i < count && keyOrder != nullptr; ++i) {
                if (parsed[i].first.size() > keyOrderKeyLength)
                    keyOrder = nullptr;
            }
        }
        if (keyOrder != nullptr) {
            keyOrder->valid = false;
            keyOrder->keys.resize(count);
            for (size_t i = 0; i < count; ++i)
                keyOrder->keys[i].assign(parsed[i].first);
            keyOrder->take.clear();
        }

        m_sortKeys.resize(count);
        for (size_t i = 0; i < count; ++i)
            m_sortKeys[i] = SortKey{keyPrefix(parsed[i].first), static_cast<uint32_t>(i)};
        // Equal keys keep their text order (index), so the last of a run is the last occurrence.
        auto less = [parsed](const SortKey& a, const SortKey& b) {
            if (a.prefix != b.prefix)
                return a.prefix < b.prefix;
            const int order = parsed[a.index].first.compare(parsed[b.index].first);
            return order != 0 ? order < 0 : a.index < b.index;
        };
        if (count <= 24) {
            for (size_t i = 1; i < count; ++i) {
                const SortKey moving = m_sortKeys[i];
                size_t j = i;
                for (; j > 0 && less(moving, m_sortKeys[j - 1]); --j)
                    m_sortKeys[j] = m_sortKeys[j - 1];
                m_sortKeys[j] = moving;
            }
        } else {
            std::sort(m_sortKeys.begin(), m_sortKeys.end(), less);
        }
        for (size_t i = 0; i < count; ++i) {
            OpenMember& member = parsed[m_sortKeys[i].index];
            if (i + 1 < count && m_sortKeys[i + 1].prefix == m_sortKeys[i].prefix &&
                parsed[m_sortKeys[i + 1].index].first == member.first)
                continue;
            if (keyOrder != nullptr)
                keyOrder->take.push_back(m_sortKeys[i].index);
            addMember(members, member);
        }
        if (keyOrder != nullptr)
            keyOrder->valid = true;
        m_members.resize(base);
        return map;
    }

    uint32_t readHexUnit()
    {
        uint32_t unit = 0;
        for (int i = 0; i < 4; ++i) {
            const int digit = Vorn::detail::hexDigitValue(static_cast<unsigned char>(nextChar()));
            if (digit < 0)
                throwInvalidCharacter();
            unit = unit << 4 | static_cast<uint32_t>(digit);
        }
        return unit;
    }

    /// The content of the string at the position: a view into the text when it has no escape,
    /// else into the scratch buffer (valid until the next string is read).
    std::string_view parseStringView()
    {
        if (nextChar() != '"')
            throwInvalidCharacter();
        // Fast path: no escape before the closing quote.
        const char* run = m_position;
        m_position = detail::findQuoteOrBackslash(m_position, m_end);
        if (m_position == m_end)
            throwUnexpectedEnd();
        if (*m_position == '"')
            return std::string_view(run, static_cast<size_t>(m_position++ - run));

        std::string& text = m_text;
        text.assign(run, static_cast<size_t>(m_position - run));
        for (;;) {
            run = m_position;
            m_position = detail::findQuoteOrBackslash(m_position, m_end);
            text.append(run, static_cast<size_t>(m_position - run));
            if (m_position >= m_end)
                throwUnexpectedEnd();
            if (*m_position++ == '"')
                return text;
            parseEscape(text);
        }
    }

    void parseEscape(std::string& text)
    {
        const char letter = nextChar();
        switch (letter) {
        case '"':
        case '/':
        case '\\':
            text += letter;
            break;
        case 'b':
            text += '\b';
            break;
        case 'f':
            text += '\f';
            break;
        case 'n':
            text += '\n';
            break;
        case 'r':
            text += '\r';
            break;
        case 't':
            text += '\t';
            break;
        case 'u':
            appendCodeUnit(text, readHexUnit(), [this](uint32_t& next) {
                if (m_end - m_position < 2 || m_position[0] != '\\' || m_position[1] != 'u')
                    return false;
                m_position += 2;
                next = readHexUnit();
                return true;
            });
            break;
        default:
            throwInvalidCharacter();
        }
    }

    /// Plain decimals with at most 15 significant digits and a small exponent convert exactly
    /// as one multiplication or division by a power of ten (both operands are exact doubles, so
    /// the result is correctly rounded, as the general conversion gives). False for anything else.
    static constexpr double fastDoublePowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                  1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                  1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

    static bool fastDouble(const char* p, const char* end, double& value)
    {
        const auto& powers = fastDoublePowers;
        const bool negative = *p == '-';
        if (negative)
            ++p;
        uint64_t mantissa = 0;
        int digits = 0;
        int exponent = 0;
        const char* start = p;
        for (; p < end && *p >= '0' && *p <= '9'; ++p) {
            mantissa = mantissa * 10 + static_cast<uint64_t>(*p - '0');
            if (mantissa != 0)
                ++digits;
        }
        if (p == start)
            return false;
        if (p < end && *p == '.') {
            const char* fraction = ++p;
            for (; p < end && *p >= '0' && *p <= '9'; ++p) {
                mantissa = mantissa * 10 + static_cast<uint64_t>(*p - '0');
                if (mantissa != 0)
                    ++digits;
                --exponent;
            }
            if (p == fraction)
                return false;
        }
        if (p < end && (*p == 'e' || *p == 'E')) {
            ++p;
            bool negativeExponent = false;
            if (p < end && (*p == '+' || *p == '-'))
                negativeExponent = *p++ == '-';
            const char* exponentStart = p;
            int written = 0;
            for (; p < end && *p >= '0' && *p <= '9' && written < 1000; ++p)
                written = written * 10 + (*p - '0');
            if (p == exponentStart)
                return false;
            exponent += negativeExponent ? -written : written;
        }
        if (p != end || digits > 15 || exponent < -22 || exponent > 22)
            return false;
        double result = static_cast<double>(mantissa);
        result = exponent < 0 ? result / powers[-exponent] : result * powers[exponent];
        value = negative ? -result : result;
        return true;
    }

    static bool isDigit(char c)
    {
        return static_cast<unsigned char>(c - '0') < 10;
    }

    static constexpr uint64_t digitGroupPowers[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

    /// The value of the eight digit bytes of `word` (the first digit in the lowest byte); bytes
    /// of zero count as leading zeros.
    static uint64_t eightDigits(uint64_t word)
    {
        word = (word & 0x0F0F0F0F0F0F0F0Full) * 2561 >> 8;
        word = (word & 0x00FF00FF00FF00FFull) * 6553601 >> 16;
        return (word & 0x0000FFFF0000FFFFull) * 42949672960001ull >> 32;
    }

    /// Adds the digits from p on to the mantissa and returns the position after them. While
    /// eight bytes remain they are read as one word: the digits that start it are converted
    /// together (one dependent multiplication per group, not per digit), so a number of a few
    /// digits costs one step. A mantissa of more digits than the callers accept wraps; they
    /// discard it.
    const char* readDigits(const char* p, uint64_t& mantissa) const
    {
        if constexpr (std::endian::native == std::endian::little) {
            while (m_end - p >= 8) {
                uint64_t word;
                std::memcpy(&word, p, 8);
                // A byte is '0'..'9' exactly when its high nibble is 3 and adding 6 keeps it 3;
                // a carry out of a byte only disturbs the bytes after the first that is no digit.
                const uint64_t notDigit =
                    ((word & 0xF0F0F0F0F0F0F0F0ull) ^ 0x3030303030303030ull) |
                    (((word + 0x0606060606060606ull) & 0xF0F0F0F0F0F0F0F0ull) ^ 0x3030303030303030ull);
                if (notDigit == 0) {
                    mantissa = mantissa * 100000000 + eightDigits(word);
                    p += 8;
                    continue;
                }
                const unsigned digits = static_cast<unsigned>(std::countr_zero(notDigit)) / 8;
                if (digits != 0) {
                    // The digits moved to the top bytes, the ones below them zero.
                    mantissa = mantissa * digitGroupPowers[digits] + eightDigits(word << (64 - 8 * digits));
                    p += digits;
                }
                return p;
            }
        }
        for (; p < m_end && isDigit(*p); ++p)
            mantissa = mantissa * 10 + static_cast<uint64_t>(*p - '0');
        return p;
    }

    /// A character that continues a number token (so the plain forms below do not apply).
    static bool continuesNumber(char c)
    {
        return c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
    }

    /// One pass over the common forms: an integer of at most 18 digits, or digits '.' digits
    /// within the exact range of fastDouble. Anything else (exponents, long or malformed
    /// numbers) goes through parseNumberToken, which gives the same values and errors.
    Variant parseNumber()
    {
        const char* const begin = m_position;
        const bool negative = *begin == '-';
        const char* p = begin + (negative ? 1 : 0);
        const char* const integerStart = p;
        uint64_t mantissa = 0;
        p = readDigits(p, mantissa);
        const size_t integerDigits = static_cast<size_t>(p - integerStart);
        if (integerDigits == 0 || integerDigits > 18)
            return parseNumberToken();
        if (p == m_end || !continuesNumber(*p)) {
            m_position = p;
            const int64_t value = negative ? -static_cast<int64_t>(mantissa) : static_cast<int64_t>(mantissa);
            if (value >= INT32_MIN && value <= INT32_MAX)
                return Variant(static_cast<int>(value));
            return Variant(value);
        }
        if (*p != '.')
            return parseNumberToken();
        const char* const fraction = ++p;
        p = readDigits(p, mantissa);
        const size_t fractionDigits = static_cast<size_t>(p - fraction);
        if (fractionDigits == 0 || fractionDigits > 22 || (p < m_end && continuesNumber(*p)) ||
            (integerDigits + fractionDigits > 15 && significantDigits(integerStart, p) > 15))
            return parseNumberToken();
        m_position = p;
        if (m_numbers != nullptr && m_numbers->fractions)
            return numberAsSent(begin, p, false);
        const double result = static_cast<double>(mantissa) / fastDoublePowers[fractionDigits];
        return Variant(negative ? -result : result);
    }

    /// The number from `begin` to `end` as the text it was sent as, noted among those the reader
    /// cannot hold when it is one.
    Variant numberAsSent(const char* begin, const char* end, bool outOfRange)
    {
        Variant text =
            VariantAccess::makeString(std::string_view(begin, static_cast<size_t>(end - begin)), m_builder.document());
        if (outOfRange)
            m_numbers->outOfRange.push_back(text.string().data());
        return text;
    }

    /// Digits from the first non-zero one on, the point not counted.
    static size_t significantDigits(const char* p, const char* end)
    {
        while (p < end && (*p == '0' || *p == '.'))
            ++p;
        size_t count = 0;
        for (; p < end; ++p)
            count += *p != '.';
        return count;
    }

    /// The general form: the token of number characters, converted as a whole.
    Variant parseNumberToken()
    {
        const char* begin = m_position;
        bool isFloat = false;
        while (m_position < m_end) {
            const char c = *m_position;
            if (c >= '0' && c <= '9') {
            } else if (c == '.' || c == 'e' || c == 'E') {
                isFloat = true;
            } else if (c != '+' && c != '-') {
                break;
            }
            ++m_position;
        }
        const char* end = m_position;
        if (isFloat && m_numbers != nullptr) {
            // Kept as sent when the whole token is a number, held or not; a malformed one is refused
            // below as ever.
            double value = 0;
            const auto result = std::from_chars(begin, end, value, std::chars_format::general);
            if (result.ptr == end && (result.ec == std::errc() || result.ec == std::errc::result_out_of_range)) {
                if (result.ec == std::errc::result_out_of_range || m_numbers->fractions)
                    return numberAsSent(begin, end, result.ec == std::errc::result_out_of_range);
                return Variant(value);
            }
        }
        if (isFloat) {
            double value = 0;
            if (fastDouble(begin, end, value))
                return Variant(value);
            const auto result = std::from_chars(begin, end, value, std::chars_format::general);
            if (result.ec == std::errc::invalid_argument)
                throw ParserException("Invalid float format", EINVAL);
            if (result.ec == std::errc::result_out_of_range)
                throw ParserException("Invalid float format", ERANGE);
            if (result.ptr != end)
                throw ParserException("Invalid float format", 0);
            return Variant(value);
        }
        const char* p = begin;
        const bool negative = *p == '-';
        if (negative)
            ++p;
        if (p == end || *p < '0' || *p > '9')
            throw ParserException("Invalid integer format", EINVAL);
        const uint64_t limit = negative ? uint64_t(1) << 63 : (uint64_t(1) << 63) - 1;
        uint64_t magnitude = 0;
        for (; p < end && *p >= '0' && *p <= '9'; ++p) {
            const uint64_t digit = static_cast<uint64_t>(*p - '0');
            if (magnitude > (limit - digit) / 10) {
                if (m_numbers != nullptr && std::all_of(p, end, isDigit))
                    return numberAsSent(begin, end, true);
                throw ParserException("Invalid integer format", ERANGE);
            }
            magnitude = magnitude * 10 + digit;
        }
        if (p != end)
            throw ParserException("Invalid integer format", 0);
        const int64_t value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
        if (value >= INT32_MIN && value <= INT32_MAX)
            return Variant(static_cast<int>(value));
        return Variant(value);
    }

    const char* m_start;
    const char* m_end;
    const char* m_position;
    int m_depth = 0;
    std::vector<Variant>& m_elements;
    std::vector<OpenMember>& m_members;
    std::deque<std::string>& m_escapedKeys;
    std::vector<SortKey>& m_sortKeys;
    KeyOrder* m_keyOrders;
    DocumentBuilder& m_builder;
    /// Null unless numbers are read as sent.
    NumbersAsSent* m_numbers;
    std::string m_text;
};

[[noreturn]] void throwUndecodable(const std::string& text, char letter)
{
    throw GenericException(
        format("Json string \"%s\" can not be decoded. | error=Invalid character '%c", text.c_str(), letter));
}

} // namespace

namespace {

Variant parseText(std::string_view text, bool whole, NumbersAsSent* numbers)
{
    thread_local Parser::Scratch scratch;
    // Declared before the scratch's release: the values left there by a refused text refer to
    // the document and go first.
    DocumentBuilder builder(text.size());
    struct Release {
        Parser::Scratch& scratch;
        // Values of a failed parse are not kept, nor the room of a huge document.
        ~Release()
        {
            constexpr size_t keptCapacity = 1 << 16;
            scratch.elements.clear();
            scratch.members.clear();
            scratch.escapedKeys.clear();
            if (scratch.elements.capacity() > keptCapacity)
                std::vector<Variant>().swap(scratch.elements);
            if (scratch.members.capacity() > keptCapacity)
                std::vector<Parser::OpenMember>().swap(scratch.members);
            if (scratch.sortKeys.capacity() > keptCapacity)
                std::vector<Parser::SortKey>().swap(scratch.sortKeys);
        }
    } release{scratch};
    Parser parser(text, scratch, builder, numbers);
    Variant value = parser.parseValue();
    if (whole) {
        const char* at = parser.position();
        while (at < parser.end() && isWhiteSpace(*at))
            ++at;
        if (at < parser.end())
            throw ParserException(format("Text after the JSON value | at=%td", at - text.data()), 0);
    }
    return builder.finish(std::move(value));
}

} // namespace

Variant parse(std::string_view text)
{
    return parseText(text, false, nullptr);
}

Variant parseWhole(std::string_view text)
{
    return parseText(text, true, nullptr);
}

Variant parse(std::string_view text, NumbersAsSent& numbers)
{
    return parseText(text, false, &numbers);
}

Variant parseWhole(std::string_view text, NumbersAsSent& numbers)
{
    return parseText(text, true, &numbers);
}

bool hasTextAfterValue(std::string_view text)
{
    const char* at = text.data();
    const char* const end = at + text.size();
    const auto skipBlanks = [&] {
        while (at < end && isWhiteSpace(*at))
            ++at;
    };
    // From an opening quote to just past the closing one (or the end).
    const auto skipString = [&] {
        for (++at; at < end; ++at) {
            if (*at == '\\') {
                ++at;
            } else if (*at == '"') {
                ++at;
                return;
            }
        }
    };
    skipBlanks();
    if (at == end)
        return false;
    if (*at == '"') {
        skipString();
    } else if (*at == '{' || *at == '[') {
        int depth = 0;
        while (at < end) {
            const char c = *at;
            if (c == '"') {
                skipString();
                continue;
            }
            ++at;
            if (c == '{' || c == '[') {
                ++depth;
            } else if ((c == '}' || c == ']') && --depth == 0) {
                break;
            }
        }
    } else {
        // A literal or a number (the characters one can hold); text that starts no value is its
        // parser's to refuse.
        const std::string_view rest(at, static_cast<size_t>(end - at));
        bool literal = false;
        for (const std::string_view word :
             {std::string_view("true"), std::string_view("false"), std::string_view("null")}) {
            if (rest.substr(0, word.size()) == word) {
                at += word.size();
                literal = true;
                break;
            }
        }
        if (!literal) {
            const char* const start = at;
            while (at < end && std::string_view("0123456789+-.eE").find(*at) != std::string_view::npos)
                ++at;
            if (at == start)
                return false;
        }
    }
    skipBlanks();
    return at < end;
}

namespace {

/// The first byte from `at` on that is one of `set` (its NUL not counted), or `end`: sixteen bytes
/// at a time, as every parameter text of the bus is scanned for its depth.
template <size_t N> const char* findAnyOf(const char* at, const char* end, const char (&set)[N])
{
#if defined(__SSE2__)
    while (end - at >= 16) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        __m128i hits = _mm_cmpeq_epi8(chunk, _mm_set1_epi8(set[0]));
        for (size_t i = 1; i + 1 < N; ++i)
            hits = _mm_or_si128(hits, _mm_cmpeq_epi8(chunk, _mm_set1_epi8(set[i])));
        if (const int mask = _mm_movemask_epi8(hits); mask != 0)
            return at + std::countr_zero(static_cast<unsigned>(mask));
        at += 16;
    }
#endif
    for (; at < end; ++at) {
        for (size_t i = 0; i + 1 < N; ++i) {
            if (*at == set[i])
                return at;
        }
    }
    return end;
}

} // namespace

bool nestsDeeperThan(std::string_view text, int limit)
{
    // Each level opens with a byte of its own: a text no longer than the limit cannot pass it, and
    // most calls of the bus are that short.
    if (text.size() <= static_cast<size_t>(std::max(limit, 0)))
        return false;
    int depth = 0;
    const char* at = text.data();
    const char* const end = at + text.size();
    for (;;) {
        at = findAnyOf(at, end, "\"{}[]");
        if (at == end)
            return false;
        const char c = *at++;
        if (c == '"') {
            // To the closing quote, past escaped characters; an unterminated string is its parser's
            // to refuse.
            for (;;) {
                at = findAnyOf(at, end, "\"\\");
                if (at == end)
                    return false;
                if (*at == '"') {
                    ++at;
                    break;
                }
                at += end - at >= 2 ? 2 : 1;
            }
        } else if (c == '{' || c == '[') {
            if (++depth > limit)
                return true;
        } else {
            --depth;
        }
    }
}

Variant parse(const std::string& text)
{
    return parse(std::string_view(text));
}

std::string decodeJsonString(const std::string& text)
{
    const char* p = text.c_str();
    const char* const end = p + std::strlen(p);
    std::string out;
    out.reserve(static_cast<size_t>(end - p));
    auto readUnit = [&](const char* digits, uint32_t& unit) {
        unit = 0;
        for (int i = 0; i < 4; ++i) {
            const int digit = Vorn::detail::hexDigitValue(static_cast<unsigned char>(digits[i]));
            if (digit < 0)
                throwUndecodable(text, 'u');
            unit = unit << 4 | static_cast<uint32_t>(digit);
        }
    };
    while (p < end) {
        if (*p != '\\') {
            out += *p++;
            continue;
        }
        const char letter = ++p < end ? *p++ : '\0';
        switch (letter) {
        case '"':
        case '/':
        case '\\':
            out += letter;
            break;
        case 'b':
            out += '\b';
            break;
        case 'f':
            out += '\f';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case 'u': {
            if (end - p < 4)
                throwUndecodable(text, '\0');
            uint32_t unit = 0;
            readUnit(p, unit);
            p += 4;
            appendCodeUnit(out, unit, [&](uint32_t& next) {
                if (end - p < 6 || p[0] != '\\' || p[1] != 'u')
                    return false;
                readUnit(p + 2, next);
                p += 6;
                return true;
            });
            break;
        }
        default:
            throwUndecodable(text, letter);
        }
    }
    return out;
}

} // namespace Json
} // namespace Vorn
