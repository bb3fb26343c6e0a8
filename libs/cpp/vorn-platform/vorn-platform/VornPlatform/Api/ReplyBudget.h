#pragma once

#include <Vorn/Net/IpAddress.h>
#include <Vorn/Platform/Caller.h>
#include <Vorn/ReplyMeter.h>
#include <Vorn/ThreadSafety.h>
#include <VornPlatform/Api/BudgetRoom.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Vorn {
class TimeSource;
}

namespace VornPlatform::Api {

/// The bytes of replies the connections of the RPC API and the debug HTTP API hold for their
/// clients, from the moment a reply is made (its whole text held) until its last byte is written:
/// what the host holds to send to a client counts against that client, as the requests it sends in
/// do (LineBudget).
///
/// Shared out by caller as the line budget is (BudgetRoom): outside clients (every RPC client, a PHP
/// worker of the host's included unless it serves the host's own work, every request of the debug
/// API) hold at most `clientsLimit` together, half of the whole, and one of them half of that, a
/// quarter of the whole; a PHP worker serving the host's own work is bounded by the whole only. A
/// reply that does not fit is given the room of replies whose clients take nothing of them (their
/// connection has waited for its client without progress for longer than `stallLimit`, a slow
/// reader's credit included), the one without progress longest first, where that makes enough room:
/// their connections are closed. Otherwise the reply is refused, its text dropped, and nobody is
/// closed: the client gets a small error instead. A client that takes its reply, however slowly its
/// transfer moves, or pauses within it for less than the stall limit, is never cut. Thread-safe.
///
/// Room is given in the order it was asked for. An asker (a caller, or the connection a debug API
/// client asks again on) refused for the room others hold (the clients' part or the whole, not its own
/// part) takes a numbered place and is told to ask again; the room for what the earliest place asked is
/// kept for it: another's ask fits only beside it, so smaller replies that keep coming do not take the
/// room a larger one waits for as it frees. The place is its asker's until the reply it is then given
/// room for is out (a reply that grows on and is refused again keeps its turn, asking for more), or
/// until it has not asked for `placeKept`: it lapses, and the next place's room is kept. A place asked on a
/// connection (an RPC connection's, a debug API request's) goes when that connection ends, its room kept no
/// more; but where the connection's client is known by whom it connects as (a debug API client, by its
/// address), the earliest place its connections left is kept for its next new connection asking for a reply
/// about as large (within a factor of two), which takes it back as it first asks (a connection that asked
/// before, or one asking for a much smaller or larger reply, is another client's): a client that asks again
/// on a new connection each time keeps its turn, and one that opens and closes many holds one place beyond
/// those of its open connections for each size (a power of two) it asks.
/// Nobody waits in a call for it (a reply is made under the locks of the operation that makes it):
/// the refusal tells the caller to ask again.
class ReplyBudget {
public:
    /// A reply whose client has taken nothing of it for longer than this gives its room up, when
    /// another caller needs it and that makes enough room. Far longer than a reader that takes part of
    /// a large reply and works on it before it reads on pauses, on a loaded machine too; far shorter
    /// than the connections' time-out (5 min shipped), which ends a client that never reads anyway.
    static constexpr std::chrono::milliseconds stallLimit{30000};

    /// How long a place waits for its asker to ask again (from its last ask) before it lapses: far
    /// longer than a client takes to send a refused request again, on a loaded machine too; short
    /// enough that an asker that went away holds nobody back for long.
    static constexpr std::chrono::milliseconds placeKept{5000};
    /// The most places kept at once; an asker refused beyond them is told to ask again, without one.
    static constexpr std::size_t mostPlaces = 256;

    /// Which part a reply did not fit.
    using Part = BudgetRoom::Part;

    /// What outside clients together may hold; the whole is twice as much, one client's part half
    /// as much. `time` judges how long a client has taken nothing (the system's clock unless given):
    /// the clock its connections stamp their progress with.
    explicit ReplyBudget(std::size_t clientsLimit, std::shared_ptr<Vorn::TimeSource> time = nullptr);
    ReplyBudget(const ReplyBudget&) = delete;
    ReplyBudget& operator=(const ReplyBudget&) = delete;

    /// Since when a connection has waited for its client to take what it sends, without progress;
    /// empty while it does not wait so (it works, or its transfer moves). Must not block.
    using WaitingSince = std::function<std::optional<std::chrono::steady_clock::time_point>()>;

