#include <chrono>
#include <gtest/gtest.h>
#include <support/TestSupport.h>
#include <Vorn/Format.h>
#include <Vorn/Uuid.h>

#include <unordered_set>

using namespace Vorn;
using Vorn::Test::messageOf;

TEST(UuidTest, ConvertsBetweenForms)
{
    std::string bytes;
    for (int i = 0; i < 16; ++i)
        bytes += static_cast<char>(i);
    EXPECT_EQ(Uuid::binaryToAscii(bytes), "00010203-0405-0607-0809-0a0b0c0d0e0f");
    EXPECT_EQ(Uuid::asciiToBinary("00010203-0405-0607-0809-0A0B0C0D0E0F"), bytes);
    EXPECT_EQ(Uuid::binaryToAscii(Uuid::asciiToBinary("ABCDEF01-2345-6789-abcd-ef0123456789")),
              "abcdef01-2345-6789-abcd-ef0123456789");
    EXPECT_EQ(Uuid::binaryToAscii(""), "");
    EXPECT_EQ(Uuid::asciiToBinary(""), "");
}

TEST(UuidTest, RefusesBadInput)
{
    struct Case {
        std::string text;
        std::string message;
    };
    for (const Case& c : {
             Case{std::string(35, '0'), "Invalid ASCII UUID size 35. It must be 36 bytes."},
             {std::string(37, '0'), "Invalid ASCII UUID size 37. It must be 36 bytes."},
             {"00010203x0405-0607-0809-0a0b0c0d0e0f", "Invalid ASCII UUID | position=8"},
             {"00010203-0405-0607-0809-0a0b0c0d0e0g", "Invalid ASCII UUID | position=35"},
             {"0001020 -0405-0607-0809-0a0b0c0d0e0f", "Invalid ASCII UUID | position=7"},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(messageOf([&] { Uuid::asciiToBinary(c.text); }), c.message);
    }
    EXPECT_EQ(messageOf([] { Uuid::binaryToAscii(std::string(15, 'a')); }),
              "Invalid binary UUID size 15. It must be 16 bytes.");
}

TEST(UuidTest, FromStringIsTheMd5OfTheText)
{
    for (const std::string text : {"", "hello", "Vorn \xc3\xa9t\xc3\xa9"}) {
        const auto md5 = Vorn::Test::runChild({"/usr/bin/md5sum"}, {}, text);
        ASSERT_EQ(md5.exitCode, 0);
        ASSERT_GE(md5.out.size(), 32u);
        const char* digest = md5.out.c_str();
        const std::string hex =
            Vorn::format("%.8s-%.4s-%.4s-%.4s-%.12s", digest, digest + 8, digest + 12, digest + 16, digest + 20);
        EXPECT_EQ(Uuid::asciiFromString(text), hex);
    }
    EXPECT_EQ(Uuid::asciiFromString(""), "d41d8cd9-8f00-b204-e980-0998ecf8427e");
}

TEST(UuidTest, RandomAndSequentialCarryVersionAndVariant)
{
    std::unordered_set<std::string> seen;
    for (int i = 0; i < 100000; ++i) {
        const std::string uuid = Uuid::createRandom();
        ASSERT_EQ(uuid.size(), 16u);
        ASSERT_EQ(static_cast<unsigned char>(uuid[6]) >> 4, 4);
        ASSERT_EQ(static_cast<unsigned char>(uuid[8]) & 0xC0, 0x80);
        ASSERT_TRUE(seen.insert(uuid).second);
    }
    // Time-ordered (version 7): the first 48 bits are the Unix time in ms, and each id sorts after
    // the one before, also many within one millisecond.
    const auto msNow = [] {
        return static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
    };
    const uint64_t before = msNow();
    std::string previous;
    for (int i = 0; i < 100000; ++i) {
        const std::string uuid = Uuid::createSequential();
        const std::string text = Uuid::binaryToAscii(uuid);
        ASSERT_EQ(text[14], '7');
        ASSERT_EQ(static_cast<unsigned char>(uuid[8]) & 0xC0, 0x80);
        ASSERT_GT(text, previous);
        previous = text;
    }
    uint64_t stamp = 0;
    for (int i = 0; i < 6; ++i)
        stamp = (stamp << 8) | static_cast<unsigned char>(Uuid::asciiToBinary(previous)[i]);
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, msNow() + 1);
}
