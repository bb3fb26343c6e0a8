#pragma once

#include <string>
#include <Vorn/Export.h>
#include <Vorn/Net/Socket/TlsOptions.h>

struct ssl_ctx_st;
struct ssl_st;
struct x509_store_ctx_st;

namespace Vorn::Net::Socket {

class VORN_API TlsUtils {
public:
    /// What a refused certificate check found, for the error an operator reads.
    struct CertificateRefusal {
        std::string reason; ///< OpenSSL's verification result ("certificate has expired", "hostname mismatch")
        std::string subject;
        std::string issuer;
    };

    /// Sets the context's minimum protocol version; an unknown value throws GenericException.
    static void configureMinProtocol(ssl_ctx_st* ctx, ETlsProtocol protocol);
    /// Every cipher the library offers minus the excluded names, joined with ":". Cached per
    /// exclusion text; the available list is read once per process from the first context.
    static std::string ciphers(ssl_ctx_st* ctx, const std::string& excluded);
    /// The refusal a verification callback is looking at: the store's error and current certificate
    /// (one-line names of at most 255 bytes).
    static CertificateRefusal certificateRefusal(x509_store_ctx_st* store);
    /// Makes the session's verification require that the peer's certificate names `host`, an IP
    /// address or a host name; false when OpenSSL takes neither.
    static bool expectPeerName(ssl_st* ssl, const std::string& host);
};

} // namespace Vorn::Net::Socket
