#include <Vorn/Security/CodeSignature.h>

#include <Vorn/detail/UniqueFd.h>
#include <Vorn/FileSystem/TrustedPath.h>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>

namespace Vorn::Security {

namespace {

// Deleter overloads let one Owned alias release each OpenSSL type with its own free function when
// the pointer leaves scope.
struct OpenSslFree {
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(CMS_ContentInfo* p) const { CMS_ContentInfo_free(p); }
    void operator()(X509_STORE* p) const { X509_STORE_free(p); }
};
template <class T> using Owned = std::unique_ptr<T, OpenSslFree>;

// Frees the stack returned by CMS_get0_signers on every return path of verifyDescriptor, including
// the early failure returns after the signers were taken.
struct SignerCerts {
    STACK_OF(X509) * certs = nullptr;
    ~SignerCerts() { sk_X509_free(certs); } // the certificates belong to the CMS structure
};

using Fd = Vorn::detail::UniqueFd;

// Unmaps the file view when verifyDescriptor returns. MAP_FAILED and null (an empty file is never
// mapped) are skipped, so either may be passed.
class Mapping {
public:
    Mapping(void* address, size_t size) : m_address(address), m_size(size) {}
    ~Mapping()
    {
        if (m_address != MAP_FAILED && m_address != nullptr)
            ::munmap(m_address, m_size);
    }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;

private:
    void* m_address;
    size_t m_size;
};

// Always returns false, so callers can write return fail(...). The most recent queued OpenSSL
// error is appended, e.g. "Signature verification failed | file=/p/a.so" gains " | error=<error
// string> (certificate has expired)" when that error carries text data. The whole queue is then
// cleared so the next check starts empty. A null reason discards the text.
bool fail(std::string* reason, std::string text)
{
    const char* data = nullptr;
    int flags = 0;
    unsigned long code = ERR_peek_last_error_data(&data, &flags);
    if (code != 0) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        text += " | error=";
        text += buffer;
        // The chain check puts its reason ("certificate has expired") in the error's data.
        if (data != nullptr && (flags & ERR_TXT_STRING) != 0 && *data != '\0') {
            text += " (";
            text += data;
            text += ")";
        }
    }
    ERR_clear_error();
    if (reason != nullptr)
        *reason = std::move(text);
    return false;
}

/// Reads "<path>.sig" without following a symlink, refusing anything that is not a small
/// regular file.
Owned<CMS_ContentInfo> readSignature(const std::string& path, std::string* reason)
{
    const std::string sigPath = path + ".sig";
    // O_NONBLOCK: opening a FIFO put in its place must not wait for a writer; fstat then refuses it.
    Fd fd(::open(sigPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat info {};
    // The size limit is checked on the descriptor's own fstat, so a file over MaxSignatureSize (1
    // MiB) is refused before any byte is read or any buffer is reserved.
    if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_size > CodeSignature::MaxSignatureSize) {
        fail(reason, "Signature file missing or not readable | file=" + sigPath);
        return nullptr;
    }
    // Reads in a loop because read may return fewer bytes than asked. A return of 0 before the
    // fstat size is reached, as when the file shrank, counts as failure.
    std::string bytes(static_cast<size_t>(info.st_size), '\0');
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            fail(reason, "Signature file missing or not readable | file=" + sigPath);
            return nullptr;
        }
        done += static_cast<size_t>(n);
    }
    // The length fits an int because it is at most MaxSignatureSize. d2i_CMS_bio parses DER only,
    // so a PEM-armoured signature is refused here.
    Owned<BIO> bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    Owned<CMS_ContentInfo> cms(bio ? d2i_CMS_bio(bio.get(), nullptr) : nullptr);
    if (!cms)
        fail(reason, "Signature file is not a CMS structure | file=" + sigPath);
    // On failure the result is null and reason already holds the text.
    return cms;
}

