#pragma once

#include <Vorn/Exception.h>

#include <chrono>

namespace Vorn::Async::ProcessPool {

class VORN_API ProcessPoolException : public GenericException {
public:
    explicit ProcessPoolException(const std::string& message) : GenericException(message) {}
    ~ProcessPoolException() override;
};

/// No reply within the response timeout.
class VORN_API TimeoutException : public ProcessPoolException {
public:
    explicit TimeoutException(std::chrono::milliseconds timeout);
    ~TimeoutException() override;
};

} // namespace Vorn::Async::ProcessPool
