#pragma once

// Word-at-a-time byte searches and comparisons for the JSON reader and writer and the Variant's
// member lookup (internal).

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Vorn::Json::detail {

constexpr uint64_t ones = 0x0101010101010101ull;
constexpr uint64_t highBits = 0x8080808080808080ull;

template <class Word> inline Word loadWord(const char* p)
{
    Word word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

/// Whether a and b hold the same bytes, inline: keys are mostly a few bytes long, and a call of
/// memcmp costs more than the comparison. Compares whole words, the last one overlapping the one
/// before (never past either).
inline bool sameBytes(std::string_view a, std::string_view b)
{
    const size_t size = a.size();
    if (size != b.size())
        return false;
    const char* x = a.data();
    const char* y = b.data();
    if (size >= 8) {
        for (size_t i = 0; i + 8 < size; i += 8) {
            if (loadWord<uint64_t>(x + i) != loadWord<uint64_t>(y + i))
                return false;
        }
        return loadWord<uint64_t>(x + size - 8) == loadWord<uint64_t>(y + size - 8);
    }
    if (size >= 4)
        return loadWord<uint32_t>(x) == loadWord<uint32_t>(y) &&
               loadWord<uint32_t>(x + size - 4) == loadWord<uint32_t>(y + size - 4);
    for (size_t i = 0; i < size; ++i) {
        if (x[i] != y[i])
            return false;
    }
    return true;
}

/// High bit set in each byte of x equal to b; the lowest flagged byte is always a true match.
inline uint64_t bytesEqual(uint64_t x, unsigned char b)
{
    const uint64_t y = x ^ (ones * b);
    return (y - ones) & ~y & highBits;
}

/// High bit set in each byte of x below n (n <= 128); the lowest flagged byte is a true match.
inline uint64_t bytesBelow(uint64_t x, unsigned char n)
{
    return (x - ones * n) & ~x & highBits;
}

/// The first byte in [p, end) that is '"' or '\\', or end.
inline const char* findQuoteOrBackslash(const char* p, const char* end)
{
#if defined(__SSE2__)
    // Sixteen bytes a step (every x86-64 processor has SSE2): long strings take half the steps.
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    while (end - p >= 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const int found =
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)));
        if (found != 0)
            return p + std::countr_zero(static_cast<unsigned>(found));
        p += 16;
    }
#endif
    if constexpr (std::endian::native == std::endian::little) {
        while (end - p >= 8) {
            uint64_t word;
            std::memcpy(&word, p, 8);
            const uint64_t found = bytesEqual(word, '"') | bytesEqual(word, '\\');
            if (found)
                return p + std::countr_zero(found) / 8;
            p += 8;
        }
    }
    while (p < end && *p != '"' && *p != '\\')
        ++p;
    return p;
}

/// The first byte in [p, end) that a JSON string literal must escape, or end.
inline const char* findByteToEscape(const char* p, const char* end)
{
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i lastControl = _mm_set1_epi8(0x1F);
    while (end - p >= 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // A byte is a control byte when the unsigned maximum with 0x1F leaves 0x1F.
        const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(bytes, lastControl), lastControl);
        const int found = _mm_movemask_epi8(
            _mm_or_si128(control, _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash))));
        if (found != 0)
            return p + std::countr_zero(static_cast<unsigned>(found));
        p += 16;
    }
#endif
    if constexpr (std::endian::native == std::endian::little) {
        while (end - p >= 8) {
            uint64_t word;
            std::memcpy(&word, p, 8);
            const uint64_t found = bytesEqual(word, '"') | bytesEqual(word, '\\') | bytesBelow(word, 0x20);
            if (found)
                return p + std::countr_zero(found) / 8;
            p += 8;
        }
    }
    while (p < end && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20)
        ++p;
    return p;
}

} // namespace Vorn::Json::detail
