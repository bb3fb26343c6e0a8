#pragma once

#include <Vorn/Exception.h>

namespace VornPlatform::Messaging {

/// A subscription filter that cannot be read: "Filter syntax error: " + the reason.
class FilterSyntaxErrorException : public Vorn::GenericException {
public:
    explicit FilterSyntaxErrorException(const std::string& reason)
        : Vorn::GenericException("Filter syntax error: " + reason, 0)
    {
    }
    ~FilterSyntaxErrorException() override;
};

} // namespace VornPlatform::Messaging
