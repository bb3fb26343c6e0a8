#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Json/Object.h>
#include <Vorn/Json/Reader.h>
#include <Vorn/Log/ILog.h>
#include <Vorn/Platform/InvalidOperationException.h>
#include <Vorn/ScopeGuard.h>
#include <Vorn/Strings.h>
#include <Vorn/TimeSource.h>
#include <VornPlatform/DataStore/DataStore.h>
#include <VornPlatform/DataStore/DataStoreService.h>
#include <VornPlatform/DataStore/KeyScope.h>
#include <VornPlatform/DataStore/Transaction.h>

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cstring>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace VornPlatform::DataStore {

namespace {

constexpr const char* serviceReference = "DataStore";

/// The entries of a subtree in key order, so every answer built from them is deterministic.
std::map<std::string, std::string> ordered(std::unordered_map<std::string, std::string>&& entries)
{
    return std::map<std::string, std::string>(std::make_move_iterator(entries.begin()),
                                              std::make_move_iterator(entries.end()));
}

/// The params text with every number that a value read back would not give as it was sent put in
/// quotes: a fraction or an exponent (a double's text conversion keeps six digits, 1234567.5 would
/// come back as 1.23457e+06), and an integer beyond 64 bits. A value is stored as text, so such a
/// number is stored as the text it was sent as; integers within 64 bits read back as sent.
/// Fills `result` and answers true only when a number was put in quotes: most params have none, and
/// are parsed as they came, without a copy. Strings are skipped a quote at a time (memchr), as they
/// make up most of the text.
bool quoteNumbersKeptAsSent(const std::string& params, std::string& result)
{
    size_t copied = 0;
    for (size_t i = 0; i < params.size();) {
        const char c = params[i];
        if (c == '"') {
            const size_t content = ++i;
            for (;;) {
                const void* quote = std::memchr(params.data() + i, '"', params.size() - i);
                if (quote == nullptr) {
                    i = params.size();
                    break;
                }
                const size_t at = static_cast<const char*>(quote) - params.data();
                size_t escapes = 0;
                while (at - escapes > content && params[at - escapes - 1] == '\\')
                    ++escapes;
                i = at + 1;
                if (escapes % 2 == 0)
                    break;
            }
            continue;
        }
        if (c != '-' && (c < '0' || c > '9')) {
            ++i;
            continue;
        }
        const size_t begin = i;
        bool isFloat = false;
        for (; i < params.size() && std::strchr("0123456789+-.eE", params[i]) != nullptr; ++i)
            isFloat = isFloat || params[i] == '.' || params[i] == 'e' || params[i] == 'E';
        const char* first = params.data() + begin;
        const char* last = params.data() + i;
        std::from_chars_result parsed{};
        if (isFloat) {
            double value = 0;
            parsed = std::from_chars(first, last, value, std::chars_format::general);
        } else {
            int64_t value = 0;
            parsed = std::from_chars(first, last, value);
        }
        // Malformed numbers stay as they are, for the reader to report.
        const bool wellFormed =
            parsed.ptr == last && (parsed.ec == std::errc() || parsed.ec == std::errc::result_out_of_range);
        if (!wellFormed || (!isFloat && parsed.ec != std::errc::result_out_of_range))
            continue;
        result.append(params, copied, begin - copied).append(1, '"').append(first, last).append(1, '"');
        copied = i;
    }
    if (copied == 0)
        return false;
    result.append(params, copied, std::string::npos);
    return true;
}

Vorn::Variant parseParams(const std::string& text)
{
    std::string quoted;
    return Vorn::Json::parse(quoteNumbersKeptAsSent(text, quoted) ? quoted : text);
}

/// The transaction number of an operation that needs one: a missing or null "tx", or one that is
/// no integer, is the caller's mistake, reported naming the parameter.
int64_t transactionOf(const Vorn::Variant& params, const char* operation)
{
    const Vorn::Variant* tx = params.isMap() ? params.find("tx") : nullptr;
    if (tx == nullptr || tx->isNull())
        throw Vorn::Platform::InvalidOperationException(
            Vorn::format("DataStore: the parameter tx is missing: %s needs the number of a transaction from begin",
                         operation),
            Vorn::Variant(), {serviceReference, operation, ""});
    if (!tx->isInteger())
        throw Vorn::Platform::InvalidOperationException(
            Vorn::format("DataStore: the parameter tx is no transaction number | tx=%s", tx->toJson().c_str()),
            Vorn::Variant(), {serviceReference, operation, ""});
    return static_cast<int64_t>(*tx);
}

} // namespace

template <class F> auto DataStoreService::withTransaction(int64_t id, F&& work, bool closes)
{
    const std::shared_ptr<Entry> entry = acquire(id);
    Transaction& transaction = *entry->transaction;
    try {
        if constexpr (std::is_void_v<decltype(work(transaction))>) {
            work(transaction);
            release(id, *entry, closes);
        } else {
            auto result = work(transaction);
            release(id, *entry, closes);
            return result;
        }
    } catch (...) {
        // A failed commit keeps the transaction with its commands, to be committed again or rolled back.
        release(id, *entry, false);
        throw;
    }
}

DataStoreService::DataStoreService(std::shared_ptr<DataStore> store, std::shared_ptr<Vorn::Log::ILog> log,
                                   std::chrono::milliseconds idleLimit, std::shared_ptr<Vorn::TimeSource> time)
    : m_store(std::move(store)), m_log(std::move(log)), m_idleLimit(idleLimit),
      m_time(time ? std::move(time) : Vorn::TimeSource::real())
{
    setReference(serviceReference);
    addInterface(IStartable2::name);
    addInterface("DataStore");
    addInterface("MetricsProvider");

    on("startService", [this] { startService(); });
    on("stopService", [this] { stopService(); });
    on("getServiceConfig", [this] { return getServiceConfig(); });
    on("begin", [this]() -> std::string { return std::to_string(begin()); });
    addOperation("setKey", [this](const std::string& text) {
        const Vorn::Variant params = parseParams(text);
        const std::string key = static_cast<std::string>(params["key"]);
        const std::string value = static_cast<std::string>(params["value"]);
        withTransaction(transactionOf(params, "setKey"),
                        [&](Transaction& transaction) { transaction.setKey(key, value); });
        return resultSuccess();
    });
    addOperation("setKeyBatch", [this](const std::string& text) {
        const Vorn::Variant params = parseParams(text);
        const Vorn::Variant pairs = params["keyValuePairs"];
        std::map<std::string, std::string> sorted;
        for (const auto& [key, value] : pairs.mapContent("Vorn::Variant::toMap"))
            sorted.insert_or_assign(key, static_cast<std::string>(value));
        withTransaction(transactionOf(params, "setKeyBatch"), [&](Transaction& transaction) {
            for (const auto& [key, value] : sorted)
                transaction.setKey(key, value);
        });
        return resultSuccess();
    });
    on("getKeySubtree", [this](const Vorn::Variant& params) { return getKeySubtree(params); });
    on("getKeySubtreeAsTree", [this](const Vorn::Variant& params) { return getKeySubtreeAsTree(params); });
    on("deleteKey", [this](const Vorn::Variant& params) {
        const std::string key = static_cast<std::string>(params["key"]);
        withTransaction(transactionOf(params, "deleteKey"),
                        [&](Transaction& transaction) { transaction.deleteKey(key); });
    });
    on("commit", [this](const Vorn::Variant& params) {
        withTransaction(
            transactionOf(params, "commit"), [](Transaction& transaction) { transaction.commit(); }, true);
    });
    on("rollback", [this](const Vorn::Variant& params) {
        withTransaction(
            transactionOf(params, "rollback"), [](Transaction& transaction) { transaction.rollback(); }, true);
    });
    on("incKey", [this](const Vorn::Variant& params) -> std::string {
        const std::string key = static_cast<std::string>(params["key"]);
        const int64_t step = params.value<int64_t>("step", 1);
        // What the stored value or the step makes impossible is the caller's to mend, not a
        // fault of the host.
        const auto refused = [](const std::exception& e) {
            return Vorn::Platform::InvalidOperationException(e.what(), Vorn::Variant(),
                                                             {serviceReference, "incKey", ""});
        };
        try {
            return std::to_string(m_store->incKey(key, step));
        } catch (const std::invalid_argument& e) {
            throw refused(e);
        } catch (const std::out_of_range& e) {
            throw refused(e);
        }
    });
    on("getKey", [this](const Vorn::Variant& params) -> std::string {
        const std::string key = static_cast<std::string>(params["key"]);
        const Vorn::Variant* tx = params.find("tx");
        std::optional<std::string> value;
        if (tx != nullptr && !tx->isNull()) {
            withTransaction(static_cast<int64_t>(*tx), [&](Transaction& transaction) {
                std::string found;
                if (transaction.key(key, found))
                    value = std::move(found);
            });
        } else {
            value = m_store->key(key);
        }
        return value ? Vorn::Variant(*value).toJson() : std::string("null");
    });
    on("getMetrics", [this]() { return getMetrics(); });

    m_sweeper = std::thread([this] { sweepLoop(); });
}

DataStoreService::~DataStoreService()
{
    {
        std::lock_guard<std::mutex> lock(m_sweepMutex);
        m_sweepStop = true;
    }
    m_sweepWake.notify_all();
    m_sweeper.join();
}

void DataStoreService::sweepLoop()
{
    std::unique_lock<std::mutex> lock(m_sweepMutex);
    if (!hasIdleLimit()) {
        // Nothing to sweep: the thread waits for the service's end alone.
        m_sweepWake.wait(lock, [this] { return m_sweepStop; });
        return;
    }
    // A transaction outlives its limit by one period at most; tiny limits are not polled hot.
    const auto period =
        std::clamp<std::chrono::milliseconds>(m_idleLimit / 4, std::chrono::milliseconds(10), std::chrono::minutes(1));
    while (!m_time->waitUntil(lock, m_sweepWake, m_time->steadyTime() + period, [this] { return m_sweepStop; })) {
        lock.unlock();
        try {
            expireIdle();
        } catch (const std::exception& e) {
            m_log->error(Vorn::format("DataStore: idle transaction sweep failed | error=%s", e.what()));
        }
        lock.lock();
    }
}

Vorn::Variant DataStoreService::call(const std::string& operation, const std::string& params)
{
    const auto arrived = m_time->steadyTime();
    const int64_t stamp = arrived.time_since_epoch().count();
    // A slot picked by the thread, so that threads calling at once seldom meet on one.
    const size_t first = std::hash<std::thread::id>()(std::this_thread::get_id()) % arrivalSlots;
    ArrivalSlot* slot = nullptr;
    for (size_t i = 0; i < arrivalSlots && slot == nullptr; ++i) {
        ArrivalSlot& candidate = m_arrivals[(first + i) % arrivalSlots];
        int64_t expected = freeSlot;
        if (candidate.arrived.compare_exchange_strong(expected, stamp))
            slot = &candidate;
    }
    if (slot != nullptr) {
        const Vorn::ScopeGuard departed([slot] { slot->arrived.store(freeSlot); });
        return Service::call(operation, params);
    }
    std::multiset<std::chrono::steady_clock::time_point>::iterator arrival;
    {
        std::lock_guard<std::mutex> lock(m_transactionsMutex);
        arrival = m_moreArrivals.insert(arrived);
    }
    const Vorn::ScopeGuard departed([this, arrival] {
        std::lock_guard<std::mutex> lock(m_transactionsMutex);
        m_moreArrivals.erase(arrival);
    });
    return Service::call(operation, params);
}

void DataStoreService::stopService()
{
    std::map<int64_t, std::shared_ptr<Entry>> dropped;
    {
        std::lock_guard<std::mutex> lock(m_transactionsMutex);
        dropped.swap(m_transactions);
    }
}

Vorn::Platform::StartableServiceConfig DataStoreService::getServiceConfig()
{
    return Vorn::Platform::StartableServiceConfig{{}, {"Platform"}};
}

size_t DataStoreService::openTransactions() const
{
    std::lock_guard<std::mutex> lock(m_transactionsMutex);
    return m_transactions.size();
}

int64_t DataStoreService::begin()
{
    expireIdle();
    auto transaction = m_store->begin();
    std::lock_guard<std::mutex> lock(m_transactionsMutex);
    const int64_t id = m_nextId++;
    m_transactions.emplace(id, std::make_shared<Entry>(std::move(transaction), m_time->steadyTime()));
    return id;
}

std::shared_ptr<DataStoreService::Entry> DataStoreService::acquire(int64_t id)
{
    std::lock_guard<std::mutex> lock(m_transactionsMutex);
    const auto found = m_transactions.find(id);
    if (found == m_transactions.end())
        throw Vorn::GenericException("DataStore: unknown transaction");
    // A transaction is not thread-safe, and two commits of one would apply its commands twice:
    // an overlapping call is refused instead of waiting, so a client's mistake cannot hold a
    // worker of the bus.
    if (found->second->inUse.load())
        throw Vorn::GenericException(
            Vorn::format("DataStore: transaction busy; calls on one transaction must not overlap | tx=%" PRId64, id));
    found->second->inUse.store(true);
    return found->second;
}

void DataStoreService::release(int64_t id, Entry& entry, bool closes)
{
    if (!closes) {
        // Without the lock, which every call of every thread takes once already. Idle time counts
        // from the end of the last call, not its start.
        entry.lastUse.store(m_time->steadyTime().time_since_epoch().count());
        entry.inUse.store(false);
        return;
    }
    std::shared_ptr<Entry> closed;
    std::lock_guard<std::mutex> lock(m_transactionsMutex);
    const auto found = m_transactions.find(id);
    if (found == m_transactions.end() || found->second.get() != &entry)
        return; // dropped by stopService while the call ran
    closed = std::move(found->second);
    m_transactions.erase(found);
}

void DataStoreService::expireIdle()
{
    if (!hasIdleLimit()) {
        return;
    }
    std::vector<std::pair<int64_t, std::shared_ptr<Entry>>> expired;
    {
        std::lock_guard<std::mutex> lock(m_transactionsMutex);
        // Judged as at the arrival of the oldest call under way, which may name a transaction
        // it has not looked up yet.
        const auto now = m_time->steadyTime();
        auto judgedAt = m_moreArrivals.empty() ? now : std::min(now, *m_moreArrivals.begin());
        for (const ArrivalSlot& slot : m_arrivals) {
            const int64_t arrived = slot.arrived.load();
            if (arrived != freeSlot)
                judgedAt = std::min(
                    judgedAt, std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(arrived)));
        }
        for (auto it = m_transactions.begin(); it != m_transactions.end();) {
            const Entry& entry = *it->second;
            if (!entry.inUse.load() &&
                Vorn::longerThan(judgedAt - std::chrono::steady_clock::time_point(
                                                std::chrono::steady_clock::duration(entry.lastUse.load())),
                                 m_idleLimit)) {
                expired.emplace_back(it->first, std::move(it->second));
                it = m_transactions.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& [id, entry] : expired) {
        entry->transaction->rollback();
        m_log->warning(Vorn::format("DataStore: idle transaction rolled back | tx=%" PRId64 " | idleLimitMs=%lld", id,
                                    static_cast<long long>(m_idleLimit.count())));
    }
}

std::string DataStoreService::getKeySubtree(const Vorn::Variant& params)
{
    const std::string prefix = static_cast<std::string>(params["key"]);
    std::unordered_map<std::string, std::string> entries;
    withTransaction(transactionOf(params, "getKeySubtree"),
                    [&](Transaction& transaction) { transaction.keySubtree(prefix, entries); });
    Vorn::Json::Object result;
    for (const auto& [key, value] : ordered(std::move(entries)))
        result.add(key, value);
    return result.toJson();
}

std::string DataStoreService::getKeySubtreeAsTree(const Vorn::Variant& params)
{
    const std::string prefix = static_cast<std::string>(params["key"]);
    std::unordered_map<std::string, std::string> entries;
    withTransaction(transactionOf(params, "getKeySubtreeAsTree"),
                    [&](Transaction& transaction) { transaction.keySubtree(prefix, entries); });

    Vorn::Variant tree = Vorn::Variant::makeMap();
    // The path of a key is what follows the prefix and its separator (p. has the one empty part
    // ""); the key that is the prefix itself has none and keeps its value under "." of the tree,
    // as a key that also has keys below it (p.a beside p.a.b) becomes an object holding its own
    // value under "." - no path part can be "." - beside its children's members. So every key of
    // the subtree is in the tree.
    const size_t cut = keysBelow(prefix).size();
    for (const auto& [key, value] : ordered(std::move(entries))) {
        if (key == prefix) {
            tree.insert_or_assign(OwnValueMember, Vorn::Variant(value));
            continue;
        }
        const std::vector<std::string> parts =
            Vorn::explode(std::string_view(key).substr(cut), ".", Vorn::kExplodeNoLimit);
        Vorn::Variant* node = &tree;
        for (size_t i = 0; i + 1 < parts.size(); ++i) {
            Vorn::Variant* child = node->findForUpdate(parts[i]);
            if (child == nullptr) {
                child = &node->insert_or_assign(parts[i], Vorn::Variant::makeMap());
            } else if (!child->isMap()) {
                Vorn::Variant holder = Vorn::Variant::makeMap();
                holder.insert_or_assign(OwnValueMember, std::move(*child));
                child = &node->insert_or_assign(parts[i], std::move(holder));
            }
            node = child;
        }
        Vorn::Variant* leaf = node->findForUpdate(parts.back());
        if (leaf != nullptr && leaf->isMap())
            leaf->insert_or_assign(OwnValueMember, Vorn::Variant(value));
        else
            node->insert_or_assign(parts.back(), Vorn::Variant(value));
    }
    return tree.toJson();
}

std::string DataStoreService::getMetrics()
{
    const Metrics metrics = m_store->metrics();
    const std::string inner = Vorn::Json::Object()
                                  .add("size", static_cast<unsigned long long>(metrics.size))
                                  .add("commit", static_cast<long long>(metrics.commit))
                                  .add("rollback", static_cast<long long>(metrics.rollback))
                                  .add("get", static_cast<long long>(metrics.get))
                                  .add("getSubtree", static_cast<long long>(metrics.getSubtree))
                                  .add("set", static_cast<long long>(metrics.set))
                                  .add("delete", static_cast<long long>(metrics.delete_))
                                  .toJson();
    return Vorn::Json::Object().addJson(std::string("/Platform/") + serviceReference, inner).toJson();
}

} // namespace VornPlatform::DataStore
