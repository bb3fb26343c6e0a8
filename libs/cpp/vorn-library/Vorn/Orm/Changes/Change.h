#pragma once

#include <Vorn/Export.h>
#include <Vorn/Variant.h>

#include <cstdint>
#include <string>

namespace Vorn::Orm::Changes {

/// One changed object: its id, the kind of change and the changed columns.
class VORN_API Change {
public:
    enum Action : int32_t { Updated = 0, Created = 1, Deleted = 2 };

    /// From {"id":..,"action":..,"columns":{..}}; all three keys must be present.
    explicit Change(const Vorn::Variant& value);

    int id() const { return m_id; }
    int action() const { return m_action; }
    const Vorn::Variant& values() const { return m_columns; }
    bool created() const { return m_action == Created; }
    bool deleted() const { return m_action == Deleted; }
    bool updated() const { return m_action == Updated; }
    /// An update that changed this column.
    bool updated(const std::string& column) const;
    std::string toJson() const;

private:
    int32_t m_id;
    int32_t m_action;
    Vorn::Variant m_columns;
};

} // namespace Vorn::Orm::Changes
