#pragma once

#include <functional>
#include <Vorn/Export.h>

namespace Vorn {

/// Runs a callable once when the guard leaves scope, unless disarmed first. Clean-up that must
/// run on every way out of a function; an exception from the callable never leaves the destructor.
class VORN_API ScopeGuard {
public:
    explicit ScopeGuard(std::function<void()> callable) : m_callable(std::move(callable)) {}
    ~ScopeGuard();

    ScopeGuard(const ScopeGuard&) = delete;
    ScopeGuard& operator=(const ScopeGuard&) = delete;

    /// The callable will not run.
    void disarm() noexcept { m_armed = false; }

private:
    std::function<void()> m_callable;
    bool m_armed = true;
};

} // namespace Vorn
