#pragma once

#include <Vorn/Export.h>

#include <cstddef>

namespace Vorn {

/// Counts, while a reply is made on a thread, the memory its bytes take where they are made: the
/// JSON writer's output as it grows (escapes included), the texts handed from one layer to the next,
/// and the reply text once it is whole. The server that sends the reply opens a meter around the
/// making of it and holds what is counted against its client; a meter refuses (throws) the moment the
/// count passes what the client may hold, so the rest of the reply is never made.
///
/// Nothing is counted on a thread without a meter: the check is one thread-local load.
class VORN_API ReplyMeter {
public:
    ReplyMeter() = default;
    ReplyMeter(const ReplyMeter&) = delete;
    ReplyMeter& operator=(const ReplyMeter&) = delete;

    /// The meter open on this thread, or null.
    static ReplyMeter* current() noexcept;

    /// `bytes` more are held for the reply; throws when they no longer fit.
    static void taken(std::size_t bytes)
    {
        if (ReplyMeter* meter = current())
            meter->take(bytes);
    }
    /// `bytes` counted before are free again.
    static void givenBack(std::size_t bytes) noexcept
    {
        if (ReplyMeter* meter = current())
            meter->giveBack(bytes);
    }
    /// The reply is whole and `bytes` long: what was counted for its making is gone, it holds this
    /// much from now on. Throws when it does not fit.
    static void settled(std::size_t bytes)
    {
        if (ReplyMeter* meter = current())
            meter->settle(bytes);
    }

    /// Opens `meter` on this thread until the scope ends (the one open before comes back). A null
    /// meter suspends counting: work that makes no reply (a call's parameters, a nested call whose
    /// result is not the reply) is not counted as one.
    class VORN_API Scope {
    public:
        explicit Scope(ReplyMeter* meter) noexcept;
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        ReplyMeter* const m_previous;
    };

    /// As taken(), givenBack() and settled(), on this meter.
    virtual void take(std::size_t bytes) = 0;
    virtual void giveBack(std::size_t bytes) noexcept = 0;
    virtual void settle(std::size_t bytes) = 0;

protected:
    ~ReplyMeter() = default;
};

} // namespace Vorn
