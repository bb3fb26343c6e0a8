#pragma once

#include <Vorn/Exception.h>

namespace Vorn::Net::HttpRouter {

/// A route pattern that cannot live beside the patterns already added.
class VORN_API RouterException : public Vorn::GenericException {
public:
    explicit RouterException(const std::string& message) : GenericException(message) {}
    ~RouterException() override;
};

} // namespace Vorn::Net::HttpRouter
