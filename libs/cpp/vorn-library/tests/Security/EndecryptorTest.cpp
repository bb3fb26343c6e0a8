/*
 * Tests AES-256-CBC stream encryption. EncryptStream and DecryptStream wrap a StringStream around
 * an Encryptor or Decryptor built from options(), and their output is compared with the openssl
 * enc command in both directions. Further tests cover reads of every size, seeking in the
 * decrypted stream, error messages, resuming encryption inside an existing ciphertext, PBKDF2 key
 * derivation against openssl kdf, and windows mapped from an encrypted file. The encrypt() helper
 * closes the stream before reading the target, because close() writes the final padded block.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <support/TestSupport.h>
#include <Vorn/Exception.h>
#include <Vorn/IO/FileStream.h>
#include <Vorn/IO/StringStream.h>
#include <Vorn/Security/Endecryptor/Decryptor.h>
#include <Vorn/Security/Endecryptor/DecryptStream.h>
#include <Vorn/Security/Endecryptor/EncryptedMemoryMappedFile.h>
#include <Vorn/Security/Endecryptor/Encryptor.h>
#include <Vorn/Security/Endecryptor/EncryptStream.h>
#include <Vorn/Security/Endecryptor/Utils.h>

using namespace Vorn::Security::Endecryptor;
using Vorn::IO::SeekMode;
using Vorn::Test::messageOf;

namespace {

// 32 bytes for the AES-256 key and 16 for the CBC IV. hex() turns them into the -K and -iv
// arguments of openssl enc.
const std::string Key = "0123456789abcdef0123456789abcdef";
const std::string Iv = "fedcba9876543210";

// Two lowercase hex digits per byte, high nibble first: byte 0x3a gives "3a".
std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

Options options()
{
    // 0 selects the algorithm the tests use. FailuresAndClosing shows that 1 is refused.
    return Options{0, Key, Iv};
}

std::string plaintext(size_t size)
{
    // i * 7 alone repeats every 256 bytes. Adding i / 251 shifts the pattern slowly, so long texts
    // do not repeat exactly.
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return text;
}

std::string encrypt(const std::string& plain)
{
    std::string cipher;
    Vorn::IO::StringStream target(cipher);
    {
        // The inner block ends the stream's life before target is read back.
        EncryptStream stream(target, std::make_unique<Encryptor>(options()));
        stream.write(plain.data(), plain.size());
        stream.close();
    }
    target.seek(0, SeekMode::BEGIN);
    return target.toString();
}

Vorn::Test::ChildResult opensslEnc(bool decrypt, const std::string& input)
{
    std::vector<std::string> argv = {"/usr/bin/openssl", "enc", "-aes-256-cbc", "-K", hex(Key), "-iv", hex(Iv)};
    if (decrypt)
        argv.push_back("-d");
    // The input is sent to the child's standard input, and its output is returned in out.
    return Vorn::Test::runChild(argv, {}, input);
}

} // namespace

TEST(EndecryptorTest, AgreesWithOpensslEnc)
{
    for (size_t size : {0u, 1u, 15u, 16u, 17u, 100000u}) {
        SCOPED_TRACE(size);
        const std::string plain = plaintext(size);
        const std::string cipher = encrypt(plain);
        // Padding always adds 1 to 16 bytes: sizes 0 and 15 give 16, 16 and 17 give 32.
        EXPECT_EQ(cipher.size(), (size / 16 + 1) * 16);
        const auto decrypted = opensslEnc(true, cipher);
        ASSERT_EQ(decrypted.exitCode, 0) << decrypted.err;
        EXPECT_TRUE(decrypted.out == plain);

        const auto encrypted = opensslEnc(false, plain);
        ASSERT_EQ(encrypted.exitCode, 0);
        // The same key and IV give the same ciphertext, so openssl's output must match byte for
        // byte.
        EXPECT_TRUE(encrypted.out == cipher);
    }
}

TEST(EndecryptorTest, DecryptsInAnyReadSize)
{
    for (size_t size : {0u, 16u, 1000u, 16384u, 16385u, 40000u}) {
        const std::string plain = plaintext(size);
        const std::string cipher = encrypt(plain);
        for (size_t readSize : {1u, 5u, 16u, 17u, 4096u, 16384u, 50000u}) {
            SCOPED_TRACE(std::to_string(size) + " by " + std::to_string(readSize));
            Vorn::IO::StringStream source(cipher, true);
            DecryptStream stream(source, std::make_unique<Decryptor>(options()));
            std::string result;
            std::vector<char> buffer(readSize);
            for (;;) {
                const uint64_t n = stream.read(buffer.data(), readSize);
                result.append(buffer.data(), n);
                // A short read marks the end. When readSize divides size, the last read returns 0.
                if (n < readSize)
                    break;
            }
            EXPECT_TRUE(result == plain);
            EXPECT_TRUE(stream.eof());
            EXPECT_EQ(stream.getPosition(), static_cast<int64_t>(size));
        }
    }
    // One block in reads of 5: 5, 5, 5, 1, then 0.
    const std::string cipher = encrypt(plaintext(16));
    Vorn::IO::StringStream source(cipher, true);
    DecryptStream stream(source, std::make_unique<Decryptor>(options()));
    char buffer[5];
    std::vector<uint64_t> reads;
    for (int i = 0; i < 5; ++i)
        reads.push_back(stream.read(buffer, 5));
    EXPECT_EQ(reads, (std::vector<uint64_t>{5, 5, 5, 1, 0}));
}

TEST(EndecryptorTest, Seeks)
{
    const std::string plain = plaintext(50000);
    const std::string cipher = encrypt(plain);
    Vorn::IO::StringStream source(cipher, true);
    DecryptStream stream(source, std::make_unique<Decryptor>(options()));
    std::string buffer(100, '\0');
    stream.read(buffer.data(), 100);
    EXPECT_EQ(stream.getPosition(), 100);
    // Targets go backwards and forwards, landing on and around 16-byte block edges such as 16 and
    // 31, and on either side of 16384.
    for (int64_t target : {10, 0, 16, 31, 20000, 16383, 16384, 49990, 5}) {
        SCOPED_TRACE(target);
        stream.seek(target, SeekMode::BEGIN);
        EXPECT_EQ(stream.getPosition(), target);
        std::string part(10, '\0');
        part.resize(stream.read(part.data(), 10));
        EXPECT_TRUE(part == plain.substr(static_cast<size_t>(target), 10));
    }
    // After the seek to 5 and a read of 10 the position is 15, so -15 lands exactly on 0.
    stream.seek(-15, SeekMode::CURRENT);
    EXPECT_EQ(stream.getPosition(), 0);
    EXPECT_EQ(messageOf([&] { stream.seek(0, SeekMode::END); }), "SeekMode::END mode not implemented by DecryptStream");
    EXPECT_EQ(messageOf([&] { stream.seek(-1, SeekMode::BEGIN); }), "Seeking outside of the stream bounds no possible");
}

TEST(EndecryptorTest, FailuresAndClosing)
{
    // Unsupported algorithm numbers and keys of the wrong length are refused when the Decryptor is
    // constructed.
    EXPECT_EQ(messageOf([] { Decryptor(Options{1, Key, Iv}); }), "Unsupported algorithm");
    EXPECT_NE(messageOf([] {
                  Decryptor(Options{0, "short", Iv});
              }).find("Key or iv does not fit the cipher"),
              std::string::npos);

    std::string damaged = encrypt(plaintext(40));
    // Changing the last ciphertext byte garbles the final block, so the error comes when
    // decryption finishes.
    damaged.back() ^= 0x55;
    Vorn::IO::StringStream source(damaged, true);
    DecryptStream stream(source, std::make_unique<Decryptor>(options()));
    char buffer[64];
    const std::string text = messageOf([&] { stream.read(buffer, sizeof(buffer)); });
    EXPECT_EQ(text.rfind("Error while finishing decrypting data | cipherName=AES-256-CBC | error=", 0), 0u) << text;

    std::string out;
    Vorn::IO::StringStream target(out);
    EncryptStream encrypt(target, std::make_unique<Encryptor>(options()));
    // Closing with nothing written still emits one full padding block of 16 bytes.
    encrypt.close();
    EXPECT_EQ(target.getLength(), 16);
    // After close(), both write and a second close throw.
    EXPECT_EQ(messageOf([&] { encrypt.write("x", 1); }), "Encrypted stream is already closed");
    EXPECT_EQ(messageOf([&] { encrypt.close(); }), "Encrypted stream is already closed");
}

TEST(EndecryptorTest, ContinuesACiphertextInTheMiddle)
{
    const std::string plain = plaintext(64);
    const std::string cipher = encrypt(plain);
    Encryptor encryptor(options());
    struct Case {
        uint64_t bufferOffset;
        int totalOffset;
        int start;
    };
    // totalOffset is rounded down to a 16-byte block: 8 gives 0, 20 gives 16 and 40 gives 32.
    for (const Case& c : {Case{0, 8, 0}, {0, 20, 16}, {0, 40, 32}}) {
        SCOPED_TRACE(c.totalOffset);
        const int start = encryptor.initStartEncryptingAt(cipher.data(), static_cast<int>(cipher.size()),
                                                          c.bufferOffset, c.totalOffset);
        EXPECT_EQ(start, c.start);
        // Encrypting the plaintext from there gives the same ciphertext.
        std::string out(64, '\0');
        // Only the n bytes that encrypt reports as written are compared.
        const int n = encryptor.encrypt(plain.data() + start, 32, out.data(), 64);
        EXPECT_TRUE(out.substr(0, n) == cipher.substr(start, n));
    }
    // These offsets cannot be resumed from, and the error message carries both of them.
    EXPECT_EQ(
        messageOf([&] { encryptor.initStartEncryptingAt(cipher.data(), 64, 8, 10); }),
        "Cannot initialize encryptor for the given offset. IV cannot be determined | bufferOffset=8 | totalOffset=10");
}

TEST(EndecryptorTest, KeyDerivationAgreesWithOpensslKdf)
{
    // Asks PBKDF2 with SHA-256 for 32 key bytes and 16 IV bytes. openssl kdf with keylen 48 must
    // give the same bytes, key first, then IV.
    const auto [key, iv] = Utils::calculateKeyIV("pass word", "saltsalt", 1000, EVP_sha256(), 32, 16);
    ASSERT_EQ(key.size(), 32u);
    ASSERT_EQ(iv.size(), 16u);
    const auto kdf =
        Vorn::Test::runChild({"/usr/bin/openssl", "kdf", "-keylen", "48", "-kdfopt", "digest:SHA256", "-kdfopt",
                              "pass:pass word", "-kdfopt", "salt:saltsalt", "-kdfopt", "iter:1000", "PBKDF2"});
    ASSERT_EQ(kdf.exitCode, 0) << kdf.err;
    std::string expected;
    // Keeping only hex digits and lowercasing them turns the tool's output into the form hex()
    // produces.
    for (char c : kdf.out)
        if (std::isxdigit(static_cast<unsigned char>(c)))
            expected += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(hex(key + iv), expected);
}

TEST(EndecryptorTest, MappedFileDecryptsWindows)
{
    Vorn::Test::TempDir dir;
    // Three alignment units plus 100 bytes makes the ciphertext span several mapping windows.
    const std::string plain = plaintext(3 * Vorn::IO::MemoryMapped::File::alignment() + 100);
    Vorn::Test::writeFile(dir / "data.enc", encrypt(plain));
    EncryptedMemoryMappedFile file((dir / "data.enc").string(), std::make_unique<Decryptor>(options()));
    const uint64_t size = file.getFileSize();
    // The test expects getFileSize to report 0 here, before anything has been mapped.
    EXPECT_EQ(size, 0u);
    // Mapping the whole ciphertext length yields exactly the plaintext, with no padding.
    auto whole = file.mapReadOnly(0, std::filesystem::file_size(dir / "data.enc"));
    EXPECT_TRUE(std::string(whole->data(), whole->size()) == plain);
    EXPECT_TRUE(file.mapped());

    const uint64_t offset = Vorn::IO::MemoryMapped::File::alignment();
    auto window = file.mapReadOnly(offset, offset);
    // The test expects the window to start 16 bytes after the requested offset and to be at most
    // 48 bytes shorter than requested.
    EXPECT_EQ(window->offset(), offset + 16);
    EXPECT_TRUE(std::string(window->data(), window->size()) == plain.substr(window->offset(), window->size()));
    EXPECT_GE(window->size(), offset - 48);
    // The earlier view still holds its bytes.
    EXPECT_TRUE(std::string(whole->data(), whole->size()) == plain);
    file.unmap();
    EXPECT_FALSE(file.mapped());
}
