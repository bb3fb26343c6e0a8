#pragma once

#include <Vorn/Events/Event.h>
#include <Vorn/Export.h>
#include <Vorn/Orm/Changes/Change.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace Vorn::Orm::Changes {

/// Objects of a model changed elsewhere: for each database class name, the changes.
/// {"objects":{"<db class>":[{"id":..,"action":..,"columns":{..}},...]}}
class VORN_API EventObjectsChanged : public Vorn::Events::Event {
public:
    using Changes = std::unordered_map<std::string, std::vector<Change>>;

    /// A null "objects" value gives no changes.
    explicit EventObjectsChanged(const Vorn::Variant& value);
    ~EventObjectsChanged() override;

    /// "orm." + model name + ".objectsChanged"
    static std::string name(std::string_view modelName);
    const Changes& changes() const { return m_changes; }
    std::string toJson() const override;

private:
    Changes m_changes;
};

} // namespace Vorn::Orm::Changes
