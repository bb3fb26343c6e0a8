#pragma once

#include <Vorn/Exception.h>

namespace Vorn {

/// The service locator has neither an instance nor a factory for a reference.
class VORN_API NoFactoryException : public GenericException {
public:
    explicit NoFactoryException(const std::string& reference);
    ~NoFactoryException() override;
};

} // namespace Vorn
