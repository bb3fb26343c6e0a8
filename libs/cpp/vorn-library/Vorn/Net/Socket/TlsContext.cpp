/*
 * Builds an OpenSSL context from TlsOptions and hands it to a Boost.Asio ssl::context, which then
 * owns it. The constructor runs in a fixed order: protocol floor and security level, then its own
 * certificate and key (from PEM files or a PKCS#12 file), then the peer verification mode and its
 * authorities, then the cipher exclusions, and last the server session cache. A step that fails
 * throws before ownership passes, so the half-built context is freed. The loader helpers work on
 * the raw SSL_CTX and clear OpenSSL's error queue before each throw.
 */
#include <Vorn/Net/Socket/TlsContext.h>

#include <boost/asio/ssl/context.hpp>
#include <iterator>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <Vorn/detail/ReadFile.h>
#include <Vorn/Format.h>
#include <Vorn/Net/Socket/SocketException.h>
#include <Vorn/Net/Socket/TlsUtils.h>

namespace Vorn::Net::Socket {

namespace {

// Sessions cached by a server are only resumed within the same id context; without one a
// resuming client that the server verifies fails the handshake.
constexpr unsigned char kSessionIdContext[] = "Vorn.TlsContext";

// These deleters let unique_ptr free each OpenSSL object on every path, including throws.
struct SslCtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct Pkcs12Free {
    void operator()(PKCS12* p12) const { PKCS12_free(p12); }
};
// Frees the stack and drops one reference from each certificate in it.
struct ChainFree {
    void operator()(STACK_OF(X509) * chain) const { sk_X509_pop_free(chain, X509_free); }
};

} // namespace

TlsContext::TlsContext(const TlsOptions& options) : m_options(options)
{
    // Held in a unique_ptr until the last step, so any throw below frees it.
    std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_method()));
    if (!ctx) {
        throw TlsContextException("Cannot create context");
    }
    SSL_CTX* raw = ctx.get();
    SSL_CTX_set_security_level(raw, 1);
    TlsUtils::configureMinProtocol(raw, m_options.minProtocol);
    // Relies on ETlsProtocol values rising with the protocol version: a floor below TLS 1.2 lowers
    // the security level from 1 to 0 so OpenSSL keeps the older protocols usable.
    if (static_cast<int32_t>(m_options.minProtocol) < static_cast<int32_t>(ETlsProtocol::Tls12)) {
        SSL_CTX_set_security_level(raw, 0);
    }
    // A certificate file wins over a PKCS#12 file when both are set; with neither, the context
    // carries no certificate of its own.
    if (!m_options.certFile.empty()) {
        loadPemIntoContext(raw, m_options.certFile, m_options.privateKeyFile);
    } else if (!m_options.pkcs12File.empty()) {
        loadPkcs12IntoContext(raw, m_options.pkcs12File, m_options.pkcs12Password);
    }
    // No verify callback is set, so OpenSSL's own chain check decides, against the authorities
    // loaded next.
    SSL_CTX_set_verify(raw, m_options.verifyPeer ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
    if (m_options.certAuthLocation.type != 0) {
        loadCertAuth(raw, m_options.certAuthLocation);
    }
    if (!m_options.excludedSslCiphers.empty()) {
        // The TLS 1.3 suites ("TLS_..." names) have a list of their own, which the cipher list
        // does not touch: an exclusion must reach them too.
        std::string list;
        std::string suites;
        std::string name;
        // The trailing colon makes the last name end like the others; for example, names
        // TLS_AES_256_GCM_SHA384:AES256-SHA go to suites as TLS_AES_256_GCM_SHA384 and to list as
        // AES256-SHA.
        for (const char c : TlsUtils::ciphers(raw, m_options.excludedSslCiphers) + ":") {
            if (c != ':') {
                name += c;
                continue;
            }
            if (!name.empty()) {
                std::string& target = name.starts_with("TLS_") ? suites : list;
                target += (target.empty() ? "" : ":") + name;
            }
            name.clear();
        }
        // If either setter fails, for instance on a list that selects no cipher, the constructor
        // throws with the options' exclusion text.
        if (SSL_CTX_set_cipher_list(raw, list.c_str()) != 1 || SSL_CTX_set_ciphersuites(raw, suites.c_str()) != 1) {
            ERR_clear_error();
            throw TlsContextException(format("Cannot set the cipher list of the context | excludedSslCiphers=%s",
                                             m_options.excludedSslCiphers.c_str()));
        }
    }
    SSL_CTX_set_session_cache_mode(raw, SSL_SESS_CACHE_SERVER);
    // The length leaves out the array's terminating NUL.
    SSL_CTX_set_session_id_context(raw, kSessionIdContext, sizeof kSessionIdContext - 1);
    // Boost takes ownership of the released handle from here on.
    m_context = std::make_unique<boost::asio::ssl::context>(ctx.release());
}

TlsContext::~TlsContext() = default;

boost::asio::ssl::context* TlsContext::ctx() const
{
    return m_context.get();
}

SSL_CTX* TlsContext::nativeHandle() const
{
    // Valid for the object's lifetime, since the constructor either sets m_context or throws.
    return m_context->native_handle();
}

