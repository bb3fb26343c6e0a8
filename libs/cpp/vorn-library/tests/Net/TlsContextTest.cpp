/*
 * Tests that a TLS context built from TlsOptions defaults to TLS 1.2 with peer verification, that
 * each construction step fails with its own message and exception type, and that named ciphers can
 * be excluded. A helper builds a context from default options changed by a lambda and turns any
 * thrown exception into its message. Table-driven cases can then compare plain strings, with ""
 * meaning the context was built. Fixture files come from TestPki::instance(), whose path()
 * resolves fixture names.
 */
#include "support/TestPki.h"

#include <functional>
#include <gtest/gtest.h>
#include <Vorn/Net/Socket/SocketException.h>
#include <Vorn/Net/Socket/TlsContext.h>
#include <Vorn/Net/Socket/TlsUtils.h>

using namespace Vorn::Net::Socket;
using Vorn::Test::TestPki;

namespace {

// Builds a context and returns the message it failed with ("" when it was built).
std::string buildError(const std::function<void(TlsOptions&)>& adjust)
{
    // Starting from defaults means each case sets only the fields it exercises.
    TlsOptions options;
    adjust(options);
    try {
        TlsContext context(options);
        return "";
    } catch (const std::exception& e) {
        return e.what();
    }
}

} // namespace

TEST(TlsContextTest, DefaultsAreTls12WithPeerVerification)
{
    const TlsOptions options;
    EXPECT_EQ(options.minProtocol, ETlsProtocol::Tls12);
    EXPECT_TRUE(options.verifyPeer);
    // With no certificate or PKCS#12 set, the default context builds without any fixture files.
    EXPECT_EQ(options.certAuthLocation.type, 1);
    EXPECT_TRUE(options.certFile.empty() && options.pkcs12File.empty() && options.excludedSslCiphers.empty());
    TlsContext context(options);
    EXPECT_NE(context.ctx(), nullptr);
    EXPECT_NE(context.nativeHandle(), nullptr);
    EXPECT_EQ(context.options().minProtocol, ETlsProtocol::Tls12);
}

TEST(TlsContextTest, ReportsEachConstructionFailure)
{
    const TestPki& pki = TestPki::instance();
    const std::string p12 = pki.path("localhost.p12");
    struct Case {
        const char* name;
        std::function<void(TlsOptions&)> adjust;
        std::string message;
    };
    // Raw values 0 and 6 are rejected as unknown protocol options while Tls10 builds. The PKCS#12
    // read and parse messages end with a newline after the file name.
    const Case cases[] = {
        {"protocol 0", [](TlsOptions& o) { o.minProtocol = static_cast<ETlsProtocol>(0); },
         "Can not configure min ssl protocol. | error=Unknown protocol option."},
        {"protocol 6", [](TlsOptions& o) { o.minProtocol = static_cast<ETlsProtocol>(6); },
         "Can not configure min ssl protocol. | error=Unknown protocol option."},
        {"protocol 2", [](TlsOptions& o) { o.minProtocol = ETlsProtocol::Tls10; }, ""},
        {"missing certificate", [&](TlsOptions& o) { o.certFile = pki.path("nothing.pem"); },
         "Cannot load PEM certificate into context"},
        {"certificate without key", [&](TlsOptions& o) { o.certFile = pki.path("localhost.pem"); }, ""},
        {"unreadable key",
         [&](TlsOptions& o) {
             // A certificate alone builds, so the key load must be what fails once privateKeyFile
             // names a missing file.
             o.certFile = pki.path("localhost.pem");
             o.privateKeyFile = pki.path("nothing.key");
         },
         "Cannot load PEM private key into context"},
        // OpenSSL compares the key with the certificate while loading it.
        {"key of another certificate",
         [&](TlsOptions& o) {
             o.certFile = pki.path("localhost.pem");
             o.privateKeyFile = pki.path("other.key");
         },
         "Cannot load PEM private key into context"},
        {"PEM wins over PKCS#12",
         [&](TlsOptions& o) {
             o.certFile = pki.path("localhost.pem");
             o.privateKeyFile = pki.path("localhost.key");
             // This PKCS#12 file does not exist, so the empty expected message shows that PKCS#12
             // is not read when a PEM certificate and key are set.
             o.pkcs12File = pki.path("nothing.p12");
         },
         ""},
        {"PKCS#12", [&](TlsOptions& o) { o.pkcs12File = p12, o.pkcs12Password = "secret"; }, ""},
        {"PKCS#12 missing", [&](TlsOptions& o) { o.pkcs12File = pki.path("nothing.p12"); },
         "Error reading PKCS#12 file | file=" + pki.path("nothing.p12") + "\n"},
        {"PKCS#12 not DER", [&](TlsOptions& o) { o.pkcs12File = pki.path("localhost.pem"); },
         "Error reading PKCS#12 file | file=" + pki.path("localhost.pem") + "\n"},
        {"PKCS#12 wrong password", [&](TlsOptions& o) { o.pkcs12File = p12, o.pkcs12Password = "wrong"; },
         "Error parsing PKCS#12 file | file=" + p12 + "\n"},
        {"no authorities",
         [](TlsOptions& o) {
             o.certAuthLocation = {0, ""};
         },
         ""},
        {"CA folder",
         [&](TlsOptions& o) {
             o.certAuthLocation = {2, pki.path("")};
         },
         ""},
        {"CA file",
         [&](TlsOptions& o) {
             o.certAuthLocation = {3, pki.path("root.pem")};
         },
         ""},
        {"CA file missing",
         [](TlsOptions& o) {
             // A missing type 3 file fails in SSL_CTX_load_verify_locations.
             o.certAuthLocation = {3, "/nonexistent/ca.pem"};
         },
         "SSL_CTX_load_verify_locations failed. Specified CA file probably does not exist."},
        {"CA inline invalid",
         [](TlsOptions& o) {
             // Type 4 carries PEM text inline, so arbitrary text fails at PEM parsing.
             o.certAuthLocation = {4, "not a certificate"};
         },
         "PEM_read_bio_X509 error. PEM certificate is invalid."},
        {"CA type 7",
         [](TlsOptions& o) {
             // Type 7 matches no known location type; the next test shows it throws
             // ArgumentException.
             o.certAuthLocation = {7, ""};
         },
         "Unknown CA location type"},
    };
    for (const Case& c : cases) {
        // SCOPED_TRACE tags any failure with the case name, and EXPECT_EQ lets the remaining cases
        // still run.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(buildError(c.adjust), c.message);
    }
}

