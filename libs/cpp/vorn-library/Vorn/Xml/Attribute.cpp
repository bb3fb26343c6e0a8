/*
 * Builds an XML attribute, storing its name with ASCII capitals lowered and its value as given.
 */
#include <Vorn/Xml/Attribute.h>

namespace Vorn::Xml {

Attribute::Attribute(const std::string& name, const std::string& value) : m_name(name), m_value(value)
{
    for (char& c : m_name)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
}

} // namespace Vorn::Xml
