#include <Vorn/Events/IManager.h>
#include <Vorn/Format.h>
#include <Vorn/Json/Writer.h>
#include <Vorn/Log/ILog.h>
#include <Vorn/Platform/EchoedText.h>
#include <Vorn/Platform/Proxy/Events/PlatformDatastoreChanged.h>
#include <VornPlatform/DataStore/DataStore.h>
#include <VornPlatform/DataStore/ICmd.h>
#include <VornPlatform/DataStore/KeyScope.h>
#include <VornPlatform/DataStore/StoredInt.h>
#include <VornPlatform/DataStore/StoreThread.h>
#include <VornPlatform/DataStore/Transaction.h>

#include <cinttypes>
#include <cstdint>
#include <stdexcept>
#include <string_view>

namespace VornPlatform::DataStore {

namespace {

/// How much of a stored value an error quotes.
constexpr size_t QuotedValueRoom = 64;

/// The stored value of `key` as the counter it must be: an optional "-" and decimal digits, nothing
/// before, between or after them. Anything else ("7abc", "1.0.0.0", " 5", "") is refused rather than
/// counted on from its leading digits, and so is a number beyond 64 bits.
int64_t storedCounter(const std::string& key, const std::string& text)
{
    const auto quoted = [&text]() {
        std::string out;
        Vorn::Json::appendEncodedString(out, std::string_view(text).substr(0, QuotedValueRoom));
        return text.size() > QuotedValueRoom ? out + "..." : out;
    };
    const size_t digitsStart = !text.empty() && text[0] == '-' ? 1 : 0;
    const bool wholeNumber =
        text.size() > digitsStart && text.find_first_not_of("0123456789", digitsStart) == std::string::npos;
    if (!wholeNumber)
        throw std::invalid_argument(Vorn::format("DataStore: the stored value is not an integer | key=%s | value=%s",
                                                 Vorn::Platform::echoedText(key).c_str(), quoted().c_str()));
    try {
        return parseStoredInt64(text);
    } catch (const std::out_of_range&) {
        throw std::out_of_range(
            Vorn::format("DataStore: the stored value is beyond the 64-bit range | key=%s | value=%s",
                         Vorn::Platform::echoedText(key).c_str(), quoted().c_str()));
    }
}

} // namespace

DataStore::DataStore(std::shared_ptr<Vorn::Log::ILog> log, Vorn::Tasks::IManager& tasks,
                     std::shared_ptr<Vorn::Events::IManager> events)
    : m_log(std::move(log)), m_events(std::move(events)),
      m_active(std::make_unique<StoreThread>(tasks, queueName, taskName))
{
}

DataStore::~DataStore() = default;

void DataStore::stop()
{
    m_active->stop();
}

template <class F> auto DataStore::onStoreThread(F&& fn)
{
    return m_active->run(std::forward<F>(fn));
}

std::shared_ptr<Transaction> DataStore::begin()
{
    return std::make_shared<Transaction>(shared_from_this());
}

std::optional<std::string> DataStore::key(const std::string& key)
{
    std::string value;
    if (!this->key(key, value))
        return std::nullopt;
    return value;
}

bool DataStore::key(const std::string& key, std::string& value)
{
    return onStoreThread([&]() {
        ++m_metrics.get;
        const auto found = m_map.find(key);
        if (found == m_map.end())
            return false;
        value = found->second;
        return true;
    });
}

void DataStore::keySubtree(const std::string& prefix, std::unordered_map<std::string, std::string>& entries)
{
    onStoreThread([&]() {
        ++m_metrics.getSubtree;
        const std::string below = keysBelow(prefix);
        if (below != prefix)
            if (const auto found = m_map.find(prefix); found != m_map.end())
                entries.emplace(found->first, found->second);
        for (auto it = m_map.lower_bound(below); it != m_map.end() && it->first.starts_with(below); ++it)
            entries.emplace(it->first, it->second);
    });
}

int64_t DataStore::incKey(const std::string& key, int64_t step)
{
    return onStoreThread([&]() {
        ++m_metrics.get;
        int64_t stored = 0;
        if (const auto found = m_map.find(key); found != m_map.end())
            stored = storedCounter(key, found->second);
        int64_t result = 0;
        if (__builtin_add_overflow(stored, step, &result))
            throw std::out_of_range(Vorn::format("DataStore: the increment leaves the 64-bit range | key=%s | "
                                                 "value=%" PRId64 " | step=%" PRId64,
                                                 Vorn::Platform::echoedText(key).c_str(), stored, step));
        std::unordered_set<std::string> ignored;
        setKey(key, std::to_string(result), ignored);
        return result;
    });
}

Metrics DataStore::metrics()
{
    return onStoreThread([this]() { return m_metrics; });
}

void DataStore::commit(const std::vector<std::shared_ptr<ICmd>>& commands)
{
    std::unordered_set<std::string> affectedKeys = onStoreThread([&]() {
        ++m_metrics.commit;
        std::unordered_set<std::string> affected;
        std::vector<std::pair<std::string, std::optional<std::string>>> undo;
        const Metrics before = m_metrics;
        m_undo = &undo;
        try {
            for (const auto& command : commands)
                command->apply(*this, affected);
        } catch (...) {
            m_undo = nullptr;
            for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
                if (it->second)
                    m_map.insert_or_assign(it->first, std::move(*it->second));
                else
                    m_map.erase(it->first);
            }
            m_metrics = before;
            throw;
        }
        m_undo = nullptr;
        return affected;
    });
    // On this thread, with the store's thread free: handlers may read and write the store.
    if (!affectedKeys.empty())
        m_events->raise(Vorn::Platform::Proxy::Events::PlatformDatastoreChanged(affectedKeys));
}

void DataStore::rollback()
{
    m_active->post([this]() { ++m_metrics.rollback; });
}

void DataStore::remember(const std::string& key, std::optional<std::string> previous)
{
    if (m_undo != nullptr)
        m_undo->emplace_back(key, std::move(previous));
}

void DataStore::setKey(const std::string& key, const std::string& value, std::unordered_set<std::string>& affectedKeys)
{
    ++m_metrics.set;
    const auto found = m_map.find(key);
    if (found != m_map.end()) {
        if (found->second == value)
            return;
        remember(key, found->second);
        m_metrics.size -= found->second.size();
        found->second = value;
    } else {
        remember(key, std::nullopt);
        m_map.emplace(key, value);
    }
    m_metrics.size += value.size();
    affectedKeys.insert(key);
}

void DataStore::deleteKey(const std::string& prefix, std::unordered_set<std::string>& affectedKeys)
{
    ++m_metrics.delete_;
    const auto erase = [&](std::map<std::string, std::string>::iterator it) {
        remember(it->first, it->second);
        m_metrics.size -= it->second.size();
        affectedKeys.insert(it->first);
        return m_map.erase(it);
    };
    const std::string below = keysBelow(prefix);
    if (below != prefix)
        if (const auto found = m_map.find(prefix); found != m_map.end())
            erase(found);
    auto it = m_map.lower_bound(below);
    while (it != m_map.end() && it->first.starts_with(below))
        it = erase(it);
}

} // namespace VornPlatform::DataStore
