#include <Vorn/Format.h>
#include <Vorn/Platform/ServiceException.h>
#include <Vorn/TimeSource.h>
#include <VornPlatform/Api/ReplyBudget.h>

#include <algorithm>
#include <bit>
#include <iterator>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

namespace VornPlatform::Api {

namespace {

const char* partName(ReplyBudget::Part part, const Vorn::Platform::Caller& caller)
{
    switch (part) {
    case ReplyBudget::Part::Client:
        // A plug-in's plain thread counts as one outside client: named as what it is.
        return caller == Vorn::Platform::Caller::unknown()
                   ? "a caller that never said whom it serves (one outside client)"
                   : "this API client";
    case ReplyBudget::Part::Clients:
        return "API clients";
    default:
        return "all callers";
    }
}

/// Whether two asks are for replies of about one size (within a factor of two). A new connection takes
/// back a place its address left only for a reply about as large as the one that place waited for: one
/// asking for a much smaller or larger reply is another client's from the same address (a local reader
/// opening a connection a read would otherwise take an honest retrier's place every time).
bool aboutAsLarge(std::size_t a, std::size_t b)
{
    return a / 2 <= b && b / 2 <= a;
}

} // namespace

ReplyBudget::ReplyBudget(std::size_t clientsLimit, std::shared_ptr<Vorn::TimeSource> time)
    : m_limits(BudgetRoom::Limits::ofClients(clientsLimit, true)),
      m_time(time ? std::move(time) : Vorn::TimeSource::real()), m_room(m_limits, stallLimit)
{
}

std::size_t ReplyBudget::used() const
{
    Vorn::MutexLock lock(m_mutex);
    return m_room.used();
}

std::size_t ReplyBudget::usedByClients() const
{
    Vorn::MutexLock lock(m_mutex);
    return m_room.usedByClients();
}

std::size_t ReplyBudget::usedByClient(const Vorn::Platform::Caller& caller) const
{
    Vorn::MutexLock lock(m_mutex);
    return caller.isApiClient() ? m_room.usedByClient(caller.id) : 0;
}

std::size_t ReplyBudget::waiting()
{
    Vorn::MutexLock lock(m_mutex);
    forgetLapsed(m_time->steadyTime());
    return static_cast<std::size_t>(
        std::count_if(m_places.begin(), m_places.end(), [](const Place& place) { return !place.served; }));
}

void ReplyBudget::forgetLapsed(std::chrono::steady_clock::time_point now)
{
    // A place goes with its connection: its room is kept no more. One kept for a client that asks again on
    // a new connection (a debug API client, curl's way) is kept for it, the earliest its connections left:
    // a client gone leaves one place behind, however many connections it opened and closed.
    // Runs at every ask: compacts in place, and allocates only where places were left.
    // One left place is kept per address and size (a power of two): what a client leaves, whatever it
    // asks, stays bounded.
    std::vector<std::pair<uint64_t, int>> keptFor;
    const auto goes = [&](std::size_t n) {
        Place& place = m_places[n];
        if (place.taken || Vorn::longerThan(now - place.lastAsked, placeKept)) {
            return true;
        }
        if (place.onConnection && !place.left && place.connection.expired()) {
            if (place.served || !place.address) {
                return true;
            }
            place.left = true;
            // The client's next connection may have asked before this one ended (its end is seen late
            // on a busy host): that one's place, asked for since, takes this one over.
            for (std::size_t later = n + 1; later < m_places.size(); ++later) {
                Place& next = m_places[later];
                if (next.newcomer && !next.taken && !next.left && !next.served && next.address == place.address &&
                    aboutAsLarge(next.bytes, place.bytes) && next.firstAsked >= place.lastAsked &&
                    !(next.onConnection && next.connection.expired())) {
                    next.taken = true;
                    place.asker = next.asker;
                    place.bytes = std::max(place.bytes, next.bytes);
                    place.outside = next.outside;
                    place.client = next.client;
                    place.lastAsked = next.lastAsked;
                    place.holder = next.holder;
                    place.connection = next.connection;
                    place.onConnection = next.onConnection;
                    place.left = false;
                    return false;
                }
            }
        }
        if (!place.left) {
            return false;
        }
        const std::pair<uint64_t, int> kind{*place.address, static_cast<int>(std::bit_width(place.bytes))};
        if (std::find(keptFor.begin(), keptFor.end(), kind) != keptFor.end()) {
            return true;
        }
        keptFor.push_back(kind);
        return false;
    };
    std::size_t kept = 0;
    for (std::size_t n = 0; n < m_places.size(); ++n) {
        if (goes(n)) {
            continue;
        }
        if (kept != n) {
            m_places[kept] = std::move(m_places[n]);
        }
        ++kept;
    }
    m_places.resize(kept);
}

bool ReplyBudget::fits(Holder& holder, std::size_t bytes, const Vorn::Platform::Caller& caller)
{
    const auto now = m_time->steadyTime();
    forgetLapsed(now);
    const Asker asker = holder.m_asker ? Asker{-1, *holder.m_asker} : Asker{static_cast<int>(caller.kind), caller.id};
    auto mine =
        std::find_if(m_places.begin(), m_places.end(), [&](const Place& place) { return place.asker == asker; });
    const bool firstAsk = holder.m_client && holder.m_mayTakeBack;
    if (mine == m_places.end() && firstAsk) {
        // A client asking again on a new connection takes back the place its last one left, as it first
        // asks there: a connection that asked before is another client's, from the same address.
        mine = std::find_if(m_places.begin(), m_places.end(), [&](const Place& place) {
            return place.left && place.address == holder.m_client && aboutAsLarge(place.bytes, bytes);
        });
        if (mine != m_places.end()) {
            mine->asker = asker;
        }
    }
    holder.m_mayTakeBack = false;
    // The room the earliest place still waiting asked for is kept for it, but for what it holds already;
    // none where the asker's own place comes first. A place whose last ask fit waits no more: its reply
    // is made and goes out, and its place with it.
    std::optional<BudgetRoom::Kept> kept;
    for (auto place = m_places.begin(); place != m_places.end() && place != mine; ++place) {
        if (!place->served) {
            const std::size_t holds = place->holder != nullptr ? place->holder->bytes : 0;
            if (place->bytes > holds) {
                kept = BudgetRoom::Kept{place->bytes - holds, place->outside, place->client};
            }
            break;
        }
    }
    const Part part = m_room.makeRoom(holder.m_room, bytes, now, kept ? &*kept : nullptr);
    if (mine != m_places.end()) {
        mine->lastAsked = now;
        mine->holder = &holder.m_room;
        mine->connection = holder.m_connection;
        mine->onConnection = holder.m_onConnection;
        mine->address = holder.m_client;
        mine->left = false;
    }
    if (part == Part::None) {
        // Its turn came: the place goes when the reply is out (a reply that grows on, its text copied into
        // its envelope, and is refused asks again in the same place).
        if (mine != m_places.end()) {
            mine->served = true;
        }
        return true;
    }
    holder.m_refusal =
        Vorn::format("Replies in flight exceed the memory budget of the server: the call ran, its "
                     "reply was dropped | bytes=%zu | part=%s | held=%zu | maximum=%zu",
                     bytes, partName(part, caller), m_room.heldIn(part, holder.m_room), m_room.limitOf(part));
    // Room its own part holds frees only as its own replies go out, and more than the part holds never
    // fits: no place for those. Room others hold is given in turn.
    if (part == Part::Client || bytes > (caller.isApiClient() ? m_limits.client : m_limits.whole)) {
        return false;
    }
    if (mine != m_places.end()) {
        mine->bytes = std::max(mine->bytes, bytes);
        mine->outside = caller.isApiClient();
        mine->client = caller.id;
        mine->served = false;
    } else if (m_places.size() < mostPlaces) {
        m_places.push_back(Place{asker, bytes, caller.isApiClient(), caller.id, now, &holder.m_room, false,
                                 holder.m_connection, holder.m_onConnection, holder.m_client, false, firstAsk, now,
                                 false});
        mine = std::prev(m_places.end());
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(placeKept).count();
    const auto waitingBefore = [this](std::deque<Place>::const_iterator end) {
        return static_cast<std::size_t>(
            std::count_if(m_places.cbegin(), end, [](const Place& place) { return !place.served; }));
    };
    if (mine == m_places.end()) {
        holder.m_refusal += Vorn::format(" | again=ask again in a moment: %zu earlier askers wait for room, "
                                         "which is given in the order it was asked for",
                                         waitingBefore(m_places.cend()));
        return false;
    }
    holder.m_refusal += Vorn::format(" | kept=%zu | place=%zu of %zu | again=ask again in a moment (within %lld s "
                                     "to keep the place): room is given in the order it was asked for",
                                     kept ? kept->bytes : std::size_t(0), waitingBefore(mine) + 1,
                                     waitingBefore(m_places.cend()), static_cast<long long>(seconds));
    return false;
}

void ReplyBudget::forgetServed(const BudgetRoom::Holder& holder, bool gone)
{
    m_places.erase(std::remove_if(m_places.begin(), m_places.end(),
                                  [&](const Place& place) { return place.holder == &holder && place.served; }),
                   m_places.end());
    if (gone) {
        for (Place& place : m_places) {
            if (place.holder == &holder) {
                place.holder = nullptr;
            }
        }
    }
}

ReplyBudget::Holder::Holder(std::shared_ptr<ReplyBudget> budget, WaitingSince waitingSince, std::function<void()> cut,
                            std::function<bool()> clientGone)
    : m_budget(std::move(budget)), m_clientGone(std::move(clientGone))
{
    m_room.stalledSince = std::move(waitingSince);
    m_room.cut = [this, cut = std::move(cut)] {
        m_cut.store(true, std::memory_order_release);
        cut();
    };
    Vorn::MutexLock lock(m_budget->m_mutex);
    m_budget->m_room.add(m_room);
}

ReplyBudget::Holder::~Holder()
{
    // Its connection ends with it, where it is the connection's: so does the place it asked for.
    m_life.reset();
    Vorn::MutexLock lock(m_budget->m_mutex);
    m_budget->forgetServed(m_room, true);
    m_budget->forgetLapsed(m_budget->m_time->steadyTime());
    m_budget->m_room.remove(m_room);
}

uint64_t ReplyBudget::Holder::addressOf(const Vorn::Net::IpAddress& ip, int port)
{
    return std::hash<std::string>{}((ip.isLoopback() ? std::string("loopback") : ip.toString()) + " " +
                                    std::to_string(port));
}

void ReplyBudget::Holder::livesAsItsConnection()
{
    m_life = std::make_shared<int>(0);
    askOn(m_life);
}

bool ReplyBudget::Holder::hold(std::size_t bytes, const Vorn::Platform::Caller& caller)
{
    return place(bytes, caller, false);
}

bool ReplyBudget::Holder::holdSmall(std::size_t bytes, const Vorn::Platform::Caller& caller)
{
    if (bytes <= alwaysHeld && m_inRoom == 0 && !m_cut.load(std::memory_order_acquire)) {
        // Nothing of it in the shared room (so nothing of it could be cut): the connection's own count.
        m_small = bytes;
        return true;
    }
    return place(bytes, caller, true);
}

bool ReplyBudget::Holder::place(std::size_t bytes, const Vorn::Platform::Caller& caller, bool whateverHeld)
{
    Vorn::MutexLock lock(m_budget->m_mutex);
    BudgetRoom& room = m_budget->m_room;
    m_small = 0;
    if (m_room.wasCut) {
        m_refusal = "The connection was closed for another caller's reply";
        return false;
    }
    room.giveBack(m_room, m_room.bytes);
    m_inRoom = 0;
    if (whateverHeld && bytes <= alwaysHeld) {
        // A small reply is always held: its holder counts it, the room keeps nothing of it.
        m_small = bytes;
        return true;
    }
    room.setOwner(m_room, caller.isApiClient(), caller.id);
    if (!whateverHeld && !m_budget->fits(*this, bytes, caller)) {
        return false;
    }
    room.take(m_room, bytes);
    m_inRoom = bytes;
    return true;
}

void ReplyBudget::Holder::release()
{
    m_small = 0;
    if (m_inRoom == 0) {
        return;
    }
    Vorn::MutexLock lock(m_budget->m_mutex);
    m_budget->m_room.giveBack(m_room, m_room.bytes);
    m_inRoom = 0;
    // The reply its place waited for is out.
    m_budget->forgetServed(m_room, false);
}

std::size_t ReplyBudget::Holder::held() const
{
    Vorn::MutexLock lock(m_budget->m_mutex);
    return m_room.bytes + m_small;
}

bool ReplyBudget::Holder::wasCut() const
{
    Vorn::MutexLock lock(m_budget->m_mutex);
    return m_room.wasCut;
}

std::string ReplyBudget::Holder::refusal() const
{
    Vorn::MutexLock lock(m_budget->m_mutex);
    return m_refusal;
}

bool ReplyBudget::Holder::clientGone()
{
    if (m_gone || !m_clientGone) {
        return m_gone;
    }
    // A task list looks between runs of a few hundred bytes: the system is asked once a
    // millisecond at most, a long text's making every MiB.
    const auto now = m_budget->m_time->steadyTime();
    if (m_lookedAt && now - *m_lookedAt < std::chrono::milliseconds(1)) {
        return false;
    }
    m_lookedAt = now;
    m_gone = m_clientGone();
    return m_gone;
}

void ReplyBudget::Holder::lowerTo(std::size_t bytes)
{
    m_small = std::min(m_small, bytes);
    if (m_inRoom <= bytes) {
        return;
    }
    Vorn::MutexLock lock(m_budget->m_mutex);
    if (m_room.bytes > bytes) {
        m_budget->m_room.giveBack(m_room, m_room.bytes - bytes);
    }
    m_inRoom = bytes;
}

namespace {

Vorn::Mutex g_busMutex;
std::shared_ptr<ReplyBudget> g_bus VORN_GUARDED_BY(g_busMutex);

constexpr std::string_view kRan = "the call ran, its reply was dropped";
constexpr std::string_view kCut = "the read was cut as its reply was made and changed nothing";

} // namespace

void ReplyBudget::setForBus(std::shared_ptr<ReplyBudget> budget)
{
    Vorn::MutexLock lock(g_busMutex);
    g_bus = std::move(budget);
}

std::shared_ptr<ReplyBudget> ReplyBudget::forBus()
{
    Vorn::MutexLock lock(g_busMutex);
    return g_bus;
}

ReplyBudget::BuildScope* ReplyBudget::BuildScope::asBuildScope(Vorn::ReplyMeter* meter) noexcept
{
    // The class is final: a meter of this type is one exactly.
    return meter != nullptr && typeid(*meter) == typeid(BuildScope) ? static_cast<BuildScope*>(meter) : nullptr;
}

ReplyBudget::BuildScope::BuildScope(Holder& holder, Vorn::Platform::Caller caller)
    : m_holder(&holder), m_caller(caller), m_awaitsCall(true), m_scope(this)
{
    m_outerScope = asBuildScope(m_scope.previous());
}

ReplyBudget::BuildScope::BuildScope(Vorn::Platform::Caller caller) : m_caller(caller), m_scope(this)
{
    m_outerScope = asBuildScope(m_scope.previous());
    // A connection's own call counts into the connection's holder: what the connection holds for its
    // client from the reply's first byte to its last: the meter open before, where it waits for its
    // call and is the same caller's.
    if (BuildScope* connection = m_outerScope;
        connection != nullptr && connection->m_awaitsCall && connection->m_caller == caller) {
        connection->m_awaitsCall = false;
        m_holder = connection->m_holder;
        m_borrowed = true;
    }
}

ReplyBudget::BuildScope::~BuildScope()
{
    // What the making held at most, told to the call it was made in (a connection trims after it).
    if (m_outerScope != nullptr) {
        m_outerScope->m_largest = std::max(m_outerScope->m_largest, m_largest);
    }
    if (m_borrowed && !m_handedOver && m_holder != nullptr) {
        // The call failed: its connection holds what it answers instead.
        m_holder->release();
    }
}

ReplyBudget::Holder* ReplyBudget::BuildScope::holder()
{
    if (m_holder == nullptr) {
        if (std::shared_ptr<ReplyBudget> budget = forBus()) {
            // Nobody waits on a client for it: it is never stalled, never cut.
            m_own = std::make_unique<Holder>(
                std::move(budget), [] { return std::optional<std::chrono::steady_clock::time_point>(); }, [] {});
            m_holder = m_own.get();
        }
    }
    return m_holder;
}

void ReplyBudget::BuildScope::holdCount(bool making)
{
    const std::size_t total = m_count + m_nested;
    m_largest = std::max(m_largest, total);
    if (m_holder == nullptr && (total <= alwaysHeld || holder() == nullptr)) {
        return; // a small reply of a call of its own is held without asking, and bounded by the threads
    }
    const bool held = total <= alwaysHeld ? m_holder->holdSmall(total, m_caller) : m_holder->hold(total, m_caller);
    if (!held) {
        m_count = 0;
        m_nested = 0;
        std::string refusal = m_holder->refusal();
        if (const std::size_t at = refusal.find(kRan); making && at != std::string::npos) {
            refusal.replace(at, kRan.size(), kCut);
        }
        throw Vorn::Platform::ServiceException(making ? replyCut : replyDropped, refusal, Vorn::Variant(),
                                               Vorn::Platform::Operation());
    }
}

void ReplyBudget::BuildScope::take(std::size_t bytes)
{
    m_count += bytes;
    holdCount(true);
}

void ReplyBudget::BuildScope::giveBack(std::size_t bytes) noexcept
{
    m_count -= std::min(bytes, m_count);
    if (m_holder != nullptr) {
        m_holder->lowerTo(m_count + m_nested);
    }
}

void ReplyBudget::BuildScope::settle(std::size_t bytes)
{
    m_count = bytes;
    holdCount(false);
}

void ReplyBudget::BuildScope::adopt(std::size_t bytes) noexcept
{
    m_nested += bytes;
    const std::size_t total = m_count + m_nested;
    m_largest = std::max(m_largest, total);
    // Made already and held a moment ago by the call that made it: held whatever the budget holds.
    if (m_holder != nullptr || (total > alwaysHeld && holder() != nullptr)) {
        (void)m_holder->holdSmall(total, m_caller);
    }
}

void ReplyBudget::BuildScope::lookAtCaller()
{
    // A connection's (awaiting its call) or its own call's (borrowing its holder): a holder of a
    // call's own has no client to look at.
    if (m_holder == nullptr || m_own || !m_holder->clientGone()) {
        return;
    }
    m_count = 0;
    m_nested = 0;
    m_holder->release();
    throw Vorn::Platform::ServiceException(replyCut, clientGoneCut, Vorn::Variant(), Vorn::Platform::Operation());
}

void ReplyBudget::BuildScope::handOver() noexcept
{
    if (m_handedOver) {
        return;
    }
    m_handedOver = true;
    const std::size_t reply = m_count;
    if (!m_borrowed && m_own) {
        m_own->release();
    }
    m_count = 0;
    m_nested = 0;
    // A call made for another caller (an event's handler, run as its attacher) answers the kept call
    // that made it, which drops the reply: the call it was made in holds none of it.
    Vorn::ReplyMeter* const outer = m_scope.previous();
    if (outer != nullptr && (m_outerScope == nullptr || m_outerScope->m_caller == m_caller)) {
        outer->adopt(reply);
    }
}

} // namespace VornPlatform::Api
