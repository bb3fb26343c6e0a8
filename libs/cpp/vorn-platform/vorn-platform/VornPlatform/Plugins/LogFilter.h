#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace Vorn::Config {
class Node;
}

namespace VornPlatform::Plugins {

/// Which service calls the service proxies leave out of the trace log: one operation of one
/// service, every operation of a service, or one operation of every service. Names compare
/// exactly. Filled once at boot, before the first plug-in registers; only read afterwards, so
/// any number of threads may ask at once.
class LogFilter {
public:
    LogFilter() = default;

    /// Adds the exclusions of the configuration node [plugins.log]: each key whose value reads
    /// false ("svc.op", "svc.*" or "*.op", split at the first "." only); keys reading true and
    /// keys without "." are ignored. A null node adds nothing.
    void load(const Vorn::Config::Node* node);
    /// One key of that form, as if its value were false.
    void exclude(const std::string& key);

    /// True when a call of that operation of that service is traced.
    bool traced(const std::string& reference, const std::string& operation) const;

private:
    std::unordered_map<std::string, std::unordered_set<std::string>> m_serviceOperations;
    std::unordered_set<std::string> m_services;
    std::unordered_set<std::string> m_operations;
};

} // namespace VornPlatform::Plugins