/// The whole content of a small regular file that passes the ownership rule, read through one
/// descriptor opened without following a link and without waiting on a FIFO.
bool readTrustedFile(const std::string& path, std::string& bytes, std::string* reason)
{
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat info {};
    if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_size > CodeSignature::MaxSignatureSize * 16) {
        return fail(reason, "Trust store file could not be read | file=" + path);
    }
    // TrustedPath::problem is given the stat of the open descriptor, so the file it judges is the
    // very one read next, whatever the path names afterwards.
    if (std::string problem = FileSystem::TrustedPath::problem(info, path); !problem.empty()) {
        return fail(reason, problem);
    }
    bytes.assign(static_cast<size_t>(info.st_size), '\0');
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            return fail(reason, "Trust store file could not be read | file=" + path);
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

/// Adds the PEM certificates and revocation lists of one trust file; false when it holds none.
bool addTrustFile(X509_STORE* store, const std::string& path, bool& haveCertificate, bool& haveCrl, std::string* reason)
{
    std::string bytes;
    if (!readTrustedFile(path, bytes, reason)) {
        return false;
    }
    Owned<BIO> bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    // A null list, from a failed BIO or failed parse, leaves ok false and fails below.
    STACK_OF(X509_INFO)* items = bio ? PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    bool any = false;
    bool ok = items != nullptr;
    // The loop stops at the first item the store refuses. haveCertificate and haveCrl turn true
    // only on a successful add, and any records whether the file held either kind.
    for (int i = 0; ok && i < sk_X509_INFO_num(items); ++i) {
        X509_INFO* item = sk_X509_INFO_value(items, i);
        if (item->x509 != nullptr) {
            ok = X509_STORE_add_cert(store, item->x509) == 1;
            haveCertificate = haveCertificate || ok;
            any = true;
        }
        if (ok && item->crl != nullptr) {
            ok = X509_STORE_add_crl(store, item->crl) == 1;
            haveCrl = haveCrl || ok;
            any = true;
        }
    }
    // The store takes its own references to added items, so the list and its items are freed here
    // on every path.
    sk_X509_INFO_pop_free(items, X509_INFO_free);
    // A file that parses but holds no certificate and no CRL fails as well; in a folder, one such
    // file fails the whole store.
    if (!ok || !any) {
        return fail(reason, "Trust store file could not be read | file=" + path);
    }
    return true;
}

/// Reads every trust file at the location into the store; a location that does not exist adds
/// nothing. False (with the reason) for a file or folder that is not safe or cannot be read.
bool readTrustStore(const std::string& location, X509_STORE* store, bool& haveCertificate, bool& haveCrl,
                    std::string* reason)
{
    struct stat info {};
    // A missing location, or any other stat failure, adds nothing and succeeds. loadTrustStore
    // then fails for lack of a certificate, while checkTrustStore passes.
    if (::stat(location.c_str(), &info) != 0) {
        return true;
    }
    // stat follows a link, but addTrustFile opens with O_NOFOLLOW, so a location that is a link to
    // a file fails to read.
    if (S_ISREG(info.st_mode)) {
        return addTrustFile(store, location, haveCertificate, haveCrl, reason);
    }
    // Other kinds, such as a device, socket or FIFO, are ignored and count as an empty store.
    if (!S_ISDIR(info.st_mode)) {
        return true;
    }
    // Whoever may change the folder may put a certificate of their own into it.
    if (std::string problem = FileSystem::TrustedPath::problem(info, location); !problem.empty()) {
        return fail(reason, problem);
    }
    std::error_code error;
    std::vector<std::filesystem::path> files;
    // The error_code overloads keep listing from throwing. An entry whose type cannot be read
    // tests false on both checks and is skipped.
    for (const auto& entry : std::filesystem::directory_iterator(location, error)) {
        // Links are not followed: a trusted certificate is a file of the folder itself.
        if (entry.is_symlink(error) || !entry.is_regular_file(error))
            continue;
        const std::string extension = entry.path().extension().string();
        // The extension match is case-sensitive: "ca.PEM" is skipped.
        if (extension == ".pem" || extension == ".crt" || extension == ".crl")
            files.push_back(entry.path());
    }
    // Sorting fixes the load order, and so which file's failure is reported first, regardless of
    // the order the folder lists its entries.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        if (!addTrustFile(store, file.string(), haveCertificate, haveCrl, reason))
            return false;
    }
    return true;
}

