#pragma once

#include <Vorn/Export.h>

#include <cstddef>

namespace Vorn {

/// Counts the memory a call's reply takes where its bytes are made, against whoever asked for the
/// call. The bus opens a meter around each call it takes (disarmed), so every call on every thread
/// has one; only the making of a reply arms it: the service layer turning an operation's result into
/// its reply text and the texts that carry it back (settled(), and what runs under an Armed scope),
/// and an operation that writes its reply itself (a read that writes what it found) under an Armed
/// scope of its own. What an operation does besides (the params of the calls it makes, what it keeps
/// or sends on: a task, a message, an event and its handlers' calls) is written disarmed and never
/// counted as its reply. While armed the JSON writer's output counts as it grows (escapes included),
/// and a meter refuses (throws) the moment the count passes what its caller may hold, so the rest of
/// the reply is never made.
///
/// Nothing is counted on a thread without an armed meter: the check is one thread-local load.
class VORN_API ReplyMeter {
public:
    ReplyMeter() = default;
    ReplyMeter(const ReplyMeter&) = delete;
    ReplyMeter& operator=(const ReplyMeter&) = delete;

    /// The meter open on this thread while a reply is made (armed), or null.
    static ReplyMeter* current() noexcept;
    /// The meter open on this thread, armed or not, or null: the call running here.
    static ReplyMeter* open() noexcept;

    /// `bytes` more are held for the reply being made; throws when they no longer fit.
    static void taken(std::size_t bytes)
    {
        if (ReplyMeter* meter = current())
            meter->take(bytes);
    }
    /// `bytes` counted before (while armed) are free again.
    static void givenBack(std::size_t bytes) noexcept
    {
        if (ReplyMeter* meter = current())
            meter->giveBack(bytes);
    }
    /// The service layer: the call's reply is whole and `bytes` long, what was counted for its making
    /// is gone, it holds this much from now on. Counted armed or not; throws when it does not fit.
    static void settled(std::size_t bytes)
    {
        if (ReplyMeter* meter = open())
            meter->settle(bytes);
    }

    /// Opens `meter` on this thread, disarmed, until the scope ends (the one open before, and whether
    /// it was armed, come back). A null meter counts nothing.
    class VORN_API Scope {
    public:
        explicit Scope(ReplyMeter* meter) noexcept;
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

        /// The meter open before this scope: the call this one's is made in, or null.
        ReplyMeter* previous() const noexcept { return m_previous; }

    private:
        ReplyMeter* const m_previous;
        const bool m_wasArmed;
    };

    /// Arms the meter open on this thread until the scope ends: what is written meanwhile is the
    /// reply's. A call the bus takes meanwhile opens its own meter, disarmed.
    class VORN_API Armed {
    public:
        Armed() noexcept;
        ~Armed();
        Armed(const Armed&) = delete;
        Armed& operator=(const Armed&) = delete;

    private:
        const bool m_wasArmed;
    };

    /// Whether the call running on this thread is still wanted by whoever made it: a task's run is
    /// not, once it is cancelled (its queue removed, the host stopping).
    class VORN_API Wanted {
    public:
        virtual bool givenUp() const = 0;

    protected:
        ~Wanted() = default;
    };
    /// Tells the calls made on this thread until the scope ends whether they are still wanted (the
    /// one told before comes back). A null tells nothing.
    class VORN_API WantedBy {
    public:
        explicit WantedBy(const Wanted* wanted) noexcept;
        ~WantedBy();
        WantedBy(const WantedBy&) = delete;
        WantedBy& operator=(const WantedBy&) = delete;

    private:
        const Wanted* const m_previous;
    };
    /// A long reply's making looks between its pieces (the JSON writer every MiB it reads or
    /// writes, its measure of a long text included): while a reply is made (armed) for a call no
    /// longer wanted (its task's run cancelled, or the meter's caller gone: lookAtCaller()), throws,
    /// so the making ends with the run or the client that asked for it instead of writing (and
    /// holding) the rest for nobody.
    static void goOn();
    /// Every how many bytes the JSON writer looks (goOn()).
    static constexpr std::size_t lookEvery = 1024 * 1024;

    /// As taken(), givenBack() and settled(), on this meter.
    virtual void take(std::size_t bytes) = 0;
    virtual void giveBack(std::size_t bytes) noexcept = 0;
    virtual void settle(std::size_t bytes) = 0;
    /// A call made inside this meter's call returned a reply of `bytes`: this call holds it (in its
    /// operation) beside its own reply until it ends. Never refuses: the reply is made already.
    virtual void adopt(std::size_t bytes) noexcept { (void)bytes; }
    /// goOn() on the armed meter: throws where whoever the reply is made for no longer waits for it
    /// (a connection's client that has gone). Called every MiB of a reply, so it may ask the
    /// system. Looks at nothing by default.
    virtual void lookAtCaller() {}

protected:
    ~ReplyMeter() = default;
};

} // namespace Vorn
