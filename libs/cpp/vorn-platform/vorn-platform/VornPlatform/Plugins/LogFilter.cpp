/*
 * Builds the trace exclusions from configuration and answers whether a call is traced. load passes
 * each key whose value reads false to exclude, which files it under a whole service, an operation
 * of every service, or one service-operation pair. traced checks all three.
 */
#include <Vorn/Config/Node.h>
#include <Vorn/Strings.h>
#include <VornPlatform/Plugins/LogFilter.h>

namespace VornPlatform::Plugins {

void LogFilter::load(const Vorn::Config::Node* node)
{
    if (node == nullptr) {
        return;
    }
    for (const auto& [key, child] : node->nodes()) {
        if (!child->value<bool>()) {
            exclude(key);
        }
    }
}

void LogFilter::exclude(const std::string& key)
{
    // Only the first "." splits the key, so "svc.a.b" gives service "svc" and operation "a.b".
    const std::vector<std::string> parts = Vorn::explode(key, ".", 2);
    if (parts.size() != 2) {
        return;
    }
    const std::string& service = parts[0];
    const std::string& operation = parts[1];
    // "svc.*" is tested first, so "*.*" names a service called "*".
    if (operation == "*") {
        m_services.insert(service);
    } else if (service == "*") {
        m_operations.insert(operation);
    } else {
        m_serviceOperations[service].insert(operation);
    }
}

bool LogFilter::traced(const std::string& reference, const std::string& operation) const
{
    // A whole-service exclusion or an every-service operation exclusion wins before the pair map
    // is checked.
    if (m_services.count(reference) != 0 || m_operations.count(operation) != 0) {
        return false;
    }
    const auto found = m_serviceOperations.find(reference);
    return found == m_serviceOperations.end() || found->second.count(operation) == 0;
}

} // namespace VornPlatform::Plugins
