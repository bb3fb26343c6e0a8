#pragma once

#include <string>
#include <Vorn/Export.h>

namespace Vorn::Xml {

/// A name (stored with ASCII letters lowered) and its value.
class VORN_API Attribute {
public:
    Attribute() = default;
    Attribute(const std::string& name, const std::string& value);

    const std::string& name() const { return m_name; }
    const std::string& value() const { return m_value; }
    void setValue(const std::string& value) { m_value = value; }

private:
    std::string m_name;
    std::string m_value;
};

} // namespace Vorn::Xml
