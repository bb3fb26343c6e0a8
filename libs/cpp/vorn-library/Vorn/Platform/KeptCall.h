#pragma once

#include <Vorn/Export.h>
#include <Vorn/Platform/Caller.h>
#include <Vorn/Variant.h>

#include <memory>
#include <string>
#include <utility>

namespace Vorn::Platform {

class IServiceCaller;

/// A call the host keeps to make later (an HTTP server's handler, a subscription's callback, a
/// command's callback, an event handler, a task's run or finish): the service operation it calls
/// and the caller that set it up, its owner. Whatever thread makes it, the call runs as its owner,
/// so what it opens counts against the owner's part of every budget, the owner connected or gone.
///
/// The names are shared strings: the many tasks of one plug-in share the few names they call, and
/// a copy of the call costs no allocation. Copied freely; thread-safe as a value.
class VORN_API KeptCall {
public:
    KeptCall() = default;
    /// Kept for `owner`: Caller::current() of the call that sets it up.
    KeptCall(std::shared_ptr<const std::string> service, std::shared_ptr<const std::string> operation, Caller owner);
    KeptCall(std::string service, std::string operation, Caller owner);

    const std::string& service() const { return m_service ? *m_service : empty(); }
    const std::string& operation() const { return m_operation ? *m_operation : empty(); }
    Caller owner() const { return m_owner; }
    /// The same service operation, whoever owns the two.
    bool sameTarget(const KeptCall& other) const
    {
        return service() == other.service() && operation() == other.operation();
    }

    /// Makes the call through `caller` with `params` (JSON text) as its owner: the reply's data, a
    /// service's failure thrown as ServiceException.
    Variant call(const IServiceCaller& caller, const std::string& params) const;
    /// The same call, its reply dropped (IServiceCaller::callDroppingReply): a service's failure thrown
    /// as ServiceException.
    void callDroppingReply(const IServiceCaller& caller, const std::string& params) const;
    /// Runs `work` as the owner: the call made another way (through a service found anew for each
    /// use, say).
    template <class Work> decltype(auto) run(Work&& work) const
    {
        const CallerScope scope(m_owner);
        return std::forward<Work>(work)();
    }

private:
    static const std::string& empty();

    std::shared_ptr<const std::string> m_service;
    std::shared_ptr<const std::string> m_operation;
    Caller m_owner;
};

} // namespace Vorn::Platform
