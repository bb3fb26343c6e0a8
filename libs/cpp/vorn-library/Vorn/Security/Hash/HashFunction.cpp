/*
 * Wraps an OpenSSL message-digest context. The protected constructor looks the digest up by name
 * and starts it, add feeds bytes any number of times, and hash finishes the digest once and frees
 * the context. A null context marks a finished or moved-from object, and any later add or hash on
 * it throws. Copies duplicate the live context so both sides go on independently, while moves hand
 * the context over and leave the source null.
 */
#include <Vorn/Security/Hash/HashFunction.h>

#include <Vorn/Exception.h>
#include <Vorn/Format.h>

#include <openssl/evp.h>

#include <utility>

namespace Vorn::Security::Hash {

namespace {

// A null source gives a null copy, so a copy of a finished object is finished too.
EVP_MD_CTX* copyContext(const std::string& name, const EVP_MD_CTX* source)
{
    if (source == nullptr)
        return nullptr;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (context == nullptr || EVP_MD_CTX_copy_ex(context, source) != 1) {
        EVP_MD_CTX_free(context);
        throw GenericException(format("%s initialization failed", name.c_str()));
    }
    return context;
}

} // namespace

HashFunction::HashFunction(const std::string& name, int length) : m_name(name), m_length(length)
{
    const EVP_MD* digest = EVP_get_digestbyname(name.c_str());
    // The stated length must be the digest's own: a larger one would hand out bytes the
    // digest never wrote.
    if (digest == nullptr || EVP_MD_get_size(digest) != length || length > Hash::MaxSize)
        throw GenericException(format("%s initialization failed", name.c_str()));
    m_context = EVP_MD_CTX_new();
    // A constructor that throws runs no destructor, so the context is freed here before the throw.
    if (m_context == nullptr || EVP_DigestInit_ex(m_context, digest, nullptr) != 1) {
        EVP_MD_CTX_free(m_context);
        m_context = nullptr;
        throw GenericException(format("%s initialization failed", name.c_str()));
    }
}

HashFunction::HashFunction(const HashFunction& other)
    : m_name(other.m_name), m_length(other.m_length), m_context(copyContext(other.m_name, other.m_context))
{
}

HashFunction::HashFunction(HashFunction&& other) noexcept
    : m_name(std::move(other.m_name)), m_length(other.m_length), m_context(std::exchange(other.m_context, nullptr))
{
}

HashFunction& HashFunction::operator=(const HashFunction& other)
{
    if (this != &other) {
        // Copying first means a failed copy throws before this object changes.
        HashFunction copy(other);
        *this = std::move(copy);
    }
    return *this;
}

HashFunction& HashFunction::operator=(HashFunction&& other) noexcept
{
    if (this != &other) {
        // Frees the old context before taking the other's, which is then nulled so only one object
        // frees it.
        EVP_MD_CTX_free(m_context);
        m_name = std::move(other.m_name);
        m_length = other.m_length;
        m_context = std::exchange(other.m_context, nullptr);
    }
    return *this;
}

HashFunction::~HashFunction()
{
    EVP_MD_CTX_free(m_context);
}

HashFunction& HashFunction::add(const unsigned char* data, uint64_t size)
{
    if (m_context == nullptr || EVP_DigestUpdate(m_context, data, size) != 1)
        throw GenericException(format("%s update failed", m_name.c_str()));
    return *this;
}

HashFunction& HashFunction::add(std::string_view text)
{
    return add(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

Hash HashFunction::hash()
{
    Hash result(m_length);
    unsigned int written = 0;
    // Finishing must yield exactly length bytes, e.g. 32 for SHA256; any other count throws.
    if (m_context == nullptr || EVP_DigestFinal_ex(m_context, result.hashBufferForWriting(), &written) != 1 ||
        static_cast<int>(written) != m_length)
        throw GenericException(format("%s calculation failed", m_name.c_str()));
    // A finished context cannot be fed again; drop it so a second call fails cleanly.
    EVP_MD_CTX_free(m_context);
    m_context = nullptr;
    return result;
}

} // namespace Vorn::Security::Hash
