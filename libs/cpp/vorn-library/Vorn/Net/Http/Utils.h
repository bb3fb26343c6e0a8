#pragma once

#include <string>
#include <Vorn/Export.h>

namespace Vorn::Net::Http {

class Request;
class Response;

/// Whole messages as text, for logs and tests.
class VORN_API Utils {
public:
    /// The request as written on the wire; the body must seek and keeps its position.
    static std::string dump(const Request& request);
    /// Gives the response `body` as its body and returns it as written on the wire.
    static std::string dump(Response& response, const std::string& body);
};

} // namespace Vorn::Net::Http
