/*
 * Wraps one OpenSSL X509 object that the Certificate owns and frees in its destructor. loadPem
 * replaces that object with the first certificate of a PEM file, and cn reads the subject's common
 * name from it. Failures surface as Win32Exception codes. The OpenSSL error queue is cleared after
 * each read, so no leftover error stays behind for later OpenSSL callers.
 */
#include <Vorn/Security/Certificate.h>

#include <Vorn/Win32Exception.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace Vorn::Security {

namespace {
constexpr uint32_t ErrorFunctionFailed = 1627;
constexpr uint32_t ErrorInvalidOperation = 4317;
} // namespace

Certificate::~Certificate()
{
    X509_free(m_certificate);
}

void Certificate::loadPem(std::string_view path)
{
    // Drops any earlier certificate first, so a failed load leaves the object empty rather than
    // still holding the previous certificate.
    X509_free(m_certificate);
    m_certificate = nullptr;
    // The view need not be NUL-terminated; OpenSSL wants a C string.
    const std::string file(path);
    BIO* bio = BIO_new_file(file.c_str(), "r");
    if (bio != nullptr) {
        m_certificate = PEM_read_bio_X509_AUX(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
    }
    ERR_clear_error();
    if (m_certificate == nullptr)
        throw Win32Exception(ErrorFunctionFailed, "");
}

std::string Certificate::cn() const
{
    if (m_certificate == nullptr)
        throw Win32Exception(ErrorInvalidOperation, "");
    X509_NAME* subject = X509_get_subject_name(m_certificate);
    if (subject == nullptr)
        throw Win32Exception(ErrorFunctionFailed, "");
    char buffer[256] = {};
    int length = X509_NAME_get_text_by_NID(subject, NID_commonName, buffer, sizeof buffer);
    ERR_clear_error();
    return length > 0 ? std::string(buffer, static_cast<size_t>(length)) : std::string();
}

} // namespace Vorn::Security
