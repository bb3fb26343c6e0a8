/*
 * Reads one change from its variant form and writes it back as JSON with the same three keys.
 */
#include <Vorn/Json/Object.h>
#include <Vorn/Orm/Changes/Change.h>

namespace Vorn::Orm::Changes {

Change::Change(const Vorn::Variant& value)
    : m_id(static_cast<int>(value["id"])), m_action(static_cast<int>(value["action"])), m_columns(value["columns"])
{
}

bool Change::updated(const std::string& column) const
{
    // A columns value that is not a map means no column counts as changed.
    return m_action == Updated && m_columns.isMap() && m_columns.contains(column);
}

std::string Change::toJson() const
{
    Vorn::Json::Object json;
    json.add("id", m_id);
    json.add("action", m_action);
    json.add("columns", m_columns);
    return json.toJson();
}

} // namespace Vorn::Orm::Changes
