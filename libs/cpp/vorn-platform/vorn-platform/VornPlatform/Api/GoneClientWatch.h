#pragma once

#include <Vorn/Async/CallAbandonment.h>

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <string>

namespace Vorn::Log {
class ILog;
}

namespace VornPlatform::Api {

/// Gives up the call an API connection makes for its client (to the service `reference`) once that
/// client has gone, while it lives: nothing tells of a reset, so `gone` (one look, that never waits:
/// the socket's peerGone(), a reset or an error, never a half-close) is asked every lookInterval by
/// one thread the connections share. A call still waiting for its turn (a PHP worker's place, the
/// pool's backlog) is withdrawn and not run; one already under way runs on to its end (it may be a
/// write), as its abandonment's grace is endless. A call given up is logged to `log` (a Notice, a few
/// lines a second at most, as what peers cause). Made and ended on the thread that makes the call.
class GoneClientWatch {
public:
    static constexpr std::chrono::milliseconds lookInterval{200};
    /// The grace a call under way gets once its client has gone: it is never cut for that.
    static constexpr std::chrono::milliseconds runningCallGrace{std::chrono::hours(24 * 365 * 100)};

    GoneClientWatch(std::string reference, std::function<bool()> gone, std::shared_ptr<Vorn::Log::ILog> log);
    /// Waits for a look at this call under way: what `gone` uses may go once it has ended.
    ~GoneClientWatch();
    GoneClientWatch(const GoneClientWatch&) = delete;
    GoneClientWatch& operator=(const GoneClientWatch&) = delete;

    /// Whether the call was given up because its client had gone.
    bool givenUp() const { return m_abandonment->abandoned(); }

    struct Entry {
        std::function<bool()> gone;
        std::shared_ptr<Vorn::Async::CallAbandonment> abandonment;
    };

private:
    const std::string m_reference;
    const std::shared_ptr<Vorn::Log::ILog> m_log;
    const std::shared_ptr<Vorn::Async::CallAbandonment> m_abandonment;
    const Vorn::Async::CallAbandonment::Scope m_scope;
    std::list<Entry>::iterator m_entry;
};

} // namespace VornPlatform::Api
