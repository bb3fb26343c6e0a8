/*
 * Tests CodeSignature, Certificate and the signature helpers in Security::Utils against keys,
 * certificates, revocation lists and detached CMS signatures made with the openssl command line.
 * SigningFixture builds every certificate once per suite in a temporary folder. SetUpTestSuite
 * must run before any path() call, because path() dereferences s_dir, and the trust folders it
 * fills are shared by all tests. signedFile writes a file next to its "name.sig" signature, which
 * verify then checks against a trust store given either as a folder or as a single PEM file. Tests
 * compare both the boolean result and a piece of the reason text, so rewording those messages
 * breaks them.
 */
#include <Vorn/Security/Certificate.h>
#include <Vorn/Security/CodeSignature.h>
#include <Vorn/Security/Utils.h>
#include <Vorn/Win32Exception.h>

#include "OpensslCli.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>

using Vorn::Security::CodeSignature;
using Vorn::Test::openssl;
using Vorn::Test::readFile;
using Vorn::Test::writeFile;

namespace {

// A test CA, a code-signing certificate it issued, and the odd ones out: a certificate of
// another CA, an expired one and one without the code-signing usage. Made once per run.
class SigningFixture : public ::testing::Test {
protected:
    // Order matters: each CA must exist before the leaves it signs, and "revoked" must exist
    // before makeRevocationList revokes it. "trust" gets only the CA certificate, with no
    // revocation list.
    static void SetUpTestSuite()
    {
        s_dir = std::make_unique<Vorn::Test::TempDir>();
        makeCa("ca", "Test Plug-in CA");
        makeCa("otherca", "Other CA");
        // RSA for the signer whose public key is compared; quicker EC keys for the rest.
        makeLeaf("signer", "ca", "Plugin Signer", "extendedKeyUsage=codeSigning\n", "30", "rsa:2048");
        // "stranger" is issued by otherca, which no trust folder holds, so its chain cannot be
        // built.
        makeLeaf("stranger", "otherca", "Stranger", "extendedKeyUsage=codeSigning\n", "30");
        // A days value of "-1" puts notAfter in the past, so this certificate is already expired
        // when the tests run.
        makeLeaf("expired", "ca", "Expired Signer", "extendedKeyUsage=codeSigning\n", "-1");
        // webserver and nousage chain to the trusted CA and are unexpired, so only their missing
        // codeSigning extended usage can fail them.
        makeLeaf("webserver", "ca", "Web Server", "extendedKeyUsage=serverAuth\n", "30");
        makeLeaf("nousage", "ca", "No Usage", "keyUsage=digitalSignature\n", "30");
        // This is a valid code-signing leaf. Only the list made by makeRevocationList marks it as
        // revoked.
        makeLeaf("revoked", "ca", "Revoked Signer", "extendedKeyUsage=codeSigning\n", "30");
        std::filesystem::create_directory(path("trust"));
        std::filesystem::copy_file(path("ca.pem"), path("trust/ca.pem"));
        makeRevocationList();
    }
    static void TearDownTestSuite() { s_dir.reset(); }

    // Joins name onto the suite's temporary folder. It is usable only between SetUpTestSuite and
    // TearDownTestSuite.
    static std::string path(const std::string& name) { return (*s_dir / name).string(); }

