#include "SharedStateService.h"

#include <Vorn/DateTime.h>
#include <Vorn/Json/Object.h>
#include <Vorn/Log/ILog.h>
#include <Vorn/Platform/IPlugin.h>
#include <Vorn/Platform/Proxy/DataStore/Proxy.h>
#include <Vorn/Platform/Proxy/DataStore/Transaction.h>
#include <Vorn/Platform/Proxy/Events/PlatformDatastoreChanged.h>
#include <Vorn/Platform/Proxy/Events/Proxy.h>
#include <Vorn/ServiceLocator.h>

#include <cstdio>

namespace Sample {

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
            log("Sample: DataStore.change | event=" + event.toJson());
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
