#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Json/Object.h>
#include <Vorn/Json/Reader.h>
#include <Vorn/Json/Writer.h>
#include <Vorn/Log/ILog.h>
#include <Vorn/Platform/EchoedText.h>
#include <Vorn/Platform/InvalidOperationException.h>
#include <Vorn/Platform/ParamBytes.h>
#include <Vorn/ReplyMeter.h>
#include <Vorn/ScopeGuard.h>
#include <Vorn/Strings.h>
#include <Vorn/System/LibraryThread.h>
#include <Vorn/TimeSource.h>
#include <VornPlatform/DataStore/DataStore.h>
#include <VornPlatform/DataStore/DataStoreService.h>
#include <VornPlatform/DataStore/KeyScope.h>
#include <VornPlatform/DataStore/SubtreeView.h>
#include <VornPlatform/DataStore/Transaction.h>

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

namespace VornPlatform::DataStore {

namespace {

constexpr const char* serviceReference = "DataStore";

using Vorn::Platform::Param;
using Vorn::Platform::Params;

/// A transaction number from begin.
Param transactionParam()
{
    return Param::integer("tx", 1).describedAs("the number of a transaction from begin");
}

/// Keys and values are texts; a number is kept as it was sent, true and false read as 1 and 0, null as
/// the empty text.
Param textParam(const char* name)
{
    return Param::text(name).takingScalars();
}

/// The number of parts of a key: one more than its separators.
size_t keyParts(std::string_view key)
{
    return static_cast<size_t>(std::count(key.begin(), key.end(), '.')) + 1;
}

/// A key is refused before it is stored when its parts would nest its subtree's tree deeper than a
/// reply can carry.
void checkKeyDepth(const std::string& key, const char* operation)
{
    if (keyParts(key) > DataStoreService::maxKeyParts) {
        throw Vorn::Platform::InvalidOperationException(
            Vorn::format("DataStore: the key has too many parts | parts=%zu | limit=%zu | key=%s", keyParts(key),
                         DataStoreService::maxKeyParts, Vorn::Platform::describeValue(Vorn::Variant(key)).c_str()),
            Vorn::Variant(), {serviceReference, operation, ""});
    }
}

/// The memory a pending command takes beside its texts: the command object, its pointer and the
/// texts' own headers.
constexpr int64_t commandOverhead = 128;

/// A key the store keeps: a text of at most maxKeyBytes.
Param keyParam()
{
    return textParam("key").atMostBytes(DataStoreService::maxKeyBytes);
}

/// How a refusal names a key of a batch: as every error names a member of a map, its text echoed
/// (cut with its length when long).
std::string batchKeyName(std::string_view key)
{
    return "keyValuePairs." + Vorn::Platform::echoedText(key);
}

} // namespace

template <class F> auto DataStoreService::withTransaction(int64_t id, F&& work, bool closes)
{
    const std::shared_ptr<Entry> entry = acquire(id);
    try {
        if constexpr (std::is_void_v<decltype(work(*entry))>) {
            work(*entry);
            release(id, *entry, closes);
        } else {
            auto result = work(*entry);
            release(id, *entry, closes);
            return result;
        }
    } catch (...) {
        // A failed commit keeps the transaction with its commands, to be committed again or rolled back.
        release(id, *entry, false);
        throw;
    }
}

void DataStoreService::charge(Entry& entry, int64_t bytes, const char* operation)
{
    const Vorn::Platform::Caller writer = Vorn::Platform::Caller::current();
    for (Vorn::Platform::Budget::Share& share : entry.shares) {
        if (share.caller() == writer) {
            share.addBytes(static_cast<size_t>(bytes), {serviceReference, operation, ""});
            return;
        }
    }
    entry.shares.push_back(m_budget->takeFor(writer, {serviceReference, operation, ""}, 0, static_cast<size_t>(bytes)));
}

DataStoreService::DataStoreService(std::shared_ptr<DataStore> store, std::shared_ptr<Vorn::Log::ILog> log,
                                   std::chrono::milliseconds idleLimit, std::shared_ptr<Vorn::TimeSource> time,
                                   Limits limits)
    : m_store(std::move(store)), m_log(std::move(log)), m_idleLimit(idleLimit),
      m_time(time ? std::move(time) : Vorn::TimeSource::real()), m_limits(limits),
      m_places(Vorn::Platform::Budget::create(
          {"transactions are open", "commit or roll back some first", "transactions", limits.maxOpenTransactions, 0})),
      m_budget(Vorn::Platform::Budget::create(
          {"bytes are pending in open transactions", "commit or roll back some first", "bytes", 0,
           static_cast<size_t>(std::max<int64_t>(limits.maxOpenTransactionBytes, 0))}))
{
    setReference(serviceReference);
    addInterface(IStartable2::name);
    addInterface("DataStore");
    addInterface("MetricsProvider");

    on("startService", [this] { startService(); });
    on("stopService", [this] { stopService(); });
    on("getServiceConfig", [this] { return getServiceConfig(); });
    on("begin", [this]() -> std::string { return std::to_string(begin()); });
    // setKey and setKeyBatch see their text first: numbers in it are kept as they were sent.
    const Vorn::Platform::ParamList setKeyParams = {transactionParam(), keyParam(), textParam("value")};
    // Each call's params are read against an address made once, as on() makes it.
    const Vorn::Platform::Operation setKeyWhere{serviceReference, "setKey", ""};
    addOperation("setKey", setKeyParams, [this, setKeyParams, setKeyWhere](const std::string& text) {
        const Params params = Params::parse(setKeyParams, text, setKeyWhere, true);
        std::string key = params.text("key");
        std::string value = params.text("value");
        checkKeyDepth(key, "setKey");
        withTransaction(params.integer("tx"), [&](Entry& entry) {
            charge(entry, static_cast<int64_t>(key.size() + value.size()) + commandOverhead, "setKey");
            // The command keeps the texts read for it.
            entry.transaction->setKey(std::move(key), std::move(value), Vorn::Platform::Caller::current());
        });
        return resultSuccess();
    });
    const Vorn::Platform::ParamList batchParams = {transactionParam(), Param::map("keyValuePairs", textParam("value"))};
    const Vorn::Platform::Operation batchWhere{serviceReference, "setKeyBatch", ""};
    addOperation("setKeyBatch", batchParams, [this, batchParams, batchWhere](const std::string& text) {
        const Params params = Params::parse(batchParams, text, batchWhere, true);
        int64_t bytes = 0;
        for (const auto& [key, value] : params.members("keyValuePairs")) {
            // The key's name is made only for its refusal.
            if (key.size() > maxKeyBytes)
                Vorn::Platform::requireAtMostBytes(batchKeyName(key), key.size(), maxKeyBytes, batchWhere);
            checkKeyDepth(key, "setKeyBatch");
            bytes += static_cast<int64_t>(key.size() + value.string().size()) + commandOverhead;
        }
        withTransaction(params.integer("tx"), [&](Entry& entry) {
            charge(entry, bytes, "setKeyBatch");
            // The members come in key order, as the batch is applied.
            for (const auto& [key, value] : params.members("keyValuePairs"))
                entry.transaction->setKey(key, std::string(value.string()), Vorn::Platform::Caller::current());
        });
        return resultSuccess();
    });
    const Vorn::Platform::ParamList keyInTransaction = {transactionParam(), textParam("key")};
    on("getKeySubtree", keyInTransaction, [this](const Params& params) { return getKeySubtree(params); });
    on("getKeySubtreeAsTree", keyInTransaction, [this](const Params& params) { return getKeySubtreeAsTree(params); });
    // What a pending delete names is kept until the commit.
    on("deleteKey", {transactionParam(), keyParam()}, [this](const Params& params) {
        const std::string key = params.text("key");
        withTransaction(params.integer("tx"), [&](Entry& entry) {
            charge(entry, static_cast<int64_t>(key.size()) + commandOverhead, "deleteKey");
            entry.transaction->deleteKey(key);
        });
    });
    on("commit", {transactionParam()}, [this](const Params& params) {
        withTransaction(
            params.integer("tx"), [](Entry& entry) { entry.transaction->commit(); }, true);
    });
    on("rollback", {transactionParam()}, [this](const Params& params) {
        withTransaction(
            params.integer("tx"), [](Entry& entry) { entry.transaction->rollback(); }, true);
    });
    on("incKey", {keyParam(), Param::integer("step").takingText().optional(1)},
       [this](const Params& params) -> std::string {
           const std::string key = params.text("key");
           checkKeyDepth(key, "incKey");
           const int64_t step = params.integer("step");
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
    on("getKey", {textParam("key"), transactionParam().optional(Vorn::Variant())},
       [this](const Params& params) -> std::string {
           const std::string key = params.text("key");
           std::optional<std::string> value;
           if (params.has("tx")) {
               withTransaction(params.integer("tx"), [&](Entry& entry) {
                   std::string found;
                   if (entry.transaction->key(key, found))
                       value = std::move(found);
               });
           } else {
               value = m_store->key(key);
           }
           // The value's text is the reply's, made here.
           const Vorn::ReplyMeter::Armed making;
           return value ? Vorn::Json::encodeString(*value) : std::string("null");
       });
    on("getMetrics", [this]() { return getMetrics(); });

    m_sweeper = Vorn::System::LibraryThread::start(Vorn::Platform::Caller::unknown(), "", [this] { sweepLoop(); });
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
    Vorn::Platform::Budget::Share share = m_places->take({serviceReference, "begin", ""});
    auto transaction = m_store->begin();
    std::lock_guard<std::mutex> lock(m_transactionsMutex);
    const int64_t id = m_nextId++;
    m_transactions.emplace(id, std::make_shared<Entry>(std::move(transaction), m_time->steadyTime(), std::move(share)));
    return id;
}

std::shared_ptr<DataStoreService::Entry> DataStoreService::acquire(int64_t id)
{
    std::lock_guard<std::mutex> lock(m_transactionsMutex);
    const auto found = m_transactions.find(id);
    if (found == m_transactions.end())
        throw Vorn::Platform::InvalidOperationException("DataStore: unknown transaction", Vorn::Variant(),
                                                        {serviceReference, "", ""});
    // A transaction is not thread-safe, and two commits of one would apply its commands twice:
    // an overlapping call is refused instead of waiting, so a client's mistake cannot hold a
    // worker of the bus.
    if (found->second->inUse.load())
        throw Vorn::Platform::InvalidOperationException(
            Vorn::format("DataStore: transaction busy; calls on one transaction must not overlap | tx=%" PRId64, id),
            Vorn::Variant(), {serviceReference, "", ""});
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

SubtreeView DataStoreService::subtree(const Vorn::Platform::Params& params)
{
    const std::string prefix = params.text("key");
    std::optional<SubtreeView> view;
    withTransaction(params.integer("tx"), [&](Entry& entry) { view.emplace(entry.transaction->subtree(prefix)); });
    return std::move(*view);
}

std::string DataStoreService::getKeySubtree(const Vorn::Platform::Params& params)
{
    // Written from the view on this thread, in key order, into a text sized once (escapes
    // included), counted as the reply's from then on: the store's thread only handed the view over.
    const SubtreeView view = subtree(params);
    // The text is the reply's, made here.
    const Vorn::ReplyMeter::Armed making;
    size_t bytes = 2;
    view.forEach([&bytes](std::string_view key, const std::string& value) {
        bytes += Vorn::Json::encodedStringSize(key) + Vorn::Json::encodedStringSize(value) + 2;
    });
    std::string json;
    Vorn::Json::reserveForReply(json, bytes);
    json += '{';
    view.forEach([&json](std::string_view key, const std::string& value) {
        if (json.size() > 1)
            json += ',';
        Vorn::Json::appendEncodedString(json, key);
        json += ':';
        Vorn::Json::appendEncodedString(json, value);
    });
    json += '}';
    return json;
}

std::string DataStoreService::getKeySubtreeAsTree(const Vorn::Platform::Params& params)
{
    const std::string prefix = params.text("key");
    const SubtreeView view = subtree(params);
    // Keys are refused deeper than this when they are stored; one that came otherwise (in-process
    // callers) is not folded into a tree nobody could read.
    view.forEach([](std::string_view key, const std::string&) {
        if (keyParts(key) > maxKeyParts)
            checkKeyDepth(std::string(key), "getKeySubtreeAsTree");
    });

    // The tree and its text are the reply's, made here.
    const Vorn::ReplyMeter::Armed making;
    Vorn::Variant tree = Vorn::Variant::makeMap();
    // The path of a key is what follows the prefix and its separator (p. has the one empty part
    // ""); the key that is the prefix itself has none and keeps its value under "." of the tree,
    // as a key that also has keys below it (p.a beside p.a.b) becomes an object holding its own
    // value under "." - no path part can be "." - beside its children's members. So every key of
    // the subtree is in the tree.
    const size_t cut = keysBelow(prefix).size();
    view.forEach([&](std::string_view key, const std::string& value) {
        // The tree's copy of the value is the reply's until it is written.
        Vorn::ReplyMeter::taken(key.size() + value.size());
        if (key == prefix) {
            tree.insert_or_assign(OwnValueMember, Vorn::Variant(value));
            return;
        }
        const std::vector<std::string> parts = Vorn::explode(key.substr(cut), ".", Vorn::kExplodeNoLimit);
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
    });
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
                                  .add("openTransactions", static_cast<unsigned long long>(openTransactions()))
                                  .add("openTransactionBytes", static_cast<long long>(m_budget->heldBytes()))
                                  .toJson();
    return Vorn::Json::Object().addJson(std::string("/Platform/") + serviceReference, inner).toJson();
}

} // namespace VornPlatform::DataStore
