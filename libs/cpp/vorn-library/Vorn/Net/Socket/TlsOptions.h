#pragma once

#include <cstdint>
#include <string>

namespace Vorn::Net::Socket {

/// Lowest TLS protocol version a context allows.
enum class ETlsProtocol : int32_t {
    Ssl3 = 1,
    Tls10 = 2,
    Tls11 = 3,
    Tls12 = 4,
    Tls13 = 5,
};

/// Where a context's trusted authorities come from: 0 none, 1 the system store, 2 a directory,
/// 3 a file, 4 one inline PEM certificate (`value` holds the path or the PEM text).
struct CertAuthLocation {
    int32_t type = 1;
    std::string value;
};

/// Every TLS setting of a server or client.
struct TlsOptions {
    std::string certFile;
    std::string privateKeyFile;
    std::string pkcs12File;
    std::string pkcs12Password;
    ETlsProtocol minProtocol = ETlsProtocol::Tls12;
    bool verifyPeer = true;
    std::string excludedSslCiphers; // names separated by ':', ';' or ','
    CertAuthLocation certAuthLocation;
};

} // namespace Vorn::Net::Socket
