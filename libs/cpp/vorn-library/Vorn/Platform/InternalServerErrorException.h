#pragma once

#include <Vorn/Platform/ServiceException.h>

namespace Vorn::Platform {

/// A service error with the error reference "internalServerError".
class VORN_API InternalServerErrorException : public ServiceException {
public:
    InternalServerErrorException(const std::string& message, const Variant& data, Operation&& operation)
        : ServiceException("internalServerError", message, data, std::move(operation))
    {
    }
    ~InternalServerErrorException() override;
};

} // namespace Vorn::Platform
