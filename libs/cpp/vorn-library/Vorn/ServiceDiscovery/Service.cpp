/*
 * Serializes a service record to JSON in a fixed key order.
 */
#include <Vorn/ServiceDiscovery/Service.h>

#include <Vorn/Json/Object.h>

namespace Vorn::ServiceDiscovery {

std::string Service::toJson() const
{
    Vorn::Json::Object json;
    json.add("name", name).add("reference", reference);
    if (port == 0) {
        // Port 0 goes out as a raw JSON null, which tells the registry to pick the port.
        json.addJson("port", "null");
    } else {
        json.add("port", port);
    }
    return json.add("description", description)
        .add("hostname", hostname)
        .add("private", !isPublic)
        .add("tags", tags)
        .add("type", type)
        .add("scheme", scheme)
        .add("url", url)
        .add("secured", secured)
        .toJson();
}

} // namespace Vorn::ServiceDiscovery