    /// The reply one connection (or one request of the debug API) holds; given back when it is out.
    class Holder {
    public:
        /// `cut` closes the connection so its send fails; it must not block (it runs under the
        /// budget's lock). `clientGone`, where given, tells whether the connection's client has gone
        /// for good (reset its connection: nothing sent reaches it); it must not block.
        Holder(std::shared_ptr<ReplyBudget> budget, WaitingSince waitingSince, std::function<void()> cut,
               std::function<bool()> clientGone = {});
        ~Holder();
        Holder(const Holder&) = delete;
        Holder& operator=(const Holder&) = delete;

        /// Holds a reply of `bytes` for `caller`, an outside client's when it is an API client's
        /// (held to the clients' part and to its own), after stalled holders made what room they could. One reply
        /// at a time: what it held before is given back first. On refusal it holds nothing, and
        /// refusal() tells what did not fit.
        bool hold(std::size_t bytes, const Vorn::Platform::Caller& caller);
        /// As hold(), without asking for room: held even where it does not fit (false only for a
        /// connection already cut). A reply of at most alwaysHeld bytes is the holder's own count, not
        /// the shared room's: holding, lowering and releasing it take no lock (the budget's figures
        /// leave it out, and nobody is cut for it), so a small reply costs its connection's bookkeeping
        /// only. A larger one (a nested call's reply handed over) is taken into the room.
        bool holdSmall(std::size_t bytes, const Vorn::Platform::Caller& caller);
        /// Who asks through it when it is refused, where that is not the caller: a debug API request,
        /// a client of its own each time, asks again on its connection.
        void askAs(uint64_t asker) { m_asker = asker; }
        /// Where its connection comes from (its client's address): a place its connection left is kept
        /// for the next connection from there, which takes it back as it first asks (see the class);
        /// `newConnection`: whether it is such a connection (one that asked before, another client's
        /// from the same address, does not take the place).
        /// The address a connection from `ip` to the server's `port` comes from, as comesFrom() takes it:
        /// every loopback address is one (any local user may bind 127.0.0.2 and on, and each would
        /// otherwise leave a place of its own).
        static uint64_t addressOf(const Vorn::Net::IpAddress& ip, int port);
        void comesFrom(uint64_t address, bool newConnection = true)
        {
            m_client = address;
            m_mayTakeBack = newConnection;
        }
        /// The connection it asks on, whose place goes when the connection ends (`connection`
        /// expires): a debug API request's.
        void askOn(std::weak_ptr<const void> connection)
        {
            m_connection = std::move(connection);
            m_onConnection = true;
        }
        /// It is its connection's, for the connection's life (an RPC connection's): a place it asked
        /// for goes when it does.
        void livesAsItsConnection();
        /// Holds what `bytes` says at most: gives back what it holds beyond them.
        void lowerTo(std::size_t bytes);
        /// Gives the reply's bytes back.
        void release();
        std::size_t held() const;
        /// It was cut for another caller's room: its client is gone.
        bool wasCut() const;
        /// The error text of the last refusal ("... | bytes=.. | part=.. | held=.. | maximum=..").
        std::string refusal() const;
        /// Whether the client has gone for good (false where the holder was given no way to tell).
        /// Asks the system at most once a millisecond (a long reply's making asks every MiB, a
        /// task list between its runs); once gone, stays so. The thread holding through it only.
        bool clientGone();

    private:
        friend class ReplyBudget;
        /// hold() and holdSmall(): `whateverHeld` takes the bytes without asking for room.
        bool place(std::size_t bytes, const Vorn::Platform::Caller& caller, bool whateverHeld);

        std::shared_ptr<ReplyBudget> m_budget;
        /// What it holds, and how it is cut (the budget's lock guards it).
        BudgetRoom::Holder m_room;
        std::string m_refusal;
        std::optional<uint64_t> m_asker;
        std::optional<uint64_t> m_client;
        /// The connection's life where the holder is its connection's (livesAsItsConnection()), and the
        /// connection it asks on.
        std::shared_ptr<const void> m_life;
        std::weak_ptr<const void> m_connection;
        bool m_onConnection = false;
        bool m_mayTakeBack = false;
        /// The thread holding through it alone reads and writes these: the small reply it holds by
        /// itself, and what it last put in the shared room (which a cut may have taken meanwhile).
        std::size_t m_small = 0;
        std::size_t m_inRoom = 0;
        /// Set (under the budget's lock) when it is cut: read without the lock by holdSmall().
        std::atomic<bool> m_cut{false};
        const std::function<bool()> m_clientGone;
        bool m_gone = false;
        /// When it last asked, on the budget's clock.
        std::optional<std::chrono::steady_clock::time_point> m_lookedAt;
    };

