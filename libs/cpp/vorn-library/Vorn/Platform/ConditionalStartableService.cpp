/*
 * Registers "canStart" under the ConditionalStart interface as callable while stopped, answering
 * JSON true or false from the subclass's canStart with a fresh data store proxy.
 */
#include <Vorn/Platform/ConditionalStartableService.h>
#include <Vorn/Platform/IPlugin.h>
#include <Vorn/Platform/Proxy/DataStore/Proxy.h>

namespace Vorn::Platform {

const char* const ConditionalStartableService::ConditionalStartableServiceInterface = "ConditionalStart";

ConditionalStartableService::ConditionalStartableService()
{
    addInterface(ConditionalStartableServiceInterface);
    addOperationNotStartRequired("canStart");
    on("canStart", [this]() -> std::string {
        // Recorded before deciding, so it is set even if canStart throws.
        m_canStartAsked.exchange(true);
        // Owned by a shared pointer, so canStart may open transactions with it.
        const auto dataStore = std::make_shared<Proxy::DataStore::Proxy>(plugin().serviceCaller(), "DataStore");
        return canStart(*dataStore) ? "true" : "false";
    });
}

ConditionalStartableService::~ConditionalStartableService() = default;

} // namespace Vorn::Platform
