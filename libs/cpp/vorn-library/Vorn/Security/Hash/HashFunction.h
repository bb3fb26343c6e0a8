#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <Vorn/Export.h>
#include <Vorn/Security/Hash/Hash.h>

struct evp_md_ctx_st;

namespace Vorn::Security::Hash {

/// Computes a message digest incrementally with the OpenSSL digest of the given name. Used
/// through small derived classes that fix the name (Md5, Sha1, Sha256). Each object owns its
/// digest context: a copy continues from the same state with a context of its own.
/// One object is used by one thread at a time.
class VORN_API HashFunction {
public:
    HashFunction(const HashFunction& other);
    HashFunction(HashFunction&& other) noexcept;
    HashFunction& operator=(const HashFunction& other);
    HashFunction& operator=(HashFunction&& other) noexcept;
    ~HashFunction();

    /// Feeds bytes. Throws GenericException "%s update failed".
    HashFunction& add(const unsigned char* data, uint64_t size);
    HashFunction& add(std::string_view text);

    /// Finishes the digest. Throws GenericException "%s calculation failed", also when the
    /// digest was already finished.
    Hash hash();

    const std::string& name() const { return m_name; }
    int length() const { return m_length; }

protected:
    /// Looks the digest up by name and initialises a context for it. `length` must be the
    /// digest's real length (it is checked against the digest). Throws GenericException
    /// "%s initialization failed".
    HashFunction(const std::string& name, int length);

private:
    std::string m_name;
    int32_t m_length = 0;
    evp_md_ctx_st* m_context = nullptr;
};

} // namespace Vorn::Security::Hash
