#include <Vorn/Uuid.h>

#include <openssl/rand.h>
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Security/Hash/Md5.h>

#include <chrono>
#include <mutex>

namespace Vorn::Uuid {

namespace {

constexpr size_t BinarySize = 16;
constexpr size_t TextSize = 36;

bool isSeparatorPosition(size_t i)
{
    return i == 8 || i == 13 || i == 18 || i == 23;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string randomBytes(size_t count)
{
    std::string bytes(count, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1)
        throw GenericException(format("UUID creation failed | error=%d", -1));
    return bytes;
}

void setVersionAndVariant(std::string& uuid, int version)
{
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
    int high = -1;
    for (size_t i = 0; i < TextSize; ++i) {
        if (isSeparatorPosition(i)) {
            if (text[i] != '-')
                throw GenericException(format("Invalid ASCII UUID | position=%zu", i));
            continue;
        }
        const int value = hexValue(text[i]);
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
    setVersionAndVariant(uuid, 4);
    return uuid;
}

std::string createSequential()
{
    // 100-ns intervals since 1582-10-15, the epoch of time-based UUIDs.
    constexpr uint64_t GregorianOffset = 0x01B21DD213814000ULL;
    static std::mutex mutex;
    static uint64_t lastTimestamp = 0;
    static const std::string node = [] {
        std::string n = randomBytes(8);
        n[2] = static_cast<char>(static_cast<unsigned char>(n[2]) | 0x01); // multicast bit: not a real MAC
        return n;
    }();
    uint64_t timestamp;
    {
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        timestamp = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100) +
                    GregorianOffset;
        std::lock_guard lock(mutex);
        if (timestamp <= lastTimestamp)
            timestamp = lastTimestamp + 1;
        lastTimestamp = timestamp;
    }
    std::string uuid(BinarySize, '\0');
    const uint32_t timeLow = static_cast<uint32_t>(timestamp);
    const uint16_t timeMid = static_cast<uint16_t>(timestamp >> 32);
    const uint16_t timeHigh = static_cast<uint16_t>((timestamp >> 48) & 0x0FFF);
    for (int i = 0; i < 4; ++i)
        uuid[i] = static_cast<char>(timeLow >> (24 - 8 * i));
    uuid[4] = static_cast<char>(timeMid >> 8);
    uuid[5] = static_cast<char>(timeMid);
    uuid[6] = static_cast<char>(timeHigh >> 8);
    uuid[7] = static_cast<char>(timeHigh);
    // Clock sequence and node stay fixed for the process.
    for (int i = 0; i < 8; ++i)
        uuid[8 + i] = node[i];
    setVersionAndVariant(uuid, 1);
    return uuid;
}

std::string asciiFromString(const std::string& text)
{
    Security::Hash::Md5 md5;
    md5.add(text);
    const Security::Hash::Hash digest = md5.hash();
    return binaryToAscii(std::string(reinterpret_cast<const char*>(digest.hash()), BinarySize));
}

} // namespace Vorn::Uuid