    static void makeCa(const std::string& name, const std::string& cn)
    {
        // Self-signed P-256 CA with CA:TRUE and keyCertSign/cRLSign, so it can sign both leaves
        // and a revocation list. -nodes leaves its key without a passphrase, so later openssl
        // calls need no password.
        openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                 path(name + ".key"), "-out", path(name + ".pem"), "-days", "30", "-subj", "/CN=" + cn, "-addext",
                 "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    }

    static void makeLeaf(const std::string& name, const std::string& ca, const std::string& cn,
                         const std::string& extensions, const std::string& days, const std::string& key = "ec")
    {
        // The extension file marks the leaf as not a CA and adds the caller's usage lines, which
        // is the only thing the usage cases vary.
        writeFile(path(name + ".ext"), "basicConstraints=CA:FALSE\n" + extensions);
        std::vector<std::string> request{"req", "-newkey", key};
        // Only EC keys take a curve parameter. With "rsa:2048" the -pkeyopt pair must not be
        // added.
        if (key == "ec")
            request.insert(request.end(), {"-pkeyopt", "ec_paramgen_curve:prime256v1"});
        request.insert(request.end(),
                       {"-nodes", "-keyout", path(name + ".key"), "-out", path(name + ".csr"), "-subj", "/CN=" + cn});
        openssl(request);
        // Each leaf gets the next value of s_serial, so the first is 101 and no two leaves of a CA
        // share a serial.
        openssl({"x509", "-req", "-in", path(name + ".csr"), "-CA", path(ca + ".pem"), "-CAkey", path(ca + ".key"),
                 "-set_serial", std::to_string(++s_serial), "-days", days, "-extfile", path(name + ".ext"), "-out",
                 path(name + ".pem")});
    }

    /// A trust folder "trustcrl" with the CA and its revocation list, which revokes "revoked".
    static void makeRevocationList()
    {
        // openssl ca needs a database file, a CRL number file and a config naming both. They live
        // in crlca so they stay out of the trust folders.
        std::filesystem::create_directories(path("crlca"));
        writeFile(path("crlca/index.txt"), "");
        writeFile(path("crlca/crlnumber"), "01\n");
        writeFile(path("crlca/ca.cnf"), "[ca]\ndefault_ca = test\n[test]\ndatabase = " + path("crlca/index.txt") +
                                            "\ncrlnumber = " + path("crlca/crlnumber") +
                                            "\ndefault_md = sha256\ndefault_crl_days = 30\n");
        // These shared arguments tell both the revoke and the gencrl step which config, CA
        // certificate and CA key to use.
        const std::vector<std::string> ca{"-config",      path("crlca/ca.cnf"), "-cert",
                                          path("ca.pem"), "-keyfile",           path("ca.key")};
        // Revoking records revoked.pem in index.txt, and gencrl then writes that entry into
        // ca.crl, so the two steps cannot be swapped.
        std::vector<std::string> revoke{"ca", "-revoke", path("revoked.pem")};
        revoke.insert(revoke.end(), ca.begin(), ca.end());
        openssl(revoke);
        std::vector<std::string> crl{"ca", "-gencrl", "-out", path("ca.crl")};
        crl.insert(crl.end(), ca.begin(), ca.end());
        openssl(crl);
        // trustcrl holds the CA and its list together. The tests expect revocation to be checked
        // only when the list sits in the trust folder.
        std::filesystem::create_directory(path("trustcrl"));
        std::filesystem::copy_file(path("ca.pem"), path("trustcrl/ca.pem"));
        std::filesystem::copy_file(path("ca.crl"), path("trustcrl/ca.crl"));
    }

    /// Writes a file and its detached signature made by the named certificate.
    static std::string signedFile(const std::string& name, const std::string& signer, const std::string& content)
    {
        writeFile(path(name), content);
        // Detached DER CMS signature with SHA-256 over the raw bytes. -binary keeps line endings
        // unchanged. The output goes to name + ".sig", the name the verifier looks for.
        openssl({"cms", "-sign", "-binary", "-outform", "DER", "-md", "sha256", "-signer", path(signer + ".pem"),
                 "-inkey", path(signer + ".key"), "-in", path(name), "-out", path(name + ".sig")});
        return path(name);
    }

    // Created in SetUpTestSuite and released in TearDownTestSuite.
    static inline std::unique_ptr<Vorn::Test::TempDir> s_dir;
    // Last serial handed out. makeLeaf pre-increments it.
    static inline int s_serial = 100;
};

} // namespace

TEST_F(SigningFixture, VerifiesOnlyGoodCodeSigningSignatures)
{
    // The literal is split so that the hex escape \x7f does not swallow the following "E", which
    // is also a hex digit.
    const std::string good = signedFile("plugin_good.so", "signer",
                                        "\x7f"
                                        "ELF good plug-in bytes");
    // Signed as "original bytes", then rewritten with one letter changed, so the content no longer
    // matches its signature.
    const std::string tampered = signedFile("plugin_tampered.so", "signer", "original bytes");
    writeFile(tampered, "Original bytes");
    // No .sig is written for this file.
    const std::string missingSig = path("plugin_nosig.so");
    writeFile(missingSig, "bytes without signature");
    const std::string garbageSig = path("plugin_garbage.so");
    writeFile(garbageSig, "bytes");
    // A .sig exists but holds plain text instead of DER, so parsing fails rather than the check of
    // the chain.
    writeFile(garbageSig + ".sig", "not a CMS structure");

    // reason is a piece expected somewhere in the returned reason. An empty piece matches any
    // text, which is what the valid cases rely on.
    struct Case {
        const char* what;
        std::string file;
        bool valid;
        const char* reason;
    };
    const Case cases[] = {
        {"signed file", good, true, ""},
        {"empty signed file", signedFile("plugin_empty.so", "signer", ""), true, ""},
        {"modified file", tampered, false, "content verify error"},
        {"signer of another CA", signedFile("plugin_stranger.so", "stranger", "bytes"), false,
         "unable to get local issuer certificate"},
        {"expired certificate", signedFile("plugin_expired.so", "expired", "bytes"), false, "certificate has expired"},
        {"server certificate", signedFile("plugin_web.so", "webserver", "bytes"), false, "not for code signing"},
        {"no extended usage", signedFile("plugin_nousage.so", "nousage", "bytes"), false, "not for code signing"},
        {"missing .sig", missingSig, false, "Signature file missing"},
        {"garbage .sig", garbageSig, false, "not a CMS structure"},
        {"missing file", path("plugin_absent.so"), false, "cannot be opened"},
    };
    // Every case runs once against the trust folder and once against the CA's PEM file, so both
    // forms of store must give the same result and reason.
    for (const std::string& store : {path("trust"), path("ca.pem")}) {
        CodeSignature signature(store);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " with " + store);
            std::string reason;
            EXPECT_EQ(signature.verify(c.file, &reason), c.valid);
            EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
        }
    }
    // A store that trusts nothing, or does not exist, lets nothing pass.
    std::filesystem::create_directory(path("emptytrust"));
    std::string reason;
    // A folder that exists but holds no certificate is refused with its own reason, distinct from
    // a bad signature.
    EXPECT_FALSE(CodeSignature(path("emptytrust")).verify(good, &reason));
    EXPECT_NE(reason.find("holds no certificate"), std::string::npos) << reason;
    EXPECT_FALSE(CodeSignature(path("no-such-store")).verify(good));
}

