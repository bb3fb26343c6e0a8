/*
 * Keeps a running count and byte total of what callers hold against one bound, in three tallies
 * under one mutex: the whole, all API clients together, and each API client by id. take and
 * takeFor charge through charge(), which checks the whole and, for API clients, also the clients'
 * part and the caller's own part. It throws before any tally changes, else returns a Share that
 * gives its amounts back through giveBack when released, reassigned or destroyed. changeBytes
 * adjusts bytes for several callers at once without Shares, all or nothing.
 */
#include <Vorn/Format.h>
#include <Vorn/Platform/Budget.h>
#include <Vorn/Platform/InvalidOperationException.h>
#include <Vorn/Variant.h>

#include <utility>

namespace Vorn::Platform {

Budget::Share::Share(std::shared_ptr<Budget> budget, Caller caller, size_t count, size_t bytes)
    : m_budget(std::move(budget)), m_caller(caller), m_count(count), m_bytes(bytes)
{
}

Budget::Share::Share(Share&& other) noexcept
    : m_budget(std::move(other.m_budget)), m_caller(other.m_caller), m_count(other.m_count), m_bytes(other.m_bytes)
{
    // Zeroing the source's amounts, with its budget pointer moved out, makes its later release()
    // give nothing back, so the amounts are returned exactly once.
    other.m_count = 0;
    other.m_bytes = 0;
}

Budget::Share& Budget::Share::operator=(Share&& other) noexcept
{
    if (this != &other) {
        // Gives back what this share held before taking over the other's; otherwise those places
        // would stay counted with no Share left to return them.
        release();
        m_budget = std::move(other.m_budget);
        m_caller = other.m_caller;
        m_count = std::exchange(other.m_count, 0);
        m_bytes = std::exchange(other.m_bytes, 0);
    }
    return *this;
}

Budget::Share::~Share()
{
    release();
}

void Budget::Share::addBytes(size_t bytes, const OperationRef& where)
{
    // A share without a budget (default-made, moved from or released) charges nothing.
    if (!m_budget || bytes == 0) {
        return;
    }
    // charge throws on refusal before m_bytes changes, so a refused add leaves the share as it
    // was.
    m_budget->charge(m_caller, 0, bytes, where, {});
    m_bytes += bytes;
}

void Budget::Share::holdBytes(size_t bytes, const OperationRef& where)
{
    if (!m_budget || bytes == m_bytes) {
        return;
    }
    // Example: holding 100 bytes, holdBytes(40) gives back 60, while holdBytes(150) charges 50
    // more.
    if (bytes > m_bytes) {
        m_budget->charge(m_caller, 0, bytes - m_bytes, where, {});
    } else {
        m_budget->giveBack(m_caller, 0, m_bytes - bytes);
    }
    m_bytes = bytes;
}

void Budget::Share::release()
{
    if (m_budget) {
        m_budget->giveBack(m_caller, m_count, m_bytes);
        // Dropping the budget makes a second release(), including the destructor's, do nothing to
        // the tallies.
        m_budget.reset();
    }
    m_count = 0;
    m_bytes = 0;
}

std::shared_ptr<Budget> Budget::create(Bound bound)
{
    // The constructor is private, so the pointer is built with new; takeFor needs the Budget owned
    // by a shared_ptr for shared_from_this.
    return std::shared_ptr<Budget>(new Budget(std::move(bound)));
}

Budget::Share Budget::take(const OperationRef& where, size_t count, size_t bytes, const std::string& detail)
{
    return takeFor(Caller::current(), where, count, bytes, detail);
}

Budget::Share Budget::takeFor(Caller caller, const OperationRef& where, size_t count, size_t bytes,
                              const std::string& detail)
{
    // Charging first means a refusal throws before any Share exists, so nothing needs giving back.
    charge(caller, count, bytes, where, detail);
    return Share(shared_from_this(), caller, count, bytes);
}

size_t Budget::held() const
{
    Vorn::MutexLock lock(m_mutex);
    return m_all.count;
}

size_t Budget::heldBytes() const
{
    Vorn::MutexLock lock(m_mutex);
    return m_all.bytes;
}

size_t Budget::heldBy(Caller caller) const
{
    Vorn::MutexLock lock(m_mutex);
    // Callers outside the API clients hold only against the whole and have no entry in m_byClient,
    // so they read as 0 here.
    if (!caller.isApiClient()) {
        return 0;
    }
    const auto it = m_byClient.find(caller.id);
    return it == m_byClient.end() ? 0 : it->second.count;
}

size_t Budget::heldBytesBy(Caller caller) const
{
    Vorn::MutexLock lock(m_mutex);
    if (!caller.isApiClient()) {
        return 0;
    }
    const auto it = m_byClient.find(caller.id);
    return it == m_byClient.end() ? 0 : it->second.bytes;
}

void Budget::charge(Caller caller, size_t count, size_t bytes, const OperationRef& where, const std::string& detail)
{
    const bool client = caller.isApiClient();
    Vorn::MutexLock lock(m_mutex);
    // operator[] creates the client's entry if it is absent; std::map references stay valid, so a
    // Part can refer to it.
    Held* const mine = client ? &m_byClient[caller.id] : nullptr;
    // The whole first, then the clients' part, then the one client's: the refusal names the first
    // part that has no room, with what it holds.
    struct Part {
        const Held& held;
        size_t countBound;
        size_t bytesBound;
        const char* holder;
    };
    // Example with count 10 and no part numbers set: the clients may hold (10+1)/2 = 5 and one
    // client (10+3)/4 = 3. For a non-client the third part refers to m_all only so the reference
    // is valid; the loop never reaches it.
    const Part parts[] = {
        {m_all, m_bound.count, m_bound.bytes, nullptr},
        {m_clients, m_bound.clientsCount ? m_bound.clientsCount : clientsPart(m_bound.count),
         clientsPart(m_bound.bytes), "API clients"},
        {mine ? *mine : m_all, m_bound.oneClientCount ? m_bound.oneClientCount : oneClientPart(m_bound.count),
         oneClientPart(m_bound.bytes),
         // A thread that never said whom it serves (a plug-in's plain one) counts as one outside
         // client: named as what it is, not as an API connection.
         caller == Caller::unknown() ? "a caller that never said whom it serves (one outside client)"
                                     : "this API client"},
    };
    // Non-clients are checked against the whole only; clients against all three parts in order.
    for (size_t i = 0; i < (client ? 3u : 1u); ++i) {
        const Part& part = parts[i];
        std::string refusal;
        // A zero bound or a zero request skips the check, and count is tested before bytes.
        // Example: bound 4 with 4 held and 1 asked gives 5 > 4, refused showing held 4 and maximum
        // 4, with asked left out since it is 1.
        if (part.countBound > 0 && count > 0 && part.held.count + count > part.countBound) {
            refusal = Vorn::format("%s=%zu", m_bound.unit.c_str(), part.held.count);
            if (count != 1) {
                refusal += Vorn::format(" | asked=%zu", count);
            }
            refusal += Vorn::format(" | maximum=%zu", part.countBound);
        } else if (part.bytesBound > 0 && bytes > 0 && part.held.bytes + bytes > part.bytesBound) {
            refusal = Vorn::format("bytes=%zu | asked=%zu | maximum=%zu", part.held.bytes, bytes, part.bytesBound);
        } else {
            continue;
        }
        // Removes the empty entry operator[] may just have made, so a refused first take leaves no
        // entry behind.
        if (mine && mine->count == 0 && mine->bytes == 0) {
            m_byClient.erase(caller.id);
        }
        refuse(refusal, part.holder, detail, where);
    }
    // Reached only when every checked part fits; all tallies grow together under the same lock.
    m_all.count += count;
    m_all.bytes += bytes;
    if (mine) {
        m_clients.count += count;
        m_clients.bytes += bytes;
        mine->count += count;
        mine->bytes += bytes;
    }
}

void Budget::refuse(const std::string& held, const char* holder, const std::string& detail,
                    const OperationRef& where) const
{
    std::string message = "Too many " + m_bound.what;
    if (!m_bound.wayBack.empty()) {
        message += ": " + m_bound.wayBack;
    }
    message += " | " + held;
    if (holder) {
        message += std::string(" | holder=") + holder;
    }
    if (!detail.empty()) {
        message += " | " + detail;
    }
    throw InvalidOperationException(message, Variant(), where.toOperation());
}

void Budget::changeBytes(const std::vector<std::pair<Caller, int64_t>>& changes, Caller asking,
                         const OperationRef& where)
{
    // A caller named twice counts once, with the sum of its changes.
    std::map<uint64_t, int64_t> byClient;
    // all and clients are net sums, so one caller growing while another shrinks by as much is
    // checked as no growth.
    int64_t all = 0;
    int64_t clients = 0;
    for (const auto& [caller, bytes] : changes) {
        all += bytes;
        if (caller.isApiClient()) {
            clients += bytes;
            byClient[caller.id] += bytes;
        }
    }
    // Whether a part holding `held` may change by `bytes`: what grows must end within its bound.
    const auto fits = [](size_t held, int64_t bytes, size_t bound) {
        // Shrinking or unchanged amounts always fit, so giving bytes back is never refused.
        return bound == 0 || bytes <= 0 || held + static_cast<size_t>(bytes) <= bound;
    };
    const auto heldText = [&](size_t held, int64_t bytes, size_t bound) {
        return Vorn::format("bytes=%zu | asked=%lld | maximum=%zu", held, static_cast<long long>(bytes), bound);
    };
    // Every check runs before any tally changes, so a refusal leaves all of them as they were.
    Vorn::MutexLock lock(m_mutex);
    if (!fits(m_all.bytes, all, m_bound.bytes)) {
        refuse(heldText(m_all.bytes, all, m_bound.bytes), nullptr, {}, where);
    }
    // Bound has no byte part numbers, so the half and quarter of the bytes bound always apply
    // here.
    const size_t clientsBound = clientsPart(m_bound.bytes);
    if (!fits(m_clients.bytes, clients, clientsBound)) {
        refuse(heldText(m_clients.bytes, clients, clientsBound), "API clients", {}, where);
    }
    const size_t oneClientBound = oneClientPart(m_bound.bytes);
    for (const auto& [id, bytes] : byClient) {
        const auto it = m_byClient.find(id);
        const size_t held = it == m_byClient.end() ? 0 : it->second.bytes;
        if (!fits(held, bytes, oneClientBound)) {
            const bool askingOne = asking.isApiClient() && asking.id == id;
            refuse(heldText(held, bytes, oneClientBound), askingOne ? "this API client" : "another API client", {},
                   where);
        }
    }
    // The signed sum is applied through int64_t so negative changes lower the unsigned tallies.
    m_all.bytes = static_cast<size_t>(static_cast<int64_t>(m_all.bytes) + all);
    m_clients.bytes = static_cast<size_t>(static_cast<int64_t>(m_clients.bytes) + clients);
    for (const auto& [id, bytes] : byClient) {
        // An absent id is created here, then erased below if it ends at zero.
        Held& held = m_byClient[id];
        held.bytes = static_cast<size_t>(static_cast<int64_t>(held.bytes) + bytes);
        if (held.count == 0 && held.bytes == 0) {
            m_byClient.erase(id);
        }
    }
}

void Budget::giveBack(Caller caller, size_t count, size_t bytes) noexcept
{
    // noexcept because Share's destructor and move assignment call it; non-clients touch only the
    // whole.
    Vorn::MutexLock lock(m_mutex);
    m_all.count -= count;
    m_all.bytes -= bytes;
    if (!caller.isApiClient()) {
        return;
    }
    m_clients.count -= count;
    m_clients.bytes -= bytes;
    const auto it = m_byClient.find(caller.id);
    if (it != m_byClient.end()) {
        it->second.count -= count;
        it->second.bytes -= bytes;
        if (it->second.count == 0 && it->second.bytes == 0) {
            m_byClient.erase(it);
        }
    }
}

} // namespace Vorn::Platform
