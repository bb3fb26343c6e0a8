#pragma once

#include <Vorn/Platform/ServiceException.h>

namespace Vorn::Platform {

/// A service error with the error reference "invalidOperation".
class VORN_API InvalidOperationException : public ServiceException {
public:
    InvalidOperationException(const std::string& message, const Variant& data, Operation&& operation)
        : ServiceException("invalidOperation", message, data, std::move(operation))
    {
    }
    ~InvalidOperationException() override;
};

} // namespace Vorn::Platform
