#include <Vorn/Events/IManager.h>
#include <Vorn/Format.h>
#include <Vorn/Json/Writer.h>
#include <Vorn/Log/ILog.h>
#include <Vorn/Platform/Budget.h>
#include <Vorn/Platform/EchoedText.h>
#include <Vorn/Platform/OperationRef.h>
#include <Vorn/Platform/Proxy/Events/PlatformDatastoreChanged.h>
#include <VornPlatform/DataStore/DataStore.h>
#include <VornPlatform/DataStore/ICmd.h>
#include <VornPlatform/DataStore/KeyScope.h>
#include <VornPlatform/DataStore/StoredInt.h>
#include <VornPlatform/DataStore/StoreThread.h>
#include <VornPlatform/DataStore/Transaction.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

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
                     std::shared_ptr<Vorn::Events::IManager> events, int64_t maxStoredBytes)
    : m_log(std::move(log)), m_events(std::move(events)),
      m_budget(Vorn::Platform::Budget::create({"bytes are stored in the data store", "a committed deleteKey frees them",
                                               "bytes", 0, static_cast<size_t>(std::max<int64_t>(maxStoredBytes, 0))})),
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
    const std::shared_ptr<const StoredValue> found = entry(key);
    if (found == nullptr)
        return false;
    value = found->value;
    return true;
}

std::shared_ptr<const StoredValue> DataStore::entry(const std::string& key)
{
    return onStoreThread([&]() -> std::shared_ptr<const StoredValue> {
        ++m_metrics.get;
        const Entry* found = m_entries.find(key);
        return found != nullptr ? found->stored() : nullptr;
    });
}

EntryTree DataStore::entries()
{
    return onStoreThread([this]() {
        ++m_metrics.getSubtree;
        return m_entries;
    });
}

int64_t DataStore::incKey(const std::string& key, int64_t step)
{
    const Vorn::Platform::Caller writer = Vorn::Platform::Caller::current();
    for (;;) {
        // The stored text is read off the store's thread, which every look-up of the store waits
        // on: a counter may be written with any number of leading zeros, and a caller's long value
        // costs its own call. The new value is written only if the key still holds the value read
        // (the pointer held keeps its address from being reused); otherwise the increment is made
        // again from the value that took its place.
        const std::shared_ptr<const StoredValue> read = onStoreThread([&]() -> std::shared_ptr<const StoredValue> {
            ++m_metrics.get;
            const Entry* found = m_entries.find(key);
            return found != nullptr ? found->stored() : nullptr;
        });
        const int64_t stored = read != nullptr ? storedCounter(key, read->value) : 0;
        int64_t result = 0;
        if (__builtin_add_overflow(stored, step, &result))
            throw std::out_of_range(Vorn::format("DataStore: the increment leaves the 64-bit range | key=%s | "
                                                 "value=%" PRId64 " | step=%" PRId64,
                                                 Vorn::Platform::echoedText(key).c_str(), stored, step));
        const std::string text = std::to_string(result);
        const bool written = onStoreThread([&]() {
            const Entry* found = m_entries.find(key);
            if ((found != nullptr ? found->stored().get() : nullptr) != read.get())
                return false;
            std::unordered_set<std::string> ignored;
            change([&]() { setKey(key, text, writer, ignored); }, writer, {"DataStore", "incKey", ""});
            return true;
        });
        if (written)
            return result;
    }
}

Metrics DataStore::metrics()
{
    return onStoreThread([this]() { return m_metrics; });
}