TEST(TlsContextTest, FailureTypesFollowTheStep)
{
    TlsOptions options;
    options.certFile = "/nonexistent.pem";
    EXPECT_THROW(TlsContext{options}, TlsContextException);
    // Resetting to defaults leaves the CA location type as the only changed field.
    options = TlsOptions();
    options.certAuthLocation = {7, ""};
    EXPECT_THROW(TlsContext{options}, Vorn::ArgumentException);
}

TEST(TlsContextTest, ExcludesNamedCiphersAndRefusesAnEmptyList)
{
    TlsContext context{TlsOptions()};
    // An unknown name excludes nothing, so this yields the full colon-separated list.
    const std::string all = TlsUtils::ciphers(context.nativeHandle(), "NO-SUCH-CIPHER");
    std::vector<std::string> names;
    // The <= bound keeps the last name. For "A:B": start 0 gives "A", start 2 gives "B", then
    // start 4 ends the loop.
    for (size_t start = 0; start <= all.size();) {
        const size_t end = std::min(all.find(':', start), all.size());
        names.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    // Indices 0, 1 and 3 are used below.
    ASSERT_GE(names.size(), 4u);
    const std::string filtered =
        TlsUtils::ciphers(context.nativeHandle(), names[0] + ";" + names[1] + ",," + names[3] + ",UNKNOWN");
    std::string expected;
    // The kept names stay in their original order, joined by ':'.
    for (size_t i = 0; i < names.size(); ++i) {
        if (i != 0 && i != 1 && i != 3) {
            expected += (expected.empty() ? "" : ":") + names[i];
        }
    }
    EXPECT_EQ(filtered, expected);
    // The result is cached per exclusion text.
    EXPECT_EQ(TlsUtils::ciphers(context.nativeHandle(), names[0] + ";" + names[1] + ",," + names[3] + ",UNKNOWN"),
              expected);

    TlsOptions options;
    // Excluding two ciphers still leaves others, so construction succeeds.
    options.excludedSslCiphers = names[0] + ";" + names[1];
    EXPECT_NO_THROW(TlsContext{options});
    // Excluding every cipher cannot be applied: the context must not silently keep its defaults.
    options.excludedSslCiphers = all;
    EXPECT_THROW(TlsContext{options}, TlsContextException);
}