TEST_F(SigningFixture, RevocationListsInTheTrustFolderAreHonoured)
{
    // Both leaves come from the same CA. Only "revoked" appears in the list in trustcrl.
    const std::string good = signedFile("plugin_crl_good.so", "signer", "good");
    const std::string revoked = signedFile("plugin_crl_revoked.so", "revoked", "revoked");
    CodeSignature withList(path("trustcrl"));
    std::string reason;
    EXPECT_TRUE(withList.verify(good, &reason)) << reason;
    EXPECT_FALSE(withList.verify(revoked, &reason));
    EXPECT_NE(reason.find("certificate revoked"), std::string::npos) << reason;
    // Without the list nothing is known about the revocation, and nothing is fetched.
    EXPECT_TRUE(CodeSignature(path("trust")).verify(revoked));
}

TEST_F(SigningFixture, DescriptorVerifiesTheOpenedFileNotTheName)
{
    const std::string file = signedFile("plugin_fd.so", "signer", "the bytes that were signed");
    // The descriptor is opened before the swap, so it stays tied to the signed bytes.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Swapping the file under its name after it was opened changes nothing for the holder
    // of the descriptor, and the name alone no longer verifies.
    writeFile(path("swap.tmp"), "other bytes");
    // rename replaces the directory entry. The open descriptor still refers to the signed file,
    // while the name now leads to "other bytes".
    std::filesystem::rename(path("swap.tmp"), file);
    CodeSignature signature(path("trust"));
    // The name is still passed, and its .sig was not touched by the rename. That signature matches
    // the bytes read through fd but not the bytes now under the name.
    EXPECT_TRUE(signature.verifyDescriptor(fd, file));
    EXPECT_FALSE(signature.verify(file));
    ::close(fd);
}

TEST_F(SigningFixture, UtilsUseTheDefaultTrustStore)
{
    const std::string file = signedFile("plugin_utils.so", "signer", "utility check");
    // The default is process-wide and read by later tests such as BuildSigningTest, so it is saved
    // here and restored at the end. Only EXPECT checks come before the restore, so it runs even
    // when one of them fails.
    const std::string before = CodeSignature::defaultTrustStore();
    EXPECT_EQ(std::filesystem::path(before).filename(), "trust");
    CodeSignature::setDefaultTrustStore(path("trust"));
    // Both values of the second argument accept a file signed by a trusted signer.
    EXPECT_TRUE(Vorn::Security::Utils::verifySignedExecutable(file, true));
    EXPECT_TRUE(Vorn::Security::Utils::verifySignedExecutable(file, false));
    EXPECT_FALSE(Vorn::Security::Utils::verifySignedExecutable(path("plugin_absent.so"), true));
    // A default store that does not exist makes every check fail.
    CodeSignature::setDefaultTrustStore(path("emptytrust-missing"));
    EXPECT_FALSE(Vorn::Security::Utils::verifySignedExecutable(file, false));
    CodeSignature::setDefaultTrustStore(before);
}

