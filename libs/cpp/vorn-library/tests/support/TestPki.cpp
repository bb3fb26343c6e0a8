/*
 * Builds a throw-away certificate hierarchy on disk by running the openssl command-line tool, once
 * per test program through a function-local static. The constructor drives all of it. makeKey
 * makes an EC prime256v1 key. sign turns a fresh key into a certificate signed by an existing
 * issuer's .pem and .key pair. signNotYetValid goes through the openssl ca command instead. Every
 * file lands in the private TempDir under the name the caller picks, so order matters: an issuer
 * must exist before anything it signs, and chain bundles are joined only after their parts exist.
 */
#include "support/TestPki.h"

#include <stdexcept>

namespace Vorn::Test {

const TestPki& TestPki::instance()
{
    // The language makes this a one-time, thread-safe construction; if the constructor throws, the
    // next call tries again.
    static const TestPki pki;
    return pki;
}

void TestPki::run(const std::vector<std::string>& args) const
{
    // An absolute path is needed because runChild starts the program with execve, which does no
    // PATH search.
    std::vector<std::string> argv{"/usr/bin/openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    const ChildResult result = runChild(argv);
    if (result.exitCode != 0) {
        // Every caller passes a non-empty list, so front() names the openssl subcommand; the
        // child's captured standard error is added to the message.
        throw std::runtime_error("openssl " + args.front() + " failed: " + result.err);
    }
}

void TestPki::makeKey(const std::string& name) const
{
    run({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-out", path(name + ".key")});
}

void TestPki::sign(const std::string& name, const std::string& subject, const std::string& issuer,
                   const std::string& extensions, const std::string& days) const
{
    // Each certificate gets its own new key, and its extension text goes to a file because
    // -extfile reads extensions from a file.
    makeKey(name);
    writeFile(m_dir / (name + ".ext"), extensions);
    run({"req", "-new", "-key", path(name + ".key"), "-subj", subject, "-out", path(name + ".csr")});
    // -CAcreateserial creates a serial file for the issuer when it has none. The days text passes
    // unchanged to -days: "2" by default, "-1" for "expired".
    run({"x509", "-req", "-in", path(name + ".csr"), "-CA", path(issuer + ".pem"), "-CAkey", path(issuer + ".key"),
         "-CAcreateserial", "-days", days, "-extfile", path(name + ".ext"), "-out", path(name + ".pem")});
}

void TestPki::signNotYetValid(const std::string& name, const std::string& extensions) const
{
    makeKey(name);
    writeFile(m_dir / (name + ".ext"), extensions);
    // The ca command needs an index database, a serial file and a config. All three are rewritten
    // on every call, so each call starts from an empty index.
    writeFile(m_dir / "ca-index.txt", "");
    writeFile(m_dir / "ca-serial", "1000\n");
    // A minimal ca setup: policy p asks only for a commonName, which the /CN=localhost request
    // supplies, and ca also stores a copy of each issued certificate in the temp folder.
    writeFile(m_dir / "ca.cnf", "[ca]\ndefault_ca = d\n[d]\ndatabase = " + path("ca-index.txt") +
                                    "\nnew_certs_dir = " + m_dir.path().string() + "\nserial = " + path("ca-serial") +
                                    "\ndefault_md = sha256\npolicy = p\n[p]\ncommonName = supplied\n");
    run({"req", "-new", "-key", path(name + ".key"), "-subj", "/CN=localhost", "-out", path(name + ".csr")});
    // Always signed by the intermediate, so that pair must already exist. -startdate and -enddate
    // set a validity window in the future; -batch skips prompts and -notext keeps the .pem free of
    // a text dump.
    run({"ca", "-batch", "-notext", "-config", path("ca.cnf"), "-cert", path("intermediate.pem"), "-keyfile",
         path("intermediate.key"), "-in", path(name + ".csr"), "-startdate", "20991231000000Z", "-enddate",
         "21000101000000Z", "-extfile", path(name + ".ext"), "-out", path(name + ".pem")});
}

TestPki::TestPki()
{
    // caExt lets the intermediate sign certificates and revocation lists; leafExt forbids CA use
    // and allows both server and client authentication.
    const std::string caExt = "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n";
    const std::string leafExt = "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
                                "extendedKeyUsage=serverAuth,clientAuth\n";
    // Two self-signed roots with no link between them; strangerRoot signs only the "stranger"
    // leaf.
    for (const char* root : {"root", "strangerRoot"}) {
        makeKey(root);
        // -x509 with -new self-signs at once, so the extensions come from -addext rather than from
        // a file.
        run({"req", "-x509", "-new", "-key", path(std::string(root) + ".key"), "-subj",
             std::string("/CN=Vorn Test ") + root, "-days", "2", "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", "-out", path(std::string(root) + ".pem")});
    }
    // Made before every leaf below, because sign reads intermediate.pem and intermediate.key.
    sign("intermediate", "/CN=Vorn Test Intermediate", "root", caExt);
    sign("localhost", "/CN=localhost", "intermediate", leafExt + "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    sign("other", "/CN=other.example", "intermediate", leafExt + "subjectAltName=DNS:other.example\n");
    sign("localhostName", "/CN=localhost", "intermediate", leafExt + "subjectAltName=DNS:localhost\n");
    sign("stranger", "/CN=localhost", "strangerRoot", leafExt + "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    const std::string localhostNames = "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
    sign("expired", "/CN=localhost", "intermediate", leafExt + localhostNames, "-1");
    signNotYetValid("future", leafExt + localhostNames);
    // Like leafExt, except that extendedKeyUsage allows clientAuth only.
    sign("clientOnly", "/CN=localhost", "intermediate",
         "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=clientAuth\n" + localhostNames);
    makeKey("selfSigned");
    // Self-signed with a subjectAltName only; no basicConstraints or keyUsage are added here.
    run({"req", "-x509", "-new", "-key", path("selfSigned.key"), "-subj", "/CN=localhost", "-days", "2", "-addext",
         "subjectAltName=DNS:localhost,IP:127.0.0.1", "-out", path("selfSigned.pem")});
    // Bundles are plain PEM text joined in order: the leaf first, then the intermediate.
    writeFile(m_dir / "localhost-chain.pem", readFile(m_dir / "localhost.pem") + readFile(m_dir / "intermediate.pem"));
    writeFile(m_dir / "authorities.pem", readFile(m_dir / "root.pem") + readFile(m_dir / "intermediate.pem"));
    writeFile(m_dir / "other-chain.pem", readFile(m_dir / "other.pem") + readFile(m_dir / "intermediate.pem"));
    writeFile(m_dir / "localhostName-chain.pem",
              readFile(m_dir / "localhostName.pem") + readFile(m_dir / "intermediate.pem"));
    // The PKCS#12 file holds the localhost key, leaf and intermediate, under the password given
    // with -passout.
    run({"pkcs12", "-export", "-inkey", path("localhost.key"), "-in", path("localhost.pem"), "-certfile",
         path("intermediate.pem"), "-passout", "pass:secret", "-out", path("localhost.p12")});
}

} // namespace Vorn::Test
