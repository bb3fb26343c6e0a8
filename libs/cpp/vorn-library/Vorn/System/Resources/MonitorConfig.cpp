/*
 * Converts a MonitorConfig to and from its JSON form. toJson writes the three flags and two name
 * lists under fixed keys. fromJson parses the text into a Variant and reads the same keys back,
 * throwing when a list member is not an array of texts.
 */
#include <Vorn/System/Resources/MonitorConfig.h>

#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Json.h>

namespace Vorn::System::Resources {

std::string MonitorConfig::toJson() const
{
    return Json::Object()
        .add("monitorCPU", monitorCPU)
        .add("monitorMemory", monitorMemory)
        .add("monitorDisks", monitorDisks)
        .add("processes", processes)
        .add("processGroups", processGroups)
        .toJson();
}

MonitorConfig MonitorConfig::fromJson(const std::string& json)
{
    const Variant document = Json::parse(json);
    // Reads one list. A member that is not an array, or any element that is not text, throws
    // InvalidOperationException naming the key, so a partly read list is never returned.
    auto texts = [&document](const char* key) {
        const Variant& list = document[key];
        if (!list.isVector())
            throw InvalidOperationException(format("Monitor configuration member is not an array | name=%s", key));
        std::vector<std::string> result;
        for (const auto& element : list) {
            if (!element.value().isString())
                throw InvalidOperationException(format("Monitor configuration names must be texts | name=%s", key));
            result.emplace_back(element.value().string());
        }
        return result;
    };
    MonitorConfig config;
    config.monitorCPU = static_cast<bool>(document["monitorCPU"]);
    config.monitorMemory = static_cast<bool>(document["monitorMemory"]);
    config.monitorDisks = static_cast<bool>(document["monitorDisks"]);
    config.processes = texts("processes");
    config.processGroups = texts("processGroups");
    return config;
}

} // namespace Vorn::System::Resources