TEST_F(SigningFixture, SignerPublicKeyIsTheRsaKeyOfTheSigner)
{
    const std::string file = signedFile("plugin_key.so", "signer", "key check");
    // Extracts the certificate's public key, then converts it to a DER RSAPublicKey, the form the
    // helper's result is compared with.
    openssl({"x509", "-in", path("signer.pem"), "-noout", "-pubkey", "-out", path("signer.pub")});
    openssl({"rsa", "-pubin", "-in", path("signer.pub"), "-RSAPublicKey_out", "-outform", "DER", "-out",
             path("signer.rsapub")});
    const std::string expected = readFile(path("signer.rsapub"));
    const std::vector<unsigned char> key = Vorn::Security::Utils::publicKeyFromCodeSigningCertificate(file);
    EXPECT_EQ(std::string(key.begin(), key.end()), expected);
    // A 2048-bit modulus alone is 256 bytes, so the DER structure with its header and exponent
    // must be longer.
    EXPECT_GT(key.size(), 256u);

    writeFile(path("unsigned.so"), "no signature");
    // A file without a .sig gives an empty vector rather than an exception.
    EXPECT_TRUE(Vorn::Security::Utils::publicKeyFromCodeSigningCertificate(path("unsigned.so")).empty());
}

TEST_F(SigningFixture, CertificateCommonName)
{
    Vorn::Security::Certificate certificate;
    // A certificate that was never loaded makes cn() throw. win32CodeOf returns the code carried
    // by what was thrown.
    EXPECT_EQ(Vorn::Test::win32CodeOf([&] { certificate.cn(); }), 4317u);

    // The view is a piece of a longer text: only the piece is the path.
    const std::string longer = path("signer.pem") + "-and-more";
    // substr drops the 9 characters of "-and-more", so loadPem must use the view's length and not
    // read on to a terminating null.
    certificate.loadPem(std::string_view(longer).substr(0, longer.size() - 9));
    EXPECT_EQ(certificate.cn(), "Plugin Signer");

    writeFile(path("notpem.pem"), "nothing here");
    // A file that is not PEM and a missing file fail with the same code. The cn() check after the
    // first failure shows that a failed load also drops the certificate loaded before.
    EXPECT_EQ(Vorn::Test::win32CodeOf([&] { certificate.loadPem(path("notpem.pem")); }), 1627u);
    EXPECT_EQ(Vorn::Test::win32CodeOf([&] { certificate.cn(); }), 4317u);
    EXPECT_EQ(Vorn::Test::win32CodeOf([&] { certificate.loadPem(path("absent.pem")); }), 1627u);

    // The subject has only an organisation attribute, so cn() returns an empty string rather than
    // throwing.
    openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", path("nocn.key"), "-out", path("nocn.pem"),
             "-days", "1", "-subj", "/O=Only Organisation"});
    certificate.loadPem(path("nocn.pem"));
    EXPECT_EQ(certificate.cn(), "");
}

TEST(BuildSigningTest, SampleSignedByTheBuildVerifiesAgainstTheDefaultTrustFolder)
{
    // The build signs its sample with the development CA and puts the CA in "trust" beside
    // the programs, which is where the default trust store looks.
    const std::filesystem::path bin = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    // The sample lies in lib beside the folder of the test program. Without its .sig from the
    // build the test stops here.
    const std::string sample = (bin.parent_path() / "lib/plugin_signed_sample.so").string();
    ASSERT_TRUE(std::filesystem::exists(sample + ".sig")) << sample;
    EXPECT_EQ(CodeSignature::defaultTrustStore(), (bin / "trust").string());
    std::string reason;
    EXPECT_TRUE(CodeSignature(CodeSignature::defaultTrustStore()).verify(sample, &reason)) << reason;
    EXPECT_TRUE(Vorn::Security::Utils::verifySignedExecutable(sample, true));
    // The CA's private key must not be shipped in the trust folder.
    EXPECT_FALSE(std::filesystem::exists(bin / "trust/dev-ca.key"));
}

