#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Json/Object.h>
#include <Vorn/Log/ILog.h>
#include <Vorn/Platform/InvalidOperationException.h>
#include <Vorn/Strings.h>
#include <Vorn/TimeSource.h>
#include <VornPlatform/DataStore/DataStore.h>
#include <VornPlatform/DataStore/DataStoreService.h>
#include <VornPlatform/DataStore/Transaction.h>

#include <algorithm>
#include <cinttypes>
#include <stdexcept>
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

} // namespace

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
    on("setKey", [this](const Vorn::Variant& params) {
        lookup(static_cast<int64_t>(params["tx"]))
            ->setKey(static_cast<std::string>(params["key"]), static_cast<std::string>(params["value"]));
    });
    on("setKeyBatch", [this](const Vorn::Variant& params) {
        const Vorn::Variant pairs = params["keyValuePairs"];
        const auto transaction = lookup(static_cast<int64_t>(params["tx"]));
        std::map<std::string, std::string> sorted;
        for (const auto& [key, value] : pairs.mapContent("Vorn::Variant::toMap"))
            sorted.insert_or_assign(key, static_cast<std::string>(value));
        for (const auto& [key, value] : sorted)
            transaction->setKey(key, value);
    });
    on("getKeySubtree", [this](const Vorn::Variant& params) { return getKeySubtree(params); });
    on("getKeySubtreeAsTree", [this](const Vorn::Variant& params) { return getKeySubtreeAsTree(params); });
    on("deleteKey", [this](const Vorn::Variant& params) {
        lookup(static_cast<int64_t>(params["tx"]))->deleteKey(static_cast<std::string>(params["key"]));
    });
    on("commit", [this](const Vorn::Variant& params) {
        const int64_t id = static_cast<int64_t>(params["tx"]);
        lookup(id)->commit();
        close(id);
    });
    on("rollback", [this](const Vorn::Variant& params) {
        const int64_t id = static_cast<int64_t>(params["tx"]);
        lookup(id)->rollback();
        close(id);
    });
    on("incKey", [this](const Vorn::Variant& params) -> std::string {
        const std::string key = static_cast<std::string>(params["key"]);
        const int step = params.value<int>("step", 1);
        try {
            return std::to_string(m_store->incKey(key, step));
        } catch (const std::invalid_argument& e) {
            throw Vorn::Platform::InvalidOperationException(e.what(), Vorn::Variant(),
                                                            {serviceReference, "incKey", ""});
        }
    });
    on("getKey", [this](const Vorn::Variant& params) -> std::string {
        const std::string key = static_cast<std::string>(params["key"]);
        const Vorn::Variant* tx = params.find("tx");
        std::optional<std::string> value;
        if (tx != nullptr && !tx->isNull()) {
            std::string found;
            if (lookup(static_cast<int64_t>(*tx))->key(key, found))
                value = std::move(found);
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
    // A transaction outlives its limit by one period at most; tiny limits are not polled hot.
    const auto period =
        std::clamp<std::chrono::milliseconds>(m_idleLimit / 4, std::chrono::milliseconds(10), std::chrono::minutes(1));
    std::unique_lock<std::mutex> lock(m_sweepMutex);
    while (!m_time->waitUntil(lock, m_sweepWake, m_time->steadyTime() + period, [this] { return m_sweepStop; })) {
        lock.unlock();
        try {
            expireIdle();
        } catch (const std::exception& e) {
            m_log->error(Vorn::format("DataStore: idle transaction sweep failed | error=%s", e.what()), {},
                         Vorn::Log::DataType::None, __FILE__, __LINE__);
        }
        lock.lock();
    }
}

void DataStoreService::stopService()
{
    std::map<int64_t, Entry> dropped;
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
    m_transactions.emplace(id, Entry{std::move(transaction), m_time->steadyTime()});
    return id;
}

std::shared_ptr<Transaction> DataStoreService::lookup(int64_t id)
{
    std::lock_guard<std::mutex> lock(m_transactionsMutex);
    const auto found = m_transactions.find(id);
    if (found == m_transactions.end())
        throw Vorn::GenericException("DataStore: unknown transaction");
    found->second.lastUse = m_time->steadyTime();
    return found->second.transaction;
}

void DataStoreService::close(int64_t id)
{
    std::shared_ptr<Transaction> closed;
    std::lock_guard<std::mutex> lock(m_transactionsMutex);
    if (const auto found = m_transactions.find(id); found != m_transactions.end()) {
        closed = std::move(found->second.transaction);
        m_transactions.erase(found);
    }
}

void DataStoreService::expireIdle()
{
    std::vector<std::pair<int64_t, Entry>> expired;
    {
        std::lock_guard<std::mutex> lock(m_transactionsMutex);
        const auto now = m_time->steadyTime();
        for (auto it = m_transactions.begin(); it != m_transactions.end();) {
            if (now - it->second.lastUse > m_idleLimit) {
                expired.emplace_back(it->first, std::move(it->second));
                it = m_transactions.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& [id, entry] : expired) {
        entry.transaction->rollback();
        m_log->warning(Vorn::format("DataStore: idle transaction rolled back | tx=%" PRId64 " | idleLimitMs=%lld", id,
                                    static_cast<long long>(m_idleLimit.count())),
                       {}, Vorn::Log::DataType::None, __FILE__, __LINE__);
    }
}

std::string DataStoreService::getKeySubtree(const Vorn::Variant& params)
{
    const auto transaction = lookup(static_cast<int64_t>(params["tx"]));
    std::unordered_map<std::string, std::string> entries;
    transaction->keySubtree(static_cast<std::string>(params["key"]), entries);
    Vorn::Json::Object result;
    for (const auto& [key, value] : ordered(std::move(entries)))
        result.add(key, value);
    return result.toJson();
}

std::string DataStoreService::getKeySubtreeAsTree(const Vorn::Variant& params)
{
    const auto transaction = lookup(static_cast<int64_t>(params["tx"]));
    const std::string prefix = static_cast<std::string>(params["key"]);
    std::unordered_map<std::string, std::string> entries;
    transaction->keySubtree(prefix, entries);

    Vorn::Variant tree = Vorn::Variant::makeMap();
    // In key order: of a key that is also the path of deeper keys (p.a and p.a.b), the deeper
    // keys always win.
    for (const auto& [key, value] : ordered(std::move(entries))) {
        if (key.size() <= prefix.size() + 1)
            continue;
        const std::vector<std::string> parts =
            Vorn::explode(std::string_view(key).substr(prefix.size() + 1), ".", Vorn::kExplodeNoLimit);
        Vorn::Variant* node = &tree;
        for (size_t i = 0; i + 1 < parts.size(); ++i) {
            Vorn::Variant* child = node->findForUpdate(parts[i]);
            if (child == nullptr || !child->isMap())
                child = &node->insert_or_assign(parts[i], Vorn::Variant::makeMap());
            node = child;
        }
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
