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
/// write), as its abandonment's grace is endless. Once `stopping` (when given) says the server's stop
/// has begun, the call is given up whatever its client does: one waiting is withdrawn, and one under
/// way runs on for stopCallGrace, then its worker is ended and the call fails, so that the server's
/// stop ends within its limit instead of waiting for the PHP pool's stop to end that worker. A call
/// given up is logged to `log` (a Notice, a few lines a second at most, as what peers cause). Made
/// and ended on the thread that makes the call.
class GoneClientWatch {
public:
    static constexpr std::chrono::milliseconds lookInterval{200};
    /// The grace a call under way gets once its client has gone: it is never cut for that.
    static constexpr std::chrono::milliseconds runningCallGrace{std::chrono::hours(24 * 365 * 100)};
    /// The grace a call under way gets once the server stops: well within the API's stop limit
    /// (10 s by default), so that its client is still answered before the server gives up on it.
    static constexpr std::chrono::milliseconds stopCallGrace{std::chrono::seconds(3)};

    GoneClientWatch(std::string reference, std::function<bool()> gone, std::shared_ptr<Vorn::Log::ILog> log,
                    std::function<bool()> stopping = nullptr);
    /// Waits for a look at this call under way: what `gone` uses may go once it has ended.
    ~GoneClientWatch();
    GoneClientWatch(const GoneClientWatch&) = delete;
    GoneClientWatch& operator=(const GoneClientWatch&) = delete;

    /// Whether the call was given up, its client gone or the server stopping.
    bool givenUp() const { return m_abandonment->abandoned(); }
    /// Whether it was given up because the server stops.
    bool givenUpAtStop() const { return givenUp() && m_abandonment->grace() == stopCallGrace; }
    /// The reply of a call the server's stop gave up: the server's doing, not its caller's (the
    /// pool's words say the caller gave up).
    static std::string stoppedReply(const std::string& reference, const std::string& operation);

    struct Entry {
        std::function<bool()> gone;
        std::function<bool()> stopping; // may be empty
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