TEST_F(SigningFixture, TrustStoreMustBeSafelyOwnedAndHoldNoLinks)
{
    namespace fs = std::filesystem;
    const std::string good = signedFile("plugin_owned.so", "signer", "owned");
    struct Case {
        const char* what;
        std::function<void(const fs::path& folder)> spoil;
        std::string reason; ///< the start of the reason, after the folder's path is put in for "%"
    };
    // Each case starts from a fresh copy of the CA in its own folder and spoils it one way. "%" in
    // reason is replaced by that folder's path.
    const std::vector<Case> cases = {
        {"safe", [](const fs::path&) {}, ""},
        {"folder writable by the group",
         [](const fs::path& folder) { fs::permissions(folder, fs::perms::group_write, fs::perm_options::add); },
         "Unsafe ownership or permissions | path=%"},
        {"certificate writable by others",
         [](const fs::path& folder) {
             fs::permissions(folder / "ca.pem", fs::perms::others_write, fs::perm_options::add);
         },
         "Unsafe ownership or permissions | path=%/ca.pem"},
        {"certificate only linked",
         [](const fs::path& folder) {
             fs::remove(folder / "ca.pem");
             // A symlinked certificate is not counted, so the folder holds no certificate. Unlike
             // the permission cases, checkTrustStore still passes for it and only verify refuses.
             fs::create_symlink(path("ca.pem"), folder / "ca.pem");
         },
         "Trust store holds no certificate | trustStore=%"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // &c - cases.data() is the case's index, giving owned-0 to owned-3, so no two cases share
        // a folder.
        const fs::path folder = path(std::string("owned-") + std::to_string(&c - cases.data()));
        fs::create_directory(folder);
        fs::copy_file(path("ca.pem"), folder / "ca.pem");
        c.spoil(folder);
        CodeSignature signature(folder.string());
        std::string reason;
        std::string expected = c.reason;
        if (const size_t at = expected.find('%'); at != std::string::npos)
            expected.replace(at, 1, folder.string());
        // The expected result is true for the safe case and for "no certificate". checkTrustStore
        // is expected to fail only for ownership or permission problems.
        EXPECT_EQ(signature.checkTrustStore(&reason),
                  expected.empty() || c.reason.find("no certificate") != std::string::npos)
            << reason;
        EXPECT_EQ(signature.verify(good, &reason), expected.empty()) << reason;
        // The reason must start with the expected text. For the safe case expected is empty, so
        // any reason matches.
        EXPECT_EQ(reason.substr(0, expected.size()), expected);
    }
    // chown to another user needs root, so this case runs only when the test runs as root.
    if (::geteuid() == 0) {
        const fs::path folder = path("owned-by-another");
        fs::create_directory(folder);
        fs::copy_file(path("ca.pem"), folder / "ca.pem");
        ASSERT_EQ(::chown((folder / "ca.pem").c_str(), 65534, 65534), 0);
        std::string reason;
        EXPECT_FALSE(CodeSignature(folder.string()).checkTrustStore(&reason));
        // The reason is expected to name the path, the owner's numeric id and the mode in octal.
        EXPECT_EQ(reason, "Unsafe ownership or permissions | path=" + (folder / "ca.pem").string() +
                              " | owner=65534 | mode=0644");
    }
}

TEST_F(SigningFixture, ASignatureThatIsAPipeIsRefusedWithoutWaiting)
{
    const std::string file = path("plugin_fifo.so");
    writeFile(file, "bytes");
    // The .sig is a FIFO with no writer. A blocking open for reading would wait for a writer.
    ASSERT_EQ(::mkfifo((file + ".sig").c_str(), 0600), 0);
    std::string reason;
    // verify runs on another thread so that a hang shows up as a timeout. reason is captured by
    // reference and read only after get().
    auto check = std::async(std::launch::async, [&] { return CodeSignature(path("trust")).verify(file, &reason); });
    const bool answered = check.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!answered) {
        // Release the waiting open so that the test ends.
        ::close(::open((file + ".sig").c_str(), O_WRONLY | O_NONBLOCK));
    }
    EXPECT_TRUE(answered) << "the check waited for a writer of the FIFO";
    // get() waits for the thread, which the release above lets finish even if verify had blocked.
    EXPECT_FALSE(check.get());
    EXPECT_NE(reason.find("Signature file missing or not readable"), std::string::npos) << reason;
}