    /// The count of one call's reply against its caller, as its bytes are made (Vorn::ReplyMeter): the
    /// service layer's text, the texts handed on and their copies, and what the operation writes while
    /// it arms the meter (a read writing what it found); what the operation writes disarmed (the params
    /// of its calls, what it keeps or sends on) is not its reply. Past what the caller may hold the
    /// making stops with a ServiceException: "replyCut" while the operation made its reply (a read cut,
    /// nothing changed), "replyDropped" once it returned (the call ran, its reply was dropped), its
    /// bytes freed as the exception unwinds. A count of at most `alwaysHeld` is always held.
    ///
    /// Two kinds. A connection's (the RPC and debug APIs) is opened around the call it makes for its
    /// client and counts into its holder, which keeps what was counted until the whole reply is held
    /// in its place (Holder::hold) and written. A bus call's is opened where the bus takes a call
    /// (Plugins::ServiceProxy), whoever calls on whichever thread, and counts against the caller the
    /// call runs as (Vorn::Platform::Caller::current()) in the host's budget (forBus()): into the
    /// connection's holder where it is that connection's own call, else into a holder of its own (made
    /// once the count passes alwaysHeld: a small reply costs no shared lock). A call made inside
    /// another for the same caller hands its reply to the outer one when it returns (handOver()): the
    /// outer call holds it beside its own reply until it ends, so counts add up through nesting. One
    /// made for another caller (an event's handler, run as its attacher) answers the kept call that
    /// made it, which drops the reply: it is not the outer call's. An event's handler is called so
    /// (ServiceProxy::callDroppingReply) whoever attached it, the raiser too.
    class BuildScope final : public Vorn::ReplyMeter {
    public:
        /// A connection's: counts into `holder`.
        BuildScope(Holder& holder, Vorn::Platform::Caller caller);
        /// A bus call's, for `caller`.
        explicit BuildScope(Vorn::Platform::Caller caller);
        ~BuildScope();
        BuildScope(const BuildScope&) = delete;
        BuildScope& operator=(const BuildScope&) = delete;

        void take(std::size_t bytes) override;
        void giveBack(std::size_t bytes) noexcept override;
        void settle(std::size_t bytes) override;
        void adopt(std::size_t bytes) noexcept override;
        /// Throws replyCut where the reply is its connection's client's (the connection's own call,
        /// not one made in it for another caller) and that client has gone: nothing of the reply
        /// would reach it. Only a reply's making looks (armed), never a write's operation.
        void lookAtCaller() override;
        /// A bus call's: the call returned its reply to whoever made it (the meter open before this one
        /// adopts what it counted, the nested replies its operation held are gone).
        void handOver() noexcept;
        /// The most it counted at once.
        std::size_t largest() const { return m_largest; }

    private:
        /// Holds the count, or throws the refusal (holding nothing); `making`: counted while the
        /// operation makes its reply.
        void holdCount(bool making);
        /// The holder a bus call's count goes to; null when the host has no budget for the bus.
        Holder* holder();
        /// `meter` where it is a BuildScope, else null (a type check, not a dynamic_cast: a bus call
        /// opens one of these for every call it takes).
        static BuildScope* asBuildScope(Vorn::ReplyMeter* meter) noexcept;

        /// The meter open before (whose call this one's is made in) where it is a BuildScope, and the
        /// connection's holder a bus call counts into where it is that connection's call.
        BuildScope* m_outerScope = nullptr;
        Holder* m_holder = nullptr;
        std::unique_ptr<Holder> m_own;
        const Vorn::Platform::Caller m_caller;
        /// A connection's that no call has counted into yet.
        bool m_awaitsCall = false;
        bool m_borrowed = false;
        bool m_handedOver = false;
        std::size_t m_count = 0;
        /// What the replies of calls made inside this one hold.
        std::size_t m_nested = 0;
        std::size_t m_largest = 0;
        /// Opens this meter on the thread; its previous() is the meter open before.
        const Vorn::ReplyMeter::Scope m_scope;
    };

