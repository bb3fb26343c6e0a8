#pragma once

#include <Vorn/Export.h>
#include <Vorn/Platform/Caller.h>
#include <Vorn/Platform/OperationRef.h>
#include <Vorn/ThreadSafety.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Vorn::Platform {

/// What callers of the bus may hold at once of one kind of thing they open (transactions, event
/// handlers, queues, tasks, ...): a number of them and, where their size matters, their bytes.
///
/// Callers share it in parts, so that what one API client holds, connected or gone, never refuses
/// the plug-ins or another client: the API clients together hold at most half of each bound
/// (rounded up), one API client at most a quarter (rounded up), unless the bound sets the numbers
/// of the two parts itself; plug-ins in process and the host's own workers are bounded by the whole
/// only. A share is the caller's who took it, not its
/// connection's: it is given back by its guard wherever that ends (a transaction begun on one
/// connection and committed on another gives the first caller's share back).
///
/// A share is taken before any work done without the owner's lock, so two callers never both fit
/// in the last place. A refusal is InvalidOperationException "Too many WHAT: WAY BACK | UNIT=held |
/// asked=n | maximum=m", naming the part refused ("holder=this API client" or "holder=API clients")
/// when it was not the whole. Thread-safe.
class VORN_API Budget : public std::enable_shared_from_this<Budget> {
public:
    struct Bound {
        /// "event handlers are attached": what there are too many of.
        std::string what;
        /// "detachEventHandler frees one": how a place comes back; may be empty.
        std::string wayBack;
        /// What the number counts, as the refusal names it: "handlers".
        std::string unit;
        /// At most so many at once; 0 bounds nothing.
        size_t count = 0;
        /// At most so many bytes at once; 0 bounds nothing.
        size_t bytes = 0;
        /// The number the API clients together, and one of them, may hold; 0: half and a quarter of
        /// `count`. Where one client must be able to hold as many as one thing may have (a queue
        /// of every worker a queue may have), the whole is made larger instead of the part smaller.
        size_t clientsCount = 0;
        size_t oneClientCount = 0;
    };

    /// What one caller holds of the budget until it ends (or release()); moved, never copied.
    class VORN_API Share {
    public:
        Share() = default;
        Share(Share&& other) noexcept;
        Share& operator=(Share&& other) noexcept;
        ~Share();
        Share(const Share&) = delete;
        Share& operator=(const Share&) = delete;

        /// Takes `bytes` more for the same caller, refused as take() is (the share unchanged).
        void addBytes(size_t bytes, const OperationRef& where);
        /// Makes the share hold `bytes`, for what it counts as it grows and shrinks: more is taken
        /// as addBytes() takes it (refused, the share unchanged), less gives the rest back.
        void holdBytes(size_t bytes, const OperationRef& where);
        /// Gives everything back at once.
        void release();
        size_t count() const { return m_count; }
        size_t bytes() const { return m_bytes; }
        bool holds() const { return m_budget != nullptr; }
        /// Whose share it is.
        Caller caller() const { return m_caller; }

    private:
        friend class Budget;
        Share(std::shared_ptr<Budget> budget, Caller caller, size_t count, size_t bytes);
        std::shared_ptr<Budget> m_budget;
        Caller m_caller;
        size_t m_count = 0;
        size_t m_bytes = 0;
    };

    static std::shared_ptr<Budget> create(Bound bound);

    /// Takes `count` places and `bytes` for the calling thread's caller (Caller::current()), or
    /// refuses them stamped with `where`; `detail` ("idleLimitMs=600000") ends the refusal's text.
    Share take(const OperationRef& where, size_t count = 1, size_t bytes = 0, const std::string& detail = {});
    /// The same for `caller`.
    Share takeFor(Caller caller, const OperationRef& where, size_t count = 1, size_t bytes = 0,
                  const std::string& detail = {});

    /// Changes the bytes several callers hold, each by its own amount (more, or some given back), as
    /// one: all of it when every part that grows then fits its bound, else none of it, refused as
    /// take() is, naming the first part without room. For what is held without a Share: the
    /// bytes of what a store keeps for its writers, one write giving another's bytes back. A
    /// caller's part that is refused is named "holder=this API client" when it is `asking`'s, else
    /// "holder=another API client".
    void changeBytes(const std::vector<std::pair<Caller, int64_t>>& changes, Caller asking, const OperationRef& where);

    const Bound& bound() const { return m_bound; }
    size_t held() const;
    size_t heldBytes() const;
    /// What `caller` holds now (of the API clients; the others hold against the whole only).
    size_t heldBy(Caller caller) const;
    size_t heldBytesBy(Caller caller) const;

    /// The part of a bound all API clients together may hold, and one of them, where the bound does
    /// not set them.
    static size_t clientsPart(size_t bound) { return (bound + 1) / 2; }
    static size_t oneClientPart(size_t bound) { return (bound + 3) / 4; }

private:
    explicit Budget(Bound bound) : m_bound(std::move(bound)) {}
    struct Held {
        size_t count = 0;
        size_t bytes = 0;
    };
    /// Throws the refusal when `count` and `bytes` more do not fit `caller`'s parts; else takes them.
    void charge(Caller caller, size_t count, size_t bytes, const OperationRef& where, const std::string& detail);
    void giveBack(Caller caller, size_t count, size_t bytes) noexcept;
    /// The refusal's text: "Too many WHAT: WAY BACK | " `held`, the holder when it is a part, `detail`.
    [[noreturn]] void refuse(const std::string& held, const char* holder, const std::string& detail,
                             const OperationRef& where) const;

    const Bound m_bound;
    mutable Vorn::Mutex m_mutex;
    Held m_all VORN_GUARDED_BY(m_mutex);
    Held m_clients VORN_GUARDED_BY(m_mutex);
    std::map<uint64_t, Held> m_byClient VORN_GUARDED_BY(m_mutex);
};

} // namespace Vorn::Platform
