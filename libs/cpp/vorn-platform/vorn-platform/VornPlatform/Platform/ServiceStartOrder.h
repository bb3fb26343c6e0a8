#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace Vorn::Log {
class ILog;
}

namespace VornPlatform {

namespace Plugins {
class Manager;
class ServiceProxy;
} // namespace Plugins

/// The order in which the startable services start: every service after the services it names in
/// "startAfter" and before those it names in "startBefore" ("*": before every plug-in service that it
/// does not itself wait for); every plug-in service after "Platform". A cycle is broken where the
/// walk first enters it and reported with a Warning. Lives only during the start.
class ServiceStartOrder {
public:
    static constexpr const char* builtInPluginName = "VORN Platform Built-in Services";

    ServiceStartOrder(std::shared_ptr<Vorn::Log::ILog> log, Plugins::Manager& manager);
    ~ServiceStartOrder();

    /// Asks every "Startable2" service for its configuration and walks the dependencies. Throws
    /// "Error while resolving service dependency | service=%s | error={%s}".
    std::vector<std::shared_ptr<Plugins::ServiceProxy>> compute();
    /// One reference a line, indented four spaces per level of the walk.
    const std::string& orderText() const { return m_orderText; }

private:
    using Proxy = std::shared_ptr<Plugins::ServiceProxy>;

    void addEdge(const std::string& after, const std::string& before);
    void visit(const Proxy& start);

    std::shared_ptr<Vorn::Log::ILog> m_log;
    Plugins::Manager& m_manager;
    std::vector<Proxy> m_candidates;
    /// Reference -> the services it starts after, in the order the edges were added.
    std::map<std::string, std::vector<Proxy>> m_edges;
    std::set<std::string> m_visited;
    std::vector<Proxy> m_order;
    std::string m_orderText;
};

} // namespace VornPlatform