    /// The budget every call on the bus counts its reply in (the API's, shared by both servers); null
    /// where nobody set one (a host without its API step: nothing counted). set() replaces it; a
    /// null clears it.
    static void setForBus(std::shared_ptr<ReplyBudget> budget);
    static std::shared_ptr<ReplyBudget> forBus();

    /// A reply this small is held whatever the budget holds: the reply of a write (a commit, a
    /// setKey) is never dropped, so its caller always learns whether it took effect. It is counted
    /// by its holder alone (Holder::holdSmall): what the connections and the calls hold so is
    /// bounded by their number, not by the budget.
    static constexpr std::size_t alwaysHeld = 64 * 1024;

    /// The error reference of a reply refused for the budget once its operation returned: the call
    /// ran, its reply was dropped.
    static constexpr const char* replyDropped = "replyDropped";
    /// The error reference of a reply refused while its operation made it (a read): the read was cut
    /// and changed nothing; it may be asked again.
    static constexpr const char* replyCut = "replyCut";
    /// The error text of a read cut because its client has gone.
    static constexpr const char* clientGoneCut =
        "The client has gone: the read was cut as its reply was made and changed nothing";

    /// Bytes held by all callers, by outside clients, and by one of them.
    std::size_t used() const;
    std::size_t usedByClients() const;
    std::size_t usedByClient(const Vorn::Platform::Caller& caller) const;
    std::size_t clientsLimit() const { return m_limits.clients; }
    std::size_t clientLimit() const { return m_limits.client; }
    std::size_t wholeLimit() const { return m_limits.whole; }

    /// How many places wait for room (their replies not yet held as large as they asked).
    std::size_t waiting();

private:
    /// Who asks for room: a caller's kind and number, or a connection's (Holder::askAs).
    struct Asker {
        int kind = 0;
        uint64_t id = 0;
        bool operator==(const Asker& other) const { return kind == other.kind && id == other.id; }
    };
    /// An asker refused for the room others hold, waiting for its turn.
    struct Place {
        Asker asker;
        /// What it asked for, and whose part that counts in.
        std::size_t bytes = 0;
        bool outside = false;
        uint64_t client = 0;
        std::chrono::steady_clock::time_point lastAsked;
        /// The holder it last asked through (null once that is gone): what it holds of its reply
        /// already is no longer kept for it.
        BudgetRoom::Holder* holder = nullptr;
        /// Its last ask fit: its reply is made and goes out, and the place goes with it.
        bool served = false;
        /// The connection it was last asked on (see askOn()), where it was; and the client that
        /// connection was, where a place its connection left is kept for the client's next one.
        std::weak_ptr<const void> connection;
        bool onConnection = false;
        std::optional<uint64_t> address;
        /// Its connection ended: kept for its client's next connection, which takes it over.
        bool left = false;
        /// Asked for by a connection's first ask from `address` that found no place left to take back:
        /// its client's last connection may not have ended yet; when that one's place is left, this
        /// one takes it over (`taken` then).
        bool newcomer = false;
        std::chrono::steady_clock::time_point firstAsked;
        bool taken = false;
    };
    /// Whether `bytes` of `holder` for `caller` fit, beside the room kept for the earliest place; on
    /// refusal takes (or keeps) the asker's place and tells `holder` why.
    bool fits(Holder& holder, std::size_t bytes, const Vorn::Platform::Caller& caller) VORN_REQUIRES(m_mutex);
    /// Forgets the places served through `holder` (its reply is out); `gone`: the holder is, too.
    void forgetServed(const BudgetRoom::Holder& holder, bool gone) VORN_REQUIRES(m_mutex);
    /// Forgets the places whose askers have not asked for placeKept, and those whose connections ended
    /// but the one each client's next connection may take over.
    void forgetLapsed(std::chrono::steady_clock::time_point now) VORN_REQUIRES(m_mutex);

    const BudgetRoom::Limits m_limits;
    const std::shared_ptr<Vorn::TimeSource> m_time;
    mutable Vorn::Mutex m_mutex;
    BudgetRoom m_room VORN_GUARDED_BY(m_mutex);
    std::deque<Place> m_places VORN_GUARDED_BY(m_mutex);
};

} // namespace VornPlatform::Api