Owned<X509_STORE> loadTrustStore(const std::string& location, std::string* reason)
{
    Owned<X509_STORE> store(X509_STORE_new());
    if (!store) {
        fail(reason, "Creating the trust store failed");
        return nullptr;
    }
    bool haveCertificate = false;
    bool haveCrl = false;
    // Any file failure discards the whole store rather than verifying against a partial one.
    if (!readTrustStore(location, store.get(), haveCertificate, haveCrl, reason))
        return nullptr;
    if (!haveCertificate) {
        fail(reason, "Trust store holds no certificate | trustStore=" + location);
        return nullptr;
    }
    // CMS_verify would otherwise demand the S/MIME signing purpose; code signing is checked
    // separately on the signer certificates.
    X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
    // CRL checking is turned on only when some CRL was loaded. With the flag set, each leaf
    // certificate needs a CRL from its issuer in the store, or the chain check fails.
    if (haveCrl)
        X509_STORE_set_flags(store.get(), X509_V_FLAG_CRL_CHECK);
    return store;
}

// True only when the certificate has an extended key usage extension that lists codeSigning; e.g.
// a certificate whose extension lists only serverAuth is refused.
bool isCodeSigningCertificate(X509* certificate)
{
    // Without the extension OpenSSL reports every usage as allowed; the usage must be stated.
    return (X509_get_extension_flags(certificate) & EXFLAG_XKUSAGE) != 0 &&
           (X509_get_extended_key_usage(certificate) & XKU_CODE_SIGN) != 0;
}

// Function-local statics are built on first use, so the mutex and the value exist even for callers
// that run during static initialisation.
std::mutex& defaultStoreMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::string& defaultStoreValue()
{
    static std::string value;
    return value;
}

} // namespace

CodeSignature::CodeSignature(std::string trustStore) : m_trustStore(std::move(trustStore)) {}

bool CodeSignature::verify(const std::string& path, std::string* reason) const
{
    // Unlike the signature, the file is opened without O_NOFOLLOW, so its path may be a link; the
    // bytes verified are those of the opened descriptor. O_NONBLOCK keeps a FIFO from blocking the
    // open, and verifyDescriptor then refuses it.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0)
        return fail(reason, "File cannot be opened | file=" + path);
    return verifyDescriptor(fd.get(), path, reason);
}

bool CodeSignature::checkTrustStore(std::string* reason) const
{
    // Builds a throwaway store only to run the same reading and ownership checks as verification.
    // Unlike loadTrustStore, it does not demand a certificate.
    ERR_clear_error();
    Owned<X509_STORE> store(X509_STORE_new());
    bool haveCertificate = false;
    bool haveCrl = false;
    return store ? readTrustStore(m_trustStore, store.get(), haveCertificate, haveCrl, reason)
                 : fail(reason, "Creating the trust store failed");
}

