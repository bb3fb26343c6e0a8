/*
 * Turns TlsOptions settings into OpenSSL calls and turns verification failures back into readable
 * text. The minimum protocol is a direct enum-to-constant mapping. The cipher list is built from
 * the ciphers the library offers, minus the excluded names, and is kept in process-wide caches
 * behind one mutex. Peer-name checking hands an address or a host name to OpenSSL's own
 * verification.
 */
#include <Vorn/Net/Socket/TlsUtils.h>

#include <map>
#include <mutex>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <set>
#include <vector>
#include <Vorn/Exception.h>

namespace Vorn::Net::Socket {

namespace {

// Held for the whole of ciphers(), so threads making their first calls at the same time read the
// available list only once.
std::mutex g_ciphersMutex;
std::vector<std::string> g_availableCiphers; // read once, from the first context
// Keyed by the exact exclusion text: "A:B" and "B,A" are two entries with the same result.
std::map<std::string, std::string> g_ciphersByExclusion;

} // namespace

void TlsUtils::configureMinProtocol(SSL_CTX* ctx, ETlsProtocol protocol)
{
    int version = 0;
    switch (protocol) {
    case ETlsProtocol::Ssl3:
        version = SSL3_VERSION;
        break;
    case ETlsProtocol::Tls10:
        version = TLS1_VERSION;
        break;
    case ETlsProtocol::Tls11:
        version = TLS1_1_VERSION;
        break;
    case ETlsProtocol::Tls12:
        version = TLS1_2_VERSION;
        break;
    case ETlsProtocol::Tls13:
        version = TLS1_3_VERSION;
        break;
    // Reached only by values outside the enum, such as a cast integer 0.
    default:
        throw GenericException("Can not configure min ssl protocol. | error=Unknown protocol option.");
    }
    SSL_CTX_set_min_proto_version(ctx, version);
}

std::string TlsUtils::ciphers(SSL_CTX* ctx, const std::string& excluded)
{
    std::lock_guard lock(g_ciphersMutex);
    if (const auto hit = g_ciphersByExclusion.find(excluded); hit != g_ciphersByExclusion.end()) {
        return hit->second;
    }
    std::set<std::string> names;
    std::string current;
    // The appended ":" flushes the last name. For example, "A;B,,C" gives {A, B, C}; the empty
    // piece between the commas is skipped.
    for (const char c : excluded + ":") {
        if (c == ':' || c == ';' || c == ',') {
            if (!current.empty()) {
                names.insert(current);
            }
            current.clear();
        } else {
            current += c;
        }
    }
    // The available list comes from a throwaway session on whichever context reaches here first,
    // and later contexts reuse it. When SSL_new returns null, the list stays empty and the result
    // is "".
    if (g_availableCiphers.empty()) {
        SSL* ssl = SSL_new(ctx);
        if (ssl != nullptr) {
            // SSL_get_cipher_list returns null past the last index, which ends the loop.
            for (int i = 0; const char* name = SSL_get_cipher_list(ssl, i); ++i) {
                g_availableCiphers.emplace_back(name);
            }
            SSL_free(ssl);
        }
    }
    std::string result;
    for (const std::string& name : g_availableCiphers) {
        if (!names.contains(name)) {
            result += name + ":";
        }
    }
    // Drops the trailing ":". The result stays empty when every available name is excluded.
    if (!result.empty()) {
        result.pop_back();
    }
    g_ciphersByExclusion.emplace(excluded, result);
    return result;
}

TlsUtils::CertificateRefusal TlsUtils::certificateRefusal(x509_store_ctx_st* store)
{
    CertificateRefusal refusal;
    refusal.reason = X509_verify_cert_error_string(X509_STORE_CTX_get_error(store));
    if (X509* cert = X509_STORE_CTX_get_current_cert(store)) {
        // Zeroed and reused for both names. Without a current certificate, subject and issuer stay
        // empty.
        char name[256] = {};
        X509_NAME_oneline(X509_get_subject_name(cert), name, sizeof name);
        refusal.subject = name;
        X509_NAME_oneline(X509_get_issuer_name(cert), name, sizeof name);
        refusal.issuer = name;
    }
    return refusal;
}

bool TlsUtils::expectPeerName(ssl_st* ssl, const std::string& host)
{
    // An address is matched against the certificate's IP entries, a name against its DNS entries.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1) {
        // Returns 1 only for text that parses as an IPv4 or IPv6 address. Anything else falls
        // through to the DNS-name check.
        return true;
    }
    return SSL_set1_host(ssl, host.c_str()) == 1;
}

} // namespace Vorn::Net::Socket
