#pragma once

#include <Vorn/Platform/ServiceException.h>

namespace Vorn::Platform {

/// A call to a service that has not been started (error reference "serviceNotStarted").
class VORN_API NotStartedException : public ServiceException {
public:
    explicit NotStartedException(const std::string& reference);
    NotStartedException(const NotStartedException&) = default;
    ~NotStartedException() override;
};

} // namespace Vorn::Platform