void TlsContext::loadPemIntoContext(SSL_CTX* ctx, std::string_view certFile, std::string_view privateKeyFile)
{
    // The first certificate is the server's own; any that follow are its chain, sent to clients.
    if (SSL_CTX_use_certificate_chain_file(ctx, std::string(certFile).c_str()) != 1) {
        // Each failure path clears OpenSSL's per-thread error queue, so its entries do not surface
        // in later, unrelated OpenSSL checks on this thread.
        ERR_clear_error();
        throw TlsContextException("Cannot load PEM certificate into context");
    }
    // An empty key path leaves the certificate without a key and skips the key check.
    if (privateKeyFile.empty()) {
        return;
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, std::string(privateKeyFile).c_str(), SSL_FILETYPE_PEM) != 1) {
        ERR_clear_error();
        throw TlsContextException("Cannot load PEM private key into context");
    }
    if (SSL_CTX_check_private_key(ctx) != 1) {
        ERR_clear_error();
        throw TlsContextException("Private key check in the context failed");
    }
}

void TlsContext::loadPkcs12IntoContext(SSL_CTX* ctx, std::string_view file, std::string_view password)
{
    const std::string path(file);
    // An unreadable file becomes an empty buffer, which fails the parse below and is reported as a
    // read error.
    const std::string bytes = Vorn::detail::readWholeFile(path).value_or(std::string());
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    std::unique_ptr<PKCS12, Pkcs12Free> p12(bio ? d2i_PKCS12_bio(bio.get(), nullptr) : nullptr);
    if (!p12) {
        ERR_clear_error();
        throw GenericException(format("Error reading PKCS#12 file | file=%s\n", path.c_str()));
    }
    EVP_PKEY* keyRaw = nullptr;
    X509* certRaw = nullptr;
    STACK_OF(X509)* chainRaw = nullptr;
    const std::string pass(password);
    // The outputs are wrapped in unique_ptrs only once the parse has succeeded.
    if (PKCS12_parse(p12.get(), pass.c_str(), &keyRaw, &certRaw, &chainRaw) != 1) {
        ERR_clear_error();
        throw GenericException(format("Error parsing PKCS#12 file | file=%s\n", path.c_str()));
    }
    std::unique_ptr<EVP_PKEY, KeyFree> key(keyRaw);
    std::unique_ptr<X509, X509Free> cert(certRaw);
    std::unique_ptr<STACK_OF(X509), ChainFree> chain(chainRaw);
    // SSL_CTX_use_certificate and SSL_CTX_use_PrivateKey take their own references, so the
    // unique_ptrs still free this function's copies.
    if (!cert || SSL_CTX_use_certificate(ctx, cert.get()) != 1) {
        ERR_clear_error();
        throw TlsContextException("Cannot use PKCS12 certificate in the context");
    }
    if (!key || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) {
        ERR_clear_error();
        throw TlsContextException("Cannot use PKCS12 private key in the context");
    }
    if (SSL_CTX_check_private_key(ctx) != 1) {
        ERR_clear_error();
        throw TlsContextException("Private key check in the context failed");
    }
    // The file's authorities are sent as the server's chain (so clients can build the path to
    // their trusted root), never trusted by this context.
    for (int i = 0; chain && i < sk_X509_num(chain.get()); ++i) {
        // add1 takes a reference per certificate, so the stack can still be freed together with
        // its contents.
        if (SSL_CTX_add1_chain_cert(ctx, sk_X509_value(chain.get(), i)) != 1) {
            ERR_clear_error();
            throw TlsContextException("Cannot use PKCS12 certificate in the context");
        }
    }
}

void TlsContext::loadCertAuth(SSL_CTX* ctx, const CertAuthLocation& location)
{
    // Type 1 uses the system store, 2 a directory of hashed certificates named in value, 3 a
    // single file, and 4 PEM text held in value itself; 0 does nothing and any other type throws
    // ArgumentException.
    switch (location.type) {
    case 0:
        return;
    case 1:
        loadSystemCertificateStore(ctx);
        return;
    case 2:
        if (SSL_CTX_load_verify_locations(ctx, nullptr, location.value.c_str()) != 1) {
            ERR_clear_error();
            throw GenericException("SSL_CTX_load_verify_locations failed. Specified CA path probably does not exist.");
        }
        return;
    case 3:
        if (SSL_CTX_load_verify_locations(ctx, location.value.c_str(), nullptr) != 1) {
            ERR_clear_error();
            throw GenericException("SSL_CTX_load_verify_locations failed. Specified CA file probably does not exist.");
        }
        return;
    case 4: {
        std::unique_ptr<BIO, BioFree> bio(
            BIO_new_mem_buf(location.value.data(), static_cast<int>(location.value.size())));
        // Only the first certificate of the PEM text is read and added to the store.
        std::unique_ptr<X509, X509Free> cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
        if (!cert) {
            ERR_clear_error();
            throw GenericException("PEM_read_bio_X509 error. PEM certificate is invalid.");
        }
        X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), cert.get());
        return;
    }
    default:
        throw ArgumentException("Unknown CA location type");
    }
}

void TlsContext::loadSystemCertificateStore(SSL_CTX* ctx)
{
    // The system's trust store (/etc/ssl/certs, or SSL_CERT_FILE / SSL_CERT_DIR); a store that
    // cannot be read leaves the context without system authorities, silently.
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
        ERR_clear_error();
    }
}

} // namespace Vorn::Net::Socket
