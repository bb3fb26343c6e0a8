#pragma once

#include <memory>
#include <string>
#include <typeinfo>
#include <unordered_map>
#include <Vorn/Export.h>

namespace Vorn {

/// The lazy factories of the service locator, keyed by reference. Not locked by itself:
/// ServiceLocator guards it.
class VORN_API Factory {
public:
    struct VORN_API FactoryLambda {
        virtual ~FactoryLambda();
    };
    /// F is always std::function<std::shared_ptr<T>()>: its concrete type is how a lookup checks the type.
    template <class F> struct FactoryLambdaT : FactoryLambda {
        explicit FactoryLambdaT(F function) : m_function(std::move(function)) {}
        F m_function;
    };

    Factory() = default;
    Factory(const Factory&) = default;
    Factory(Factory&&) noexcept = default;
    Factory& operator=(const Factory&) = default;
    Factory& operator=(Factory&&) noexcept = default;
    virtual ~Factory();

    bool has(const std::string& reference) const;
    void clear();

    /// The reference of a type: its readable name, the same in the host, the library and every plug-in.
    static std::string referenceOf(const std::type_info& type);
    template <class T> static std::string referenceOf() { return referenceOf(typeid(T)); }

protected:
    std::unordered_map<std::string, std::shared_ptr<FactoryLambda>> m_factories;
};

} // namespace Vorn
