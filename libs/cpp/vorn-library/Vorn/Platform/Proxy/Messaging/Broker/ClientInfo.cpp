/*
 * Writes a client's hello as one JSON object. An absent clientName is written explicitly as null
 * rather than left out, so the member is always present.
 */
#include <Vorn/Json/Object.h>
#include <Vorn/Platform/Proxy/Messaging/Broker/ClientInfo.h>

namespace Vorn::Platform::Proxy::Messaging::Broker {

std::string ClientInfo::toJson() const
{
    Vorn::Json::Object json;
    json.add("clientId", clientId).add("clientVersion", clientVersion);
    if (clientName) {
        json.add("clientName", *clientName);
    } else {
        json.addJson("clientName", "null");
    }
    json.add("supportedCommands", supportedCommands).add("additionalInfo", additionalInfo);
    return json.toJson();
}

} // namespace Vorn::Platform::Proxy::Messaging::Broker
