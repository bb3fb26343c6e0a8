#pragma once

#include <functional>
#include <mutex>
#include <Vorn/Exception.h>
#include <Vorn/Factory.h>
#include <Vorn/Format.h>
#include <Vorn/NoFactoryException.h>

namespace Vorn {

/// The registry of shared objects: typed instances and lazy factories keyed by the type's name.
/// Thread-safe through one recursive mutex, which is held while a factory runs, so a factory may
/// use the same locator again on its thread (other threads wait; a factory must not wait on them).
class VORN_API ServiceLocator : public Factory {
public:
    struct VORN_API Instance {
        virtual ~Instance();
    };
    template <class P> struct InstanceT : Instance {
        explicit InstanceT(P value) : m_value(std::move(value)) {}
        P m_value;
    };

    ServiceLocator() = default;
    ServiceLocator(const ServiceLocator&) = delete;
    ServiceLocator& operator=(const ServiceLocator&) = delete;
    ~ServiceLocator() override;

    /// Drops all factories, then all instances.
    void clear();
    /// Drops the instance and the factory stored under the reference; true when there was either.
    bool remove(const std::string& reference);

    template <class T> std::shared_ptr<T> get()
    {
        const std::string reference = referenceOf<T>();
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        if (const auto found = m_instances.find(reference); found != m_instances.end()) {
            const auto* instance = dynamic_cast<const InstanceT<std::shared_ptr<T>>*>(found->second.get());
            if (instance == nullptr) {
                throw GenericException(
                    format("Service Locator: invalid instance type for the reference %s", reference.c_str()));
            }
            return instance->m_value;
        }
        const auto factory = m_factories.find(reference);
        if (factory == m_factories.end()) {
            throw NoFactoryException(reference);
        }
        // Keep the factory alive while it runs, even if it replaces itself.
        const std::shared_ptr<FactoryLambda> keep = factory->second;
        const auto* typed = dynamic_cast<const FactoryLambdaT<std::function<std::shared_ptr<T>()>>*>(keep.get());
        if (typed == nullptr) {
            throw GenericException(format("Factory: invalid factory type for the reference %s", reference.c_str()));
        }
        std::shared_ptr<T> created = typed->m_function();
        m_instances.emplace(reference, std::make_shared<InstanceT<std::shared_ptr<T>>>(created));
        return created;
    }

    template <class T> void add(std::shared_ptr<T> instance)
    {
        const std::string reference = referenceOf<T>();
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        if (m_instances.count(reference) != 0) {
            throw GenericException(
                format("Service Locator: instance already exists | reference=%s", reference.c_str()));
        }
        m_instances.emplace(reference, std::make_shared<InstanceT<std::shared_ptr<T>>>(std::move(instance)));
    }

    template <class T> void addFactory(std::function<std::shared_ptr<T>()> factory)
    {
        const std::string reference = referenceOf<T>();
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        m_factories[reference] =
            std::make_shared<FactoryLambdaT<std::function<std::shared_ptr<T>()>>>(std::move(factory));
    }

    template <class T> bool has()
    {
        const std::string reference = referenceOf<T>();
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        return m_instances.count(reference) != 0 || Factory::has(reference);
    }

    template <class T> bool remove() { return remove(referenceOf<T>()); }

    /// The locator's mutex, for callers that must do several steps as one.
    std::recursive_mutex& mutex() { return m_mutex; }

private:
    std::unordered_map<std::string, std::shared_ptr<Instance>> m_instances;
    std::recursive_mutex m_mutex;
};

} // namespace Vorn
