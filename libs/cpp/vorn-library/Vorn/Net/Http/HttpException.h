#pragma once

#include <Vorn/Exception.h>

namespace Vorn::Net::Http {

/// An HTTP-level failure. Its message starts with the status the peer should get, such as
/// "406 Not Acceptable" or "400 Bad Request | Unexpected character | char=0x9 | position=4".
class VORN_API HttpException : public GenericException {
public:
    explicit HttpException(const std::string& message) : GenericException(message) {}
    ~HttpException() override;

    /// The leading three-digit status of the message, or 0 when it does not start with one.
    int statusCode() const noexcept;
};

} // namespace Vorn::Net::Http
