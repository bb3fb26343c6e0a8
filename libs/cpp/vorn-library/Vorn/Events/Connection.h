#pragma once

#include <memory>
#include <Vorn/Export.h>

namespace Vorn::Events {

/// Implementation behind a Connection; destroying it detaches the handler.
class VORN_API IConnectionImpl {
public:
    virtual ~IConnectionImpl();
};

/// Move-only handle of an attached handler: destroying it detaches the handler.
class VORN_API Connection {
public:
    Connection() = default;
    explicit Connection(std::unique_ptr<IConnectionImpl> impl) : m_impl(std::move(impl)) {}
    Connection(Connection&&) noexcept = default;
    Connection& operator=(Connection&&) noexcept = default;
    ~Connection();

    /// Detaches the handler now.
    void reset() { m_impl.reset(); }
    explicit operator bool() const { return m_impl != nullptr; }

private:
    std::unique_ptr<IConnectionImpl> m_impl;
};

} // namespace Vorn::Events
