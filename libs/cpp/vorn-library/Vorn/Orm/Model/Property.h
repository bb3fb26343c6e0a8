#pragma once

#include <Vorn/Export.h>

#include <cstdint>
#include <map>
#include <string>

namespace Vorn::Orm {
class IProperty;
class Object;
} // namespace Vorn::Orm

namespace Vorn::Orm::Model {

/// One persistent member: its column name (upper case), attributes and its byte offset inside
/// the object, by which the member is found.
class VORN_API Property {
public:
    Property(const std::string& name, int64_t offset);

    const std::string& name() const { return m_name; }
    int64_t offset() const { return m_offset; }
    const std::map<std::string, std::string>& attributes() const { return m_attributes; }

    /// Inserts the attribute unless it is present: the first value stays.
    void setAttribute(const std::string& name, const std::string& value);
    std::string getAttributeString(const std::string& name, const std::string& defaultValue) const;
    /// "true" and "false" exactly; anything else gives the default.
    bool getAttributeBool(const std::string& name, bool defaultValue) const;
    /// A missing or empty value gives the default; otherwise std::stoi (which throws for a non-number).
    int attributeInt(const std::string& name, int defaultValue) const;

    IProperty* toIProperty(Object* object) const;
    const IProperty* toIProperty(const Object* object) const;

private:
    std::string m_name;
    std::map<std::string, std::string> m_attributes;
    int64_t m_offset;
};

} // namespace Vorn::Orm::Model
