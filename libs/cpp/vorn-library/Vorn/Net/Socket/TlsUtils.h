#pragma once

#include <string>
#include <Vorn/Export.h>
#include <Vorn/Net/Socket/TlsOptions.h>

struct ssl_ctx_st;

namespace Vorn::Net::Socket {

class VORN_API TlsUtils {
public:
    /// Sets the context's minimum protocol version; an unknown value throws GenericException.
    static void configureMinProtocol(ssl_ctx_st* ctx, ETlsProtocol protocol);
    /// Every cipher the library offers minus the excluded names, joined with ":". Cached per
    /// exclusion text; the available list is read once per process from the first context.
    static std::string ciphers(ssl_ctx_st* ctx, const std::string& excluded);
};

} // namespace Vorn::Net::Socket
