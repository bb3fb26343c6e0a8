#include <Vorn/Factory.h>

#include <cstdlib>
#include <cxxabi.h>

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
    int status = 0;
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    if (demangled == nullptr) {
        return type.name();
    }
    std::string name(demangled);
    std::free(demangled);
    return name;
}

} // namespace Vorn
