/*
 * Parses the objects map of a change event into lists of changes per database class, and writes
 * the same shape back as JSON. The event name is built from the model name.
 */
#include <Vorn/Orm/Changes/EventObjectsChanged.h>

namespace Vorn::Orm::Changes {

EventObjectsChanged::EventObjectsChanged(const Vorn::Variant& value) : Vorn::Events::Event(Vorn::Log::Level::Trace)
{
    const Vorn::Variant& objects = value["objects"];
    if (objects.isNull())
        return;
    for (const Vorn::Variant::Member& member : objects.mapContent("Vorn::Orm::Changes::EventObjectsChanged")) {
        std::vector<Change>& list = m_changes[member.first];
        for (const Vorn::Variant& change : member.second.vectorContent("Vorn::Orm::Changes::EventObjectsChanged"))
            list.emplace_back(change);
    }
}

EventObjectsChanged::~EventObjectsChanged() = default;

std::string EventObjectsChanged::name(std::string_view modelName)
{
    return "orm." + std::string(modelName) + ".objectsChanged";
}

std::string EventObjectsChanged::toJson() const
{
    // Written by hand so that each class keeps its changes in list order. Classes follow the order
    // of the unordered map.
    std::string json = "{\"objects\":{";
    bool firstClass = true;
    for (const auto& [dbClass, changes] : m_changes) {
        if (!firstClass)
            json += ',';
        firstClass = false;
        // The class name goes through Variant so that it is written as a JSON string.
        json += Vorn::Variant(dbClass).toJson();
        json += ":[";
        for (size_t i = 0; i < changes.size(); ++i) {
            if (i != 0)
                json += ',';
            json += changes[i].toJson();
        }
        json += ']';
    }
    json += "}}";
    return json;
}

} // namespace Vorn::Orm::Changes
