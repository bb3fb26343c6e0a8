#pragma once

#include <Vorn/Exception.h>

namespace Vorn::Security::Endecryptor {

/// A failing cipher step: "<message> | error=<the oldest OpenSSL error of this thread>".
class VORN_API EndecryptorException : public GenericException {
public:
    explicit EndecryptorException(const std::string& message);
    ~EndecryptorException() override;
};

} // namespace Vorn::Security::Endecryptor
