/*
 * Encodes bytes as Base64 with "=" padding and decodes such text back, throwing a GenericException
 * that gives the position of the first bad character. Decoding looks each byte up in a 256-entry
 * table built at compile time, which gives a character's 6-bit value, Skip for a blank or Invalid.
 * Every four characters fill a 24-bit group that becomes three bytes; a trailing group of two or
 * three characters gives one or two bytes, with or without padding.
 */
#include <Vorn/Encoding/Base64.h>
#include <Vorn/Exception.h>
#include <Vorn/Format.h>

#include <array>

namespace Vorn::Encoding {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Both markers lie outside 0 to 63, so one lookup tells a digit from a blank or anything else.
constexpr signed char Skip = -2;
constexpr signed char Invalid = -1;

constexpr std::array<signed char, 256> makeDecodeTable()
{
    std::array<signed char, 256> table{};
    for (auto& value : table)
        value = Invalid;
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
    for (unsigned char blank : {' ', '\t', '\r', '\n'})
        table[blank] = Skip;
    return table;
}

constexpr std::array<signed char, 256> decodeTable = makeDecodeTable();

[[noreturn]] void throwInvalid(size_t position)
{
    throw GenericException(format("Invalid Base64 text | position=%zu", position));
}

} // namespace

std::string base64Encode(const unsigned char* data, size_t size)
{
    std::string out;
    // Each started group of three bytes takes four characters: 5 bytes reserve 4 * ((5 + 2) / 3) =
    // 8.
    out.reserve(4 * ((size + 2) / 3));
    size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const unsigned group = (unsigned(data[i]) << 16) | (unsigned(data[i + 1]) << 8) | data[i + 2];
        out += alphabet[(group >> 18) & 63];
        out += alphabet[(group >> 12) & 63];
        out += alphabet[(group >> 6) & 63];
        out += alphabet[group & 63];
    }
    // One byte left: its 8 bits fill two characters, the second zero-padded, then "==". "M" (0x4D)
    // gives 19 and 16, "TQ==".
    if (size - i == 1) {
        const unsigned group = unsigned(data[i]) << 16;
        out += alphabet[(group >> 18) & 63];
        out += alphabet[(group >> 12) & 63];
        out += "==";
    } else if (size - i == 2) {
        const unsigned group = (unsigned(data[i]) << 16) | (unsigned(data[i + 1]) << 8);
        out += alphabet[(group >> 18) & 63];
        out += alphabet[(group >> 12) & 63];
        out += alphabet[(group >> 6) & 63];
        out += '=';
    }
    return out;
}

std::string base64Decode(const std::string& text)
{
    std::string out;
    // The extra 2 leaves room for the bytes of a trailing partial group.
    out.reserve(text.size() / 4 * 3 + 2);
    unsigned group = 0;
    int count = 0;   // characters of the current group
    int padding = 0; // "=" seen; only blanks and more padding may follow
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const signed char value = decodeTable[c];
        if (value == Skip)
            continue;
        // In "TQ==" the first "=" comes at count 2 and the second at count + padding 3; a third
        // would reach 4 and throw, and "T=" throws at once.
        if (c == '=') {
            // Padding completes a group of two or three characters to four.
            if (count < 2 || count + padding >= 4)
                throwInvalid(i);
            ++padding;
            continue;
        }
        // Once padding began, only blanks and more "=" may follow.
        if (value == Invalid || padding > 0)
            throwInvalid(i);
        group = (group << 6) | static_cast<unsigned>(value);
        if (++count == 4) {
            out += static_cast<char>(group >> 16);
            out += static_cast<char>(group >> 8);
            out += static_cast<char>(group);
            group = 0;
            count = 0;
        }
    }
    // A single leftover character holds only 6 bits, less than a byte.
    if (count == 1)
        throwInvalid(text.size());
    // Two characters hold 12 bits: the top 8 are a byte and the low 4 are dropped. Three hold 18,
    // giving two bytes and dropping 2. "TQ" decodes as "TQ==" does.
    if (count == 2) {
        out += static_cast<char>(group >> 4);
    } else if (count == 3) {
        out += static_cast<char>(group >> 10);
        out += static_cast<char>(group >> 2);
    }
    return out;
}

} // namespace Vorn::Encoding
