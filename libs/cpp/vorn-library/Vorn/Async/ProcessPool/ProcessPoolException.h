#pragma once

#include <Vorn/Exception.h>

#include <chrono>
#include <cstddef>
#include <sys/types.h>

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

/// A call that waited for a worker when the stop began: it was not run. Its words are those of
/// every server of the platform that refuses a request at its stop.
class VORN_API NotRunException : public ProcessPoolException {
public:
    static constexpr const char* message = "The server is stopping: the request was not run";
    NotRunException() : ProcessPoolException(message) {}
    ~NotRunException() override;
    /// A NotRunException, or a failure that carries its words across a boundary (a service error
    /// envelope): the request was not run because the server stops.
    static bool is(const std::exception& failure);
};

/// A call made for one of a pool's workers (ProcessPool::WorkerCallScope) that found every worker
/// busy: it was refused at once and not run, since the workers it would wait for may all be waiting
/// on calls such as itself.
class VORN_API BusyException : public ProcessPoolException {
public:
    explicit BusyException(std::size_t maxWorkers);
    ~BusyException() override;
};

/// A call whose caller gave up on it (CallAbandonment) before a worker took it: it was not run.
class VORN_API WithdrawnException : public ProcessPoolException {
public:
    static constexpr const char* message = "The caller gave up on the request before a worker took it: it was not run";
    WithdrawnException() : ProcessPoolException(message) {}
    ~WithdrawnException() override;
};

/// A call whose caller gave up on it while it ran, and that ran on beyond the grace given: its
/// worker was ended, as after the response timeout.
class VORN_API AbandonedException : public ProcessPoolException {
public:
    AbandonedException(pid_t pid, std::chrono::milliseconds grace);
    ~AbandonedException() override;
};

/// A call whose worker the stop ended before it answered: the call was cut, its worker did not fail.
class VORN_API CutAtStopException : public ProcessPoolException {
public:
    explicit CutAtStopException(pid_t pid);
    ~CutAtStopException() override;
};

} // namespace Vorn::Async::ProcessPool
