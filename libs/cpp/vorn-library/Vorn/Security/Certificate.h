#pragma once

#include <string>
#include <string_view>
#include <Vorn/Export.h>

struct x509_st;

namespace Vorn::Security {

/// One X.509 certificate read from a PEM file. Used by one thread at a time.
class VORN_API Certificate {
public:
    Certificate() = default;
    ~Certificate();
    Certificate(const Certificate&) = delete;
    Certificate& operator=(const Certificate&) = delete;

    /// Reads the first PEM certificate of the file. Throws Win32Exception 1627 when the file
    /// cannot be opened or holds no certificate; the object then holds none.
    void loadPem(std::string_view path);
    /// The subject's common name (at most 255 bytes), empty when it has none. Throws
    /// Win32Exception 4317 when no certificate is loaded.
    std::string cn() const;

private:
    x509_st* m_certificate = nullptr;
};

} // namespace Vorn::Security
