#pragma once

// A throw-away certificate authority made with the openssl command-line tool: a root, an
// intermediate, a leaf for "localhost" / 127.0.0.1 signed by the intermediate, a leaf for another
// name, and a leaf of an unrelated root.

#include <filesystem>
#include <string>
#include <support/TestSupport.h>

namespace Vorn::Test {

class TestPki {
public:
    /// Made once per test program.
    static const TestPki& instance();

    std::string path(const std::string& name) const { return (m_dir.path() / name).string(); }

    // root.pem, intermediate.pem, authorities.pem (both)
    // localhost.pem (leaf only), localhost.key, localhost-chain.pem (leaf + intermediate),
    // localhost.p12 (key, leaf and intermediate; password "secret")
    // other.pem / other.key: a leaf for "other.example" from the same intermediate
    // localhostName.pem / .key, localhostName-chain.pem: a leaf for the name "localhost" alone (no
    // address), from the same intermediate
    // stranger.pem / stranger.key: a "localhost" leaf of an unrelated root
    // expired, future (valid from 2099), clientOnly (extended key usage clientAuth only): "localhost"
    // leaves from the intermediate, each .pem with its .key; selfSigned.pem / .key: a "localhost" leaf
    // signed by itself
private:
    TestPki();
    void run(const std::vector<std::string>& args) const;
    void makeKey(const std::string& name) const;
    void sign(const std::string& name, const std::string& subject, const std::string& issuer,
              const std::string& extensions, const std::string& days = "2") const;
    /// A leaf from the intermediate whose validity starts in 2099 (the x509 command cannot set a start).
    void signNotYetValid(const std::string& name, const std::string& extensions) const;

    TempDir m_dir;
};

} // namespace Vorn::Test
