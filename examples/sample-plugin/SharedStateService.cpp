#include "SharedStateService.h"

#include <Vorn/DateTime.h>
#include <Vorn/Json/Object.h>
#include <Vorn/Json/Writer.h>
#include <Vorn/Log/ILog.h>
#include <Vorn/Platform/IPlugin.h>
#include <Vorn/Platform/Proxy/DataStore/Proxy.h>
#include <Vorn/Platform/Proxy/DataStore/Transaction.h>
#include <Vorn/Platform/Proxy/Events/PlatformDatastoreChanged.h>
#include <Vorn/Platform/Proxy/Events/Proxy.h>
#include <Vorn/ServiceLocator.h>

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <vector>

namespace Sample {

namespace {

/// Keys a change's log line names, and the bytes it shows of each.
constexpr size_t shownKeys = 3;
constexpr size_t shownKeyBytes = 64;

} // namespace

std::string SharedStateService::changeSummary(const std::unordered_set<std::string>& keys)
{
    // A commit may change thousands of keys: the line says how many and names the first few (by
    // name, so two runs log the same), each cut short, whatever the commit held.
    // The least names kept in a heap whose top is the greatest of them: no key is copied.
    const auto byName = [](const std::string* a, const std::string* b) { return *a < *b; };
    std::vector<const std::string*> first;
    for (const std::string& key : keys) {
        if (first.size() < shownKeys) {
            first.push_back(&key);
            std::push_heap(first.begin(), first.end(), byName);
        } else if (key < *first.front()) {
            std::pop_heap(first.begin(), first.end(), byName);
            first.back() = &key;
            std::push_heap(first.begin(), first.end(), byName);
        }
    }
    std::sort_heap(first.begin(), first.end(), byName);
    std::string shown;
    for (const std::string* name : first) {
        const std::string_view key = *name;
        size_t cut = std::min(key.size(), shownKeyBytes);
        // Not inside a UTF-8 character.
        while (cut < key.size() && cut > 0 && (static_cast<unsigned char>(key[cut]) & 0xC0) == 0x80) {
            --cut;
        }
        if (!shown.empty()) {
            shown += ',';
        }
        shown += Vorn::Json::encodeString(key.substr(0, cut));
    }
    // Appended, not put in front of a temporary: g++ 12 at -O3 warns falsely of the latter.
    std::string summary = "keys=";
    summary += std::to_string(keys.size());
    summary += " | first=[";
    summary += shown;
    summary += ']';
    return summary;
}

SharedStateService::SharedStateService()
{
    setReference("SampleState");
}

void SharedStateService::onStartService()
{
    using namespace Vorn::Platform::Proxy;
    auto& locator = plugin().serviceLocator();

    m_changes = locator.get<Events::PlatformEvents>()->on<Events::PlatformDatastoreChanged>(
        "DataStore.change", [this](const Events::PlatformDatastoreChanged& event) {
            log("Sample: DataStore.change | " + changeSummary(event.affectedKeys));
        });

    DataStore::Transaction tx = locator.get<DataStore::Proxy>()->begin();
    tx.setKeyBatch(Vorn::Json::Object().add("sample.startedAt", Vorn::DateTime::now().formatSql()).toJson());
    tx.commit();
}

void SharedStateService::onStopService()
{
    m_changes.reset();
}

void SharedStateService::log(const std::string& message)
{
    // The plug-in's log when its locator offers one, else the console.
    auto& locator = plugin().serviceLocator();
    if (locator.has<Vorn::Log::ILog>()) {
        locator.get<Vorn::Log::ILog>()->info(message);
        return;
    }
    std::printf("%s\n", message.c_str());
    std::fflush(stdout);
}

} // namespace Sample
