/*
 * Holds the out-of-line members of the locator that tear down its two maps.
 */
#include <Vorn/ServiceLocator.h>

namespace Vorn {

ServiceLocator::Instance::~Instance() = default;

ServiceLocator::~ServiceLocator()
{
    // Instances go first here, the reverse of the order clear uses.
    m_instances.clear();
    m_factories.clear();
}

void ServiceLocator::clear()
{
    // Move out under the lock and release afterwards: destructors of shared objects may use the locator.
    decltype(m_factories) factories;
    decltype(m_instances) instances;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        factories.swap(m_factories);
        instances.swap(m_instances);
    }
    factories.clear();
    instances.clear();
}

bool ServiceLocator::remove(const std::string& reference)
{
    // The removed entries live on in these locals and are destroyed after the lock is released, as
    // in clear.
    std::shared_ptr<Instance> instance;
    std::shared_ptr<FactoryLambda> factory;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        if (const auto it = m_instances.find(reference); it != m_instances.end()) {
            instance = std::move(it->second);
            m_instances.erase(it);
        }
        if (const auto it = m_factories.find(reference); it != m_factories.end()) {
            factory = std::move(it->second);
            m_factories.erase(it);
        }
    }
    return instance != nullptr || factory != nullptr;
}

} // namespace Vorn
