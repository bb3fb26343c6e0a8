/*
 * Creates and converts UUIDs held as 16 raw bytes in a std::string. createRandom fills all bytes
 * from OpenSSL's RAND_bytes, createSequential builds a time-ordered id under a process-wide mutex,
 * and both then stamp the version and variant bits. binaryToAscii and asciiToBinary convert
 * between the raw form and the 36-character hyphenated text, each passing an empty string through
 * as empty; asciiFromString returns text made from an MD5 digest.
 */
#include <Vorn/Uuid.h>

#include <openssl/rand.h>
#include <Vorn/detail/Hex.h>
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Security/Hash/Md5.h>

#include <chrono>
#include <mutex>

namespace Vorn::Uuid {

namespace {

constexpr size_t BinarySize = 16;
constexpr size_t TextSize = 36;

// Hyphen positions of the 8-4-4-4-12 text layout.
bool isSeparatorPosition(size_t i)
{
    return i == 8 || i == 13 || i == 18 || i == 23;
}

std::string randomBytes(size_t count)
{
    std::string bytes(count, '\0');
    // A failed RAND_bytes throws instead of handing back the zero-filled buffer.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1)
        throw GenericException(format("UUID creation failed | error=%d", -1));
    return bytes;
}

void setVersionAndVariant(std::string& uuid, int version)
{
    // Byte 6's high nibble becomes the version (4 or 7 here); byte 8's top two bits become binary
    // 10, the variant.
    uuid[6] = static_cast<char>((static_cast<unsigned char>(uuid[6]) & 0x0F) | (version << 4));
    uuid[8] = static_cast<char>((static_cast<unsigned char>(uuid[8]) & 0x3F) | 0x80);
}

} // namespace

std::string binaryToAscii(const std::string& binary)
{
    if (binary.empty())
        return {};
    if (binary.size() != BinarySize)
        throw GenericException(format("Invalid binary UUID size %zu. It must be 16 bytes.", binary.size()));
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(TextSize);
    for (size_t i = 0; i < BinarySize; ++i) {
        // Hyphens go before bytes 4, 6, 8 and 10, giving groups of 8, 4, 4, 4 and 12 hex digits.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text += '-';
        const auto byte = static_cast<unsigned char>(binary[i]);
        text += digits[byte >> 4];
        text += digits[byte & 0x0F];
    }
    return text;
}

std::string asciiToBinary(const std::string& text)
{
    if (text.empty())
        return {};
    if (text.size() != TextSize)
        throw GenericException(format("Invalid ASCII UUID size %zu. It must be 36 bytes.", text.size()));
    std::string binary;
    binary.reserve(BinarySize);
    // high holds the first digit of a pair until its second arrives; the two form one byte.
    int high = -1;
    for (size_t i = 0; i < TextSize; ++i) {
        if (isSeparatorPosition(i)) {
            if (text[i] != '-')
                throw GenericException(format("Invalid ASCII UUID | position=%zu", i));
            continue;
        }
        const int value = detail::hexDigitValue(static_cast<unsigned char>(text[i]));
        if (value < 0)
            throw GenericException(format("Invalid ASCII UUID | position=%zu", i));
        if (high < 0) {
            high = value;
        } else {
            binary += static_cast<char>((high << 4) | value);
            high = -1;
        }
    }
    return binary;
}

std::string createRandom()
{
    std::string uuid = randomBytes(BinarySize);
    // The remaining 122 of the 128 bits stay random.
    setVersionAndVariant(uuid, 4);
    return uuid;
}

std::string createSequential()
{
    // Version 7: 48 bits of Unix time in milliseconds, then a 42-bit counter (the 12 bits of
    // rand_a and the top 30 of rand_b) that starts at a random value below half its range in each
    // new millisecond and counts up within it, then 32 random bits. Ids of this process therefore
    // sort in the order they were made, also when the clock stands still or steps back.
    constexpr int CounterBits = 42;
    static std::mutex mutex;
    static uint64_t lastMs = 0;
    static uint64_t counter = 0;
    // Drawn outside the lock: bytes 0 to 5 seed the counter in a new millisecond and bytes 6 to 9
    // fill the tail.
    const std::string random = randomBytes(10);
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const uint64_t nowMs = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
    uint64_t ms;
    uint64_t sequence;
    {
        std::lock_guard lock(mutex);
        if (nowMs > lastMs) {
            lastMs = nowMs;
            counter = 0;
            for (int i = 0; i < 6; ++i)
                counter = (counter << 8) | static_cast<unsigned char>(random[i]);
            // Masking to 41 bits keeps the start below 2^41, so at least 2^41 increments fit
            // before the 42-bit counter runs out in the same millisecond.
            counter &= (uint64_t(1) << (CounterBits - 1)) - 1;
        } else if (++counter >> CounterBits) {
            // The counter ran out within one millisecond: borrow the next one.
            ++lastMs;
            counter = 0;
        }
        ms = lastMs;
        sequence = counter;
    }
    std::string uuid(BinarySize, '\0');
    // The 48-bit millisecond time goes big-endian into bytes 0 to 5, so byte order follows time
    // order.
    for (int i = 0; i < 6; ++i)
        uuid[i] = static_cast<char>(ms >> (40 - 8 * i));
    // The counter's top 12 bits fill byte 6's low nibble and byte 7; its low 30 fill byte 8's low
    // six bits and bytes 9 to 11, leaving room for the version and variant bits.
    uuid[6] = static_cast<char>((sequence >> 38) & 0x0F);
    uuid[7] = static_cast<char>(sequence >> 30);
    uuid[8] = static_cast<char>((sequence >> 24) & 0x3F);
    uuid[9] = static_cast<char>(sequence >> 16);
    uuid[10] = static_cast<char>(sequence >> 8);
    uuid[11] = static_cast<char>(sequence);
    for (int i = 0; i < 4; ++i)
        uuid[12 + i] = random[6 + i];
    setVersionAndVariant(uuid, 7);
    return uuid;
}

std::string asciiFromString(const std::string& text)
{
    Security::Hash::Md5 md5;
    md5.add(text);
    const Security::Hash::Hash digest = md5.hash();
    // The digest's 16 bytes are shown as they are, with no version or variant bits set.
    return binaryToAscii(std::string(reinterpret_cast<const char*>(digest.hash()), BinarySize));
}

} // namespace Vorn::Uuid
