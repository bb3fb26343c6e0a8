/*
 * Tests the Md5, Sha1 and Sha256 hash functions. add() feeds text or bytes and returns the
 * function for chaining, and hash() finishes it once, giving a Hash that prints as hex or Base64.
 * The tests check known vectors, independence of copies, moves and assignments, construction
 * errors for wrong names and lengths, agreement with openssl dgst on a file of more than 3 MiB,
 * and, through a separate probe program, that no OpenSSL allocation is left behind.
 */
#include <Vorn/Exception.h>
#include <Vorn/Security/Hash/Md5.h>
#include <Vorn/Security/Hash/Sha1.h>
#include <Vorn/Security/Hash/Sha256.h>

#include "OpensslCli.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <random>

using namespace Vorn::Security::Hash;

namespace {

// Exposes the protected naming constructor, as a plug-in's own digest class would.
class NamedHash : public HashFunction {
public:
    // Passes a digest name and length straight to the protected HashFunction constructor, which
    // checks them.
    NamedHash(const std::string& name, int length) : HashFunction(name, length) {}
};

// Takes the function by value, so hash() finishes only this copy.
std::string hexOf(HashFunction function, const std::string& text)
{
    return function.add(text).hash().toHex();
}

} // namespace

TEST(HashTest, KnownVectors)
{
    struct Case {
        const char* digest;
        std::string input;
        const char* hex;
    };
    const std::string million(1000000, 'a');
    const Case cases[] = {
        // RFC 1321 test suite
        {"MD5", "", "d41d8cd98f00b204e9800998ecf8427e"},
        {"MD5", "a", "0cc175b9c0f1b6a831c399e269772661"},
        {"MD5", "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"MD5", "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"MD5", "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"MD5", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"MD5", "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        // FIPS 180 examples
        {"SHA1", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"SHA1", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"SHA1", million, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {"SHA256", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"SHA256", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"SHA256", million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.digest) + " " + c.input.substr(0, 20));
        std::string hex;
        if (std::string(c.digest) == "MD5")
            hex = hexOf(Md5(), c.input);
        else if (std::string(c.digest) == "SHA1")
            hex = hexOf(Sha1(), c.input);
        else
            hex = hexOf(Sha256(), c.input);
        EXPECT_EQ(hex, c.hex);
    }
}

TEST(HashTest, Base64AndSizes)
{
    // MD5 digests are 16 bytes. A 32-byte digest prints as 64 hex characters.
    Hash md5 = Md5().add("abc").hash();
    EXPECT_EQ(md5.size(), 16);
    EXPECT_EQ(md5.toBase64(), "kAFQmDzST7DWlj99KOF/cg==");
    // A name and length pair that the digest accepts builds a working function.
    Hash sha = NamedHash("SHA256", 32).add("abc").hash();
    EXPECT_EQ(sha.toHex().size(), 64u);
    EXPECT_EQ(sha.toBase64(), "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
}

TEST(HashTest, PiecesEqualWholeAndCopiesAreIndependent)
{
    Md5 whole;
    whole.add("message digest");
    Md5 pieces;
    // Bytes given as a pointer and length count the same as the equal string.
    pieces.add("message ").add(reinterpret_cast<const unsigned char*>("digest"), 6);
    EXPECT_EQ(pieces.hash().toHex(), whole.hash().toHex());

    // A copy continues from the same state; feeding one must not change the other.
    Md5 original;
    original.add("message ");
    Md5 copy(original);
    copy.add("digest");
    // Feeding original after the copy was made must not reach the copy.
    original.add("xyz");
    EXPECT_EQ(copy.hash().toHex(), "f96b697d7cb7938d525a2f31aaf161d0");
    EXPECT_EQ(original.hash().toHex(), Md5().add("message xyz").hash().toHex());

    Md5 assigned;
    assigned.add("unrelated");
    Md5 source;
    source.add("a");
    // Assignment drops the "unrelated" state and takes over the state of "a".
    assigned = source;
    // Moving source after it was copied from leaves both results holding the state of "a".
    Md5 moved(std::move(source));
    EXPECT_EQ(assigned.hash().toHex(), "0cc175b9c0f1b6a831c399e269772661");
    EXPECT_EQ(moved.hash().toHex(), "0cc175b9c0f1b6a831c399e269772661");
}

TEST(HashTest, ConstructionAndUseErrors)
{
    struct Case {
        const char* name;
        int length;
    };
    // Unknown digest, a length that is not the digest's, a length beyond the buffer.
    for (const Case& c : {Case{"NO-SUCH-DIGEST", 16}, {"MD5", 32}, {"MD5", 8}, {"SHA512", 80}}) {
        SCOPED_TRACE(c.name);
        try {
            // Each case must throw a GenericException naming the digest. Reaching FAIL means it
            // was constructed.
            NamedHash function(c.name, c.length);
            FAIL() << "constructed";
        } catch (const Vorn::GenericException& e) {
            EXPECT_EQ(std::string(e.what()), std::string(c.name) + " initialization failed");
        }
    }
    Md5 finished;
    finished.hash();
    // hash() finishes the function, so a second hash() or any later add() throws.
    EXPECT_THROW(finished.hash(), Vorn::GenericException);
    EXPECT_THROW(finished.add("more"), Vorn::GenericException);
}

TEST(HashTest, AgreesWithOpensslDgstOnAFile)
{
    Vorn::Test::TempDir dir;
    // More than 3 MiB, filled from a generator with a fixed seed so that every run hashes the same
    // content.
    std::string content(3 * 1024 * 1024 + 17, '\0');
    std::mt19937 random(42);
    for (char& c : content)
        c = static_cast<char>(random());
    Vorn::Test::writeFile(dir / "data.bin", content);

    struct Case {
        const char* flag;
        std::string hex;
    };
    // Fed in uneven pieces, as a stream reader would.
    auto feed = [&content](HashFunction&& function) {
        // 65521 is not a multiple of 64, so pieces do not line up with the 64-byte blocks of these
        // digests, and the last piece is shorter.
        for (size_t offset = 0; offset < content.size(); offset += 65521)
            function.add(std::string_view(content).substr(offset, 65521));
        return function.hash().toHex();
    };
    // feed takes a temporary, so each digest is built, fed and finished inside the call.
    for (const Case& c : {Case{"-md5", feed(Md5())}, {"-sha1", feed(Sha1())}, {"-sha256", feed(Sha256())}}) {
        SCOPED_TRACE(c.flag);
        auto result = Vorn::Test::runOpenssl({"dgst", c.flag, "-r", (dir / "data.bin").string()});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        // With -r the output is the hex digest, a space, then the file name. Only the part before
        // the space is compared.
        EXPECT_EQ(result.out.substr(0, result.out.find(' ')), c.hex);
    }
}

TEST(HashTest, DigestsReleaseTheirContexts)
{
    // A thousand rounds of digests, copies, moves and unfinished digests leave no OpenSSL
    // allocation behind.
    const std::string probe =
        (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "vorn_hash_alloc_probe").string();
    auto result = Vorn::Test::runChild({probe});
    // Exit code 77 means the probe could not replace the allocator, so the test is skipped rather
    // than failed.
    if (result.exitCode == 77)
        GTEST_SKIP() << "OpenSSL's allocator could not be replaced in the probe";
    ASSERT_EQ(result.exitCode, 0) << result.err;
    size_t before = 0;
    size_t after = 0;
    // The probe prints two counts, before and after its rounds, and both must be read.
    ASSERT_EQ(std::sscanf(result.out.c_str(), "%zu %zu", &before, &after), 2) << result.out;
    EXPECT_EQ(after, before);
}
