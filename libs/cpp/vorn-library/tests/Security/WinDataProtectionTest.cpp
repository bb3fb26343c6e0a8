/*
 * Tests the user-key data protection and the master-key files behind it on a POSIX system. Round
 * trips and refused blobs go through WinDataProtection, and codeOf turns each failure into the
 * Win32Exception code the tests compare. UserDataHome points XDG_DATA_HOME at a temporary folder,
 * so the user key file is created there and the test can inspect it. The master-key tests instead
 * pass explicit paths to MasterKey::loadOrCreate and check modes, symlinks, short files and
 * concurrent creation.
 */
#include <Vorn/Security/MasterKey.h>
#include <Vorn/Security/WinDataProtection.h>
#include <Vorn/Win32Exception.h>

#include <support/TestSupport.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

using Vorn::Security::MasterKey;
using Vorn::Security::WinDataProtection;

namespace {

// Points the user's data folder at a temporary folder for the length of a test.
class UserDataHome {
public:
    // The TempDir member is built before this body runs, so its path exists when the variable is
    // set; any earlier value is saved first so the destructor can put it back.
    UserDataHome()
    {
        if (const char* old = std::getenv("XDG_DATA_HOME"))
            m_old = old;
        ::setenv("XDG_DATA_HOME", m_dir.path().c_str(), 1);
    }
    // Restores the saved value, or unsets the variable when there was none, so later tests see the
    // environment as it was before.
    ~UserDataHome()
    {
        if (m_old)
            ::setenv("XDG_DATA_HOME", m_old->c_str(), 1);
        else
            ::unsetenv("XDG_DATA_HOME");
    }
    const Vorn::Test::TempDir& dir() const { return m_dir; }

private:
    Vorn::Test::TempDir m_dir;
    // Empty when XDG_DATA_HOME was unset at construction.
    std::optional<std::string> m_old;
};

// Returns the code of a thrown Win32Exception, or 0 when the action returns normally; any other
// exception propagates and fails the test.
uint32_t codeOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const Vorn::Win32Exception& e) {
        return static_cast<uint32_t>(e.code());
    }
    return 0;
}

// lstat describes a symlink itself rather than its target. The 07777 mask keeps the permission,
// setuid, setgid and sticky bits and drops the file-type bits. If lstat fails, the zeroed struct
// yields 0.
mode_t modeOf(const std::filesystem::path& path)
{
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
}

} // namespace

TEST(WinDataProtectionTest, RoundTripUnderTheUsersKey)
{
    UserDataHome home;
    // The explicit length keeps the NUL at index 4 inside the 20-byte string; the constructor
    // without a length would stop at "pass".
    const std::string secret("pass\0word with a NUL", 20);
    const std::string blob = WinDataProtection::encrypt(secret, "entropy");
    // For this 20-byte secret the blob is 1+16+12+20+16 = 65 bytes. The encrypted part is as long
    // as the secret, and 45 fixed bytes surround it, the first being the version byte checked
    // next.
    EXPECT_EQ(blob.size(), 1 + 16 + 12 + secret.size() + 16);
    EXPECT_EQ(blob[0], '\x01');
    // No run of the plaintext may appear in the blob.
    EXPECT_EQ(blob.find("word"), std::string::npos);
    EXPECT_NE(WinDataProtection::encrypt(secret, "entropy"), blob); // fresh salt and nonce each time
    EXPECT_EQ(WinDataProtection::decrypt(blob, "entropy"), secret);
    EXPECT_EQ(WinDataProtection::decrypt(WinDataProtection::encrypt("", ""), ""), "");
    // An empty entropy and no entropy are the same thing.
    EXPECT_EQ(WinDataProtection::decrypt(WinDataProtection::encrypt("x", std::string_view{}), ""), "x");

    // The user key lives under the redirected data home, in an owner-only folder (0700) and an
    // owner-only file (0600) of exactly 32 bytes.
    EXPECT_EQ(MasterKey::userKeyFile(), (home.dir() / "vorn/user.key").string());
    EXPECT_EQ(modeOf(home.dir() / "vorn"), 0700u);
    EXPECT_EQ(modeOf(home.dir() / "vorn/user.key"), 0600u);
    EXPECT_EQ(std::filesystem::file_size(home.dir() / "vorn/user.key"), 32u);
}

