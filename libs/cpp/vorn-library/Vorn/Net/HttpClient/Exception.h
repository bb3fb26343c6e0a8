#pragma once

#include <Vorn/Exception.h>

namespace Vorn::Net::HttpClient {

/// A failure of the HTTP client that is not a status of the server: too many redirects, a
/// redirect that cannot or must not be followed.
class VORN_API Exception : public Vorn::GenericException {
public:
    explicit Exception(const std::string& message, int32_t code = 0) : GenericException(message, code) {}
    ~Exception() override;
};

} // namespace Vorn::Net::HttpClient
