#pragma once

#include <memory>
#include <string_view>
#include <Vorn/Export.h>
#include <Vorn/Net/Socket/TlsOptions.h>

struct ssl_ctx_st;
struct x509_store_st;

namespace boost::asio::ssl {
class context;
}

namespace Vorn::Net::Socket {

/// A ready OpenSSL context built from TlsOptions, wrapped as an Asio TLS context.
/// Immutable once built; shared by a server and all its connections.
class VORN_API TlsContext {
public:
    explicit TlsContext(const TlsOptions& options);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    const TlsOptions& options() const { return m_options; }
    boost::asio::ssl::context* ctx() const;
    /// The OpenSSL context inside ctx(), for code that builds its own TLS objects.
    ssl_ctx_st* nativeHandle() const;

private:
    static void loadPemIntoContext(ssl_ctx_st* ctx, std::string_view certFile, std::string_view privateKeyFile);
    static void loadPkcs12IntoContext(ssl_ctx_st* ctx, std::string_view file, std::string_view password);
    static void loadCertAuth(ssl_ctx_st* ctx, const CertAuthLocation& location);
    static void loadSystemCertificateStore(ssl_ctx_st* ctx);

    TlsOptions m_options;
    std::unique_ptr<boost::asio::ssl::context> m_context;
};

} // namespace Vorn::Net::Socket