void DataStore::commit(const std::vector<std::shared_ptr<ICmd>>& commands)
{
    const Vorn::Platform::Caller asking = Vorn::Platform::Caller::current();
    std::unordered_set<std::string> affectedKeys = onStoreThread([&]() {
        ++m_metrics.commit;
        std::unordered_set<std::string> affected;
        change(
            [&]() {
                for (const auto& command : commands)
                    command->apply(*this, affected);
            },
            asking, {"DataStore", "commit", ""});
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

int64_t DataStore::entryBytes(std::string_view key, const std::string& value)
{
    return static_cast<int64_t>(key.size() + value.size()) + entryUpkeepBytes;
}

void DataStore::change(const std::function<void()>& layOut, Vorn::Platform::Caller asking,
                       const Vorn::Platform::OperationRef& where)
{
    const Metrics before = m_metrics;
    Plan plan;
    m_plan = &plan;
    std::vector<std::pair<Vorn::Platform::Caller, int64_t>> bytes;
    try {
        layOut();
        m_plan = nullptr;
        // What each writer takes, and what the writers of the entries it replaces get back.
        for (const auto& [key, change] : plan) {
            if (change.stored != nullptr)
                bytes.emplace_back(change.stored->writer(), -entryBytes(key, change.stored->value()));
            if (change.value != nullptr)
                bytes.emplace_back(change.writer, entryBytes(key, *change.value));
        }
        m_budget->changeBytes(bytes, asking, where);
    } catch (...) {
        m_plan = nullptr;
        // Its commands count as not applied.
        m_metrics = before;
        throw;
    }
    int64_t sizeChange = 0;
    for (const auto& [writer, taken] : bytes)
        sizeChange += taken;
    try {
        apply(plan, sizeChange);
    } catch (...) {
        // Out of memory while making the new entries, before the store changed: their bytes go back.
        for (auto& [writer, taken] : bytes)
            taken = -taken;
        m_budget->changeBytes(bytes, asking, where);
        throw;
    }
}

void DataStore::apply(const Plan& plan, int64_t sizeChange)
{
    // Everything that can fail first, while nothing has changed: the new values, and the room to
    // note where they go.
    std::vector<std::pair<Entry*, std::shared_ptr<const StoredValue>>> values;
    values.reserve(plan.size());
    bool inPlace = true;
    for (const auto& [key, change] : plan) {
        if (change.value == nullptr) {
            inPlace = false;
            values.emplace_back(nullptr, nullptr);
            continue;
        }
        // A value that replaces a stored one on a path no reader's version holds is replaced in
        // place: no node to copy, and nothing that can fail.
        Entry* const owned = inPlace && change.stored != nullptr ? m_entries.findOwned(key) : nullptr;
        inPlace = inPlace && owned != nullptr;
        values.emplace_back(owned, std::make_shared<const StoredValue>(StoredValue{*change.value, change.writer}));
    }
    if (inPlace) {
        for (auto& [entry, value] : values)
            EntryTree::replace(*entry, std::move(value));
    } else {
        // On a copy of the tree, which the store takes whole once every change is made: until then
        // the store's own tree is as it was, and readers holding it never see a change.
        EntryTree changed = m_entries;
        auto value = values.begin();
        for (const auto& [key, change] : plan) {
            if (change.value == nullptr)
                changed.erase(key);
            else
                changed.put(key, std::move(value->second));
            ++value;
        }
        m_entries = std::move(changed);
    }
    m_metrics.size += static_cast<uint64_t>(sizeChange);
}

void DataStore::setKey(const std::string& key, const std::string& value, Vorn::Platform::Caller writer,
                       std::unordered_set<std::string>& affectedKeys)
{
    if (m_plan == nullptr)
        throw std::logic_error("DataStore::setKey outside a commit");
    ++m_metrics.set;
    const std::string* current = nullptr;
    const Entry* stored = nullptr;
    if (const auto planned = m_plan->find(key); planned != m_plan->end()) {
        current = planned->second.value;
        stored = planned->second.stored;
    } else if (stored = m_entries.find(key); stored != nullptr) {
        current = &stored->value();
    }
    if (current != nullptr && *current == value)
        return;
    m_plan->insert_or_assign(std::string_view(key), Change{&value, writer, stored});
    affectedKeys.insert(key);
}

void DataStore::deleteKey(const std::string& prefix, std::unordered_set<std::string>& affectedKeys)
{
    if (m_plan == nullptr)
        throw std::logic_error("DataStore::deleteKey outside a commit");
    ++m_metrics.delete_;
    Plan& plan = *m_plan;
    const std::string below = keysBelow(prefix);
    // The keys set earlier in this commit...
    const auto unset = [&](Plan::iterator it) {
        if (it->second.value != nullptr) {
            it->second.value = nullptr;
            affectedKeys.emplace(it->first);
        }
    };
    if (below != prefix)
        if (const auto found = plan.find(prefix); found != plan.end())
            unset(found);
    for (auto it = plan.lower_bound(below); it != plan.end() && it->first.starts_with(below); ++it)
        unset(it);
    // ...and the stored keys it has not changed yet.
    m_entries.forEachCoveredBy(prefix, [&](const Entry& stored) {
        if (plan.emplace(stored.key(), Change{nullptr, {}, &stored}).second)
            affectedKeys.emplace(stored.key());
        return true;
    });
}

} // namespace VornPlatform::DataStore
