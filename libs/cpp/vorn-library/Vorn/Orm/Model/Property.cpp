/*
 * Stores the upper-cased column name, string attributes and byte offset of one member, and turns
 * an object pointer plus that offset back into the member's IProperty interface.
 */
#include <Vorn/Orm/Model/Property.h>
#include <Vorn/Strings.h>

namespace Vorn::Orm::Model {

Property::Property(const std::string& name, int64_t offset) : m_name(Vorn::toUpper(name)), m_offset(offset) {}

void Property::setAttribute(const std::string& name, const std::string& value)
{
    m_attributes.emplace(name, value);
}

std::string Property::getAttributeString(const std::string& name, const std::string& defaultValue) const
{
    auto it = m_attributes.find(name);
    return it == m_attributes.end() ? defaultValue : it->second;
}

bool Property::getAttributeBool(const std::string& name, bool defaultValue) const
{
    auto it = m_attributes.find(name);
    if (it == m_attributes.end())
        return defaultValue;
    if (it->second == "true")
        return true;
    if (it->second == "false")
        return false;
    return defaultValue;
}

int Property::attributeInt(const std::string& name, int defaultValue) const
{
    auto it = m_attributes.find(name);
    // An empty value counts as missing, so "size:" yields the default instead of a std::stoi
    // error.
    if (it == m_attributes.end() || it->second.empty())
        return defaultValue;
    return std::stoi(it->second);
}

IProperty* Property::toIProperty(Object* object) const
{
    // The offset is the distance Object::propertyOffset measures from the object's start, so the
    // object must have the layout the offset was taken from.
    return reinterpret_cast<IProperty*>(reinterpret_cast<char*>(object) + m_offset);
}

const IProperty* Property::toIProperty(const Object* object) const
{
    return reinterpret_cast<const IProperty*>(reinterpret_cast<const char*>(object) + m_offset);
}

} // namespace Vorn::Orm::Model
