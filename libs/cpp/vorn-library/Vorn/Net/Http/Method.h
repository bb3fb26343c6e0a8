#pragma once

#include <string>
#include <Vorn/Export.h>

namespace Vorn::Net::Http {

/// Request method names.
class VORN_API Method {
public:
    static const std::string GET;
    static const std::string POST;
    static const std::string PUT;
    static const std::string DELETE;
    static const std::string PATCH;
    static const std::string CONNECT;

    /// True for exactly "POST", "PUT" and "PATCH".
    static bool hasRequestBody(const std::string& method);
};

} // namespace Vorn::Net::Http
