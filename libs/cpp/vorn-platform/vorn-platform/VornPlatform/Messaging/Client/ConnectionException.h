#pragma once

#include <Vorn/Exception.h>

namespace VornPlatform::Messaging::Client {

/// A failed step of a broker connection (connect, handshake, read, write, close).
class ConnectionException : public Vorn::GenericException {
public:
    explicit ConnectionException(const std::string& message) : Vorn::GenericException(message) {}
    ~ConnectionException() override;
};

} // namespace VornPlatform::Messaging::Client
