/*
 * Holds the out-of-line members of the factory map: the presence test and clearing act on
 * m_factories directly, and a type's reference is its reflected readable name.
 */
#include <Vorn/Factory.h>
#include <Vorn/Reflection/TypeName.h>

namespace Vorn {

Factory::FactoryLambda::~FactoryLambda() = default;
Factory::~Factory() = default;

bool Factory::has(const std::string& reference) const
{
    return m_factories.count(reference) != 0;
}

void Factory::clear()
{
    m_factories.clear();
}

std::string Factory::referenceOf(const std::type_info& type)
{
    return Reflection::typeName(type);
}

} // namespace Vorn