TEST(WinDataProtectionTest, OnlyTheSameKeyAndEntropyOpenABlob)
{
    UserDataHome home;
    const std::string blob = WinDataProtection::encrypt("secret", "entropy");
    std::string changed = blob;
    // Flips the lowest bit of one byte inside the blob.
    changed[20] ^= 1;
    std::string version = blob;
    version[0] = 2;
    // A key in a separate file, so its blobs differ from those made under the user key.
    const std::string otherKey = MasterKey::loadOrCreate((home.dir() / "other/other.key").string());
    struct Case {
        const char* what;
        std::function<std::string()> decrypt;
    };
    // Every case must fail with the same code 13 rather than return wrong plaintext. The 44-byte
    // prefix is one byte shorter than the 45 fixed bytes every blob carries, so it cannot hold
    // even an empty secret.
    const Case cases[] = {
        {"wrong entropy", [&] { return WinDataProtection::decrypt(blob, "Entropy"); }},
        {"entropy on one side only", [&] { return WinDataProtection::decrypt(blob, ""); }},
        {"entropy only when opening",
         [&] { return WinDataProtection::decrypt(WinDataProtection::encrypt("secret", ""), "entropy"); }},
        {"blob from another key", [&] { return WinDataProtection::decryptWithKey(otherKey, blob, "entropy"); }},
        {"changed byte", [&] { return WinDataProtection::decrypt(changed, "entropy"); }},
        {"unknown version", [&] { return WinDataProtection::decrypt(version, "entropy"); }},
        {"short blob", [&] { return WinDataProtection::decrypt(blob.substr(0, 44), "entropy"); }},
        {"empty blob", [&] { return WinDataProtection::decrypt("", "entropy"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(codeOf([&] { c.decrypt(); }), 13u);
    }
    // The other key still opens its own blobs, so the refusal above comes from the mismatch and
    // not from a broken key.
    EXPECT_EQ(WinDataProtection::decryptWithKey(otherKey, WinDataProtection::encryptWithKey(otherKey, "s", "e"), "e"),
              "s");
}

TEST(WinDataProtectionTest, MasterKeyFilesMustBePrivate)
{
    Vorn::Test::TempDir dir;
    const std::string file = (dir / "keys/master.key").string();
    // Creates the missing keys folder and the 32-byte file; the second call reads back the same
    // bytes.
    const std::string key = MasterKey::loadOrCreate(file);
    EXPECT_EQ(key.size(), 32u);
    EXPECT_EQ(MasterKey::loadOrCreate(file), key);

    ::chmod(file.c_str(), 0644);
    // Group and other read bits make the file refused with code 5. The mode is then restored to
    // 0600, so the link below points at a private file.
    EXPECT_EQ(codeOf([&] { MasterKey::loadOrCreate(file); }), 5u);
    ::chmod(file.c_str(), 0600);

    std::filesystem::create_symlink(file, dir / "keys/link.key");
    // Refused even though its target is private, so the check applies to the path itself and does
    // not follow the link.
    EXPECT_EQ(codeOf([&] { MasterKey::loadOrCreate((dir / "keys/link.key").string()); }), 5u);

    Vorn::Test::writeFile(dir / "keys/short.key", "short");
    ::chmod((dir / "keys/short.key").c_str(), 0600);
    // A private file of the wrong length fails with 13, unlike the permission failures, which give
    // 5.
    EXPECT_EQ(codeOf([&] { MasterKey::loadOrCreate((dir / "keys/short.key").string()); }), 13u);

    // A key folder others can enter is refused rather than repaired.
    std::filesystem::create_directory(dir / "open");
    ::chmod((dir / "open").c_str(), 0755);
    EXPECT_EQ(codeOf([&] { MasterKey::loadOrCreate((dir / "open/master.key").string()); }), 5u);
}

TEST(WinDataProtectionTest, ConcurrentCreatorsShareOneKey)
{
    Vorn::Test::TempDir dir;
    const std::string file = (dir / "keys/race.key").string();
    // Eight threads call loadOrCreate on a missing file at once. Every thread must get the same
    // key, and exactly one entry may remain in the folder.
    std::vector<std::string> keys(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < keys.size(); ++i)
        threads.emplace_back([&, i] { keys[i] = MasterKey::loadOrCreate(file); });
    for (std::thread& thread : threads)
        thread.join();
    for (const std::string& key : keys)
        EXPECT_EQ(key, keys[0]);
    size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir / "keys"))
        ++files;
    EXPECT_EQ(files, 1u); // no temporary file is left behind
}