bool CodeSignature::verifyDescriptor(int fd, const std::string& path, std::string* reason) const
{
    // Clears any queued errors so that fail reports only errors raised by this check.
    ERR_clear_error();
    struct stat info {};
    // st_size from this same fstat sizes the mapping below.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        return fail(reason, "Not a regular file | file=" + path);

    // The signature is found by path as "<path>.sig", not through the descriptor, so it pairs with
    // the name the caller gives.
    Owned<CMS_ContentInfo> cms = readSignature(path, reason);
    if (!cms)
        return false;
    // The store is rebuilt on each call, so changes to the trust files take effect at the next
    // verification.
    Owned<X509_STORE> store = loadTrustStore(m_trustStore, reason);
    if (!store)
        return false;

    const size_t size = static_cast<size_t>(info.st_size);
    // An empty file is not mapped, because mmap refuses a zero length.
    void* address = size == 0 ? nullptr : ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (address == MAP_FAILED)
        return fail(reason, "File cannot be mapped | file=" + path);
    Mapping mapping(address, size);
    // A static byte gives BIO_new_mem_buf a non-null address for the empty file, with length 0.
    static const char empty = 0;
    Owned<BIO> data(BIO_new_mem_buf(address != nullptr ? address : &empty, static_cast<int>(size)));
    // Files over INT32_MAX bytes are refused because the memory BIO takes an int length.
    if (!data || size > static_cast<size_t>(INT32_MAX))
        return fail(reason, "File too large | file=" + path);

    // CMS_verify checks the signature over the mapped bytes and builds each signer's chain against
    // the store. CMS_BINARY keeps the content from being translated as text, so the digest covers
    // the exact bytes.
    if (CMS_verify(cms.get(), nullptr, store.get(), data.get(), nullptr, CMS_BINARY) != 1)
        return fail(reason, "Signature verification failed | file=" + path);

    SignerCerts signers{CMS_get0_signers(cms.get())};
    if (signers.certs == nullptr || sk_X509_num(signers.certs) == 0)
        return fail(reason, "Signature has no signer | file=" + path);
    // Every signer must pass: one signer without the code-signing usage fails the whole file.
    for (int i = 0; i < sk_X509_num(signers.certs); ++i) {
        if (!isCodeSigningCertificate(sk_X509_value(signers.certs, i)))
            return fail(reason, "Signer certificate is not for code signing | file=" + path);
    }
    return true;
}

std::vector<unsigned char> CodeSignature::signerPublicKey(const std::string& path)
{
    // Runs no chain or signature check. It only takes the key of the certificate that matches the
    // first signer, so a non-empty result does not show the signature is valid.
    Owned<CMS_ContentInfo> cms = readSignature(path, nullptr);
    ERR_clear_error();
    if (!cms)
        return {};
    STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms.get());
    if (infos == nullptr || sk_CMS_SignerInfo_num(infos) == 0)
        return {};
    CMS_SignerInfo* first = sk_CMS_SignerInfo_value(infos, 0);
    // CMS_get1_certs returns a new stack holding its own references, hence the pop_free with
    // X509_free below.
    STACK_OF(X509)* certificates = CMS_get1_certs(cms.get());
    std::vector<unsigned char> key;
    for (int i = 0; certificates != nullptr && i < sk_X509_num(certificates); ++i) {
        X509* certificate = sk_X509_value(certificates, i);
        if (CMS_SignerInfo_cert_cmp(first, certificate) != 0)
            continue;
        // The key bits are copied into the vector, so they outlive the CMS structure freed on
        // return.
        if (const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(certificate)) {
            const unsigned char* begin = ASN1_STRING_get0_data(bits);
            key.assign(begin, begin + ASN1_STRING_length(bits));
        }
        // Stops at the first matching certificate even when it has no key bits, which leaves the
        // result empty.
        break;
    }
    sk_X509_pop_free(certificates, X509_free);
    ERR_clear_error();
    return key;
}

std::string CodeSignature::defaultTrustStore()
{
    std::lock_guard lock(defaultStoreMutex());
    // A value set by setDefaultTrustStore wins; an empty string set there falls back to the folder
    // beside the program.
    if (!defaultStoreValue().empty())
        return defaultStoreValue();
    std::error_code error;
    // If the link cannot be read, program is empty and the result is the relative path "trust",
    // resolved against the working directory.
    std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    return (program.parent_path() / "trust").string();
}

void CodeSignature::setDefaultTrustStore(const std::string& trustStore)
{
    std::lock_guard lock(defaultStoreMutex());
    defaultStoreValue() = trustStore;
}

} // namespace Vorn::Security
