/*
 * Builds the process pool's exceptions. Each constructor formats its message once, with the
 * reported values after "|" separators, and passes it through ProcessPoolException to
 * GenericException. NotRunException::is recognizes a stop refusal either by its type or by its
 * exact words.
 */
#include <Vorn/Async/ProcessPool/ProcessPoolException.h>

#include <Vorn/Format.h>

#include <cstring>

namespace Vorn::Async::ProcessPool {

ProcessPoolException::~ProcessPoolException() = default;

TimeoutException::TimeoutException(std::chrono::milliseconds timeout)
    : ProcessPoolException(
          format("Timeout while waiting for the response. | timeout=%dms", static_cast<int>(timeout.count())))
{
}

TimeoutException::~TimeoutException() = default;

NotRunException::~NotRunException() = default;

bool NotRunException::is(const std::exception& failure)
{
    // A failure that crossed a boundary is no longer this type, so the words are compared exactly;
    // any prefix or rewording fails the match.
    return dynamic_cast<const NotRunException*>(&failure) != nullptr || std::strcmp(failure.what(), message) == 0;
}

// maxWorkers fills both fields: with every worker busy, the busy count equals the maximum.
BusyException::BusyException(std::size_t maxWorkers)
    : ProcessPoolException(format("Every worker is busy, and a call made for a worker does not wait for one: the "
                                  "workers may all be waiting on such calls | workers=%zu | maximum=%zu",
                                  maxWorkers, maxWorkers))
{
}

BusyException::~BusyException() = default;

WithdrawnException::~WithdrawnException() = default;

// The count is cast to long long so that it matches %lld whatever the duration's representation.
AbandonedException::AbandonedException(pid_t pid, std::chrono::milliseconds grace)
    : ProcessPoolException(format("The caller gave up on the request and it ran on past its grace: its worker was "
                                  "ended | pid=%d | grace=%lldms",
                                  static_cast<int>(pid), static_cast<long long>(grace.count())))
{
}

AbandonedException::~AbandonedException() = default;

CutAtStopException::CutAtStopException(pid_t pid)
    : ProcessPoolException(
          format("The server is stopping: the request was cut at the stop | pid=%d", static_cast<int>(pid)))
{
}

CutAtStopException::~CutAtStopException() = default;

} // namespace Vorn::Async::ProcessPool
