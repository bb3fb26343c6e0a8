/*
 * Computes the start order of the "Startable2" services in two passes. First, compute() turns each
 * service's startAfter and startBefore lists into edges in m_edges, keyed by the reference that
 * starts later. Then it walks the graph depth-first from each candidate, so a service joins
 * m_order only after everything it waits for. The candidates, edges, visited set, order and text
 * are members that are never cleared, so a second compute() on the same object adds to the first
 * run's results.
 */
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Log/ILog.h>
#include <VornPlatform/Platform/ServiceStartOrder.h>
#include <VornPlatform/Plugins/Manager.h>
#include <VornPlatform/Plugins/PluginAbstract.h>
#include <VornPlatform/Plugins/ServiceProxy.h>

#include <algorithm>

namespace VornPlatform {

namespace {

// A service whose plugin() is null counts as a plug-in service here, so it also gets the edge to
// "Platform".
bool isBuiltIn(const Plugins::ServiceProxy& service)
{
    const auto plugin = service.plugin();
    return plugin != nullptr && plugin->name() == ServiceStartOrder::builtInPluginName;
}

} // namespace

ServiceStartOrder::ServiceStartOrder(std::shared_ptr<Vorn::Log::ILog> log, Plugins::Manager& manager)
    : m_log(std::move(log)), m_manager(manager)
{
}

ServiceStartOrder::~ServiceStartOrder() = default;

std::vector<ServiceStartOrder::Proxy> ServiceStartOrder::compute()
{
    m_candidates = m_manager.getServicesByInterface("Startable2");
    for (const Proxy& candidate : m_candidates) {
        try {
            const Vorn::Variant config = candidate->callData("getServiceConfig", "{}");
            // Only plug-in services are made to wait for "Platform"; built-in services get no such
            // edge.
            if (!isBuiltIn(*candidate))
                addEdge(candidate->reference(), "Platform");
            for (const std::string& before : config["startAfter"].toVector<std::string>())
                addEdge(candidate->reference(), before);
            // startBefore reverses the edge: the named service is recorded as waiting for this
            // one.
            for (const std::string& after : config["startBefore"].toVector<std::string>())
                addEdge(after, candidate->reference());
        } catch (const std::exception& e) {
            // Any exception from the configuration call, the list conversion or addEdge ends the
            // whole computation, rethrown with the candidate's reference and the original text.
            throw Vorn::GenericException(
                Vorn::format("Error while resolving service dependency | service=%s | error={%s}",
                             candidate->reference().c_str(), e.what()));
        }
    }
    // Walks start in candidate order; a candidate already reached as someone's predecessor is
    // skipped by visit().
    for (const Proxy& candidate : m_candidates)
        visit(candidate);
    m_log->debug("Services starting order", m_orderText, Vorn::Log::DataType::Text);
    return m_order;
}

void ServiceStartOrder::addEdge(const std::string& after, const std::string& before)
{
    // A named later service gets `before` appended to its list; duplicate edges are not filtered.
    if (after != "*") {
        m_manager.serviceProxy(after, true);
        m_edges[after].push_back(m_manager.serviceProxy(before, true));
        return;
    }
    // "*" as the later side makes every other non-built-in candidate wait for `before`, except
    // those `before` already waits for; only edges added up to this call are seen by that check.
    for (const Proxy& candidate : m_candidates) {
        if (candidate->reference() == before || isBuiltIn(*candidate))
            continue;
        const auto& waitsFor = m_edges[before];
        const bool beforeWaitsForIt = std::any_of(waitsFor.begin(), waitsFor.end(), [&](const Proxy& predecessor) {
            return predecessor->reference() == candidate->reference();
        });
        if (!beforeWaitsForIt)
            m_edges[candidate->reference()].push_back(m_manager.serviceProxy(before, true));
    }
}

// Iterative post-order walk: each frame keeps the index of the next predecessor to follow, and a
// service is appended to m_order once all its predecessors are handled.
void ServiceStartOrder::visit(const Proxy& start)
{
    struct Frame {
        Proxy service;
        size_t next = 0;
    };
    // A start already reached by an earlier walk is skipped, so each service appears once in
    // m_order.
    if (!m_visited.insert(start->reference()).second)
        return;
    m_orderText += start->reference() + "\n";
    // An explicit stack: a long dependency chain cannot exhaust the thread's stack.
    std::vector<Frame> stack{Frame{start}};
    while (!stack.empty()) {
        Frame& frame = stack.back();
        const auto& predecessors = m_edges[frame.service->reference()];
        if (frame.next == predecessors.size()) {
            m_order.push_back(frame.service);
            stack.pop_back();
            continue;
        }
        const Proxy predecessor = predecessors[frame.next++];
        // An already visited predecessor is either finished or still on the stack; only the latter
        // is a cycle. Example: A waits for B, B waits for A; visiting A pushes B, B finds A on the
        // path, warns "A -> B -> A", and the order becomes B, A.
        if (!m_visited.insert(predecessor->reference()).second) {
            const auto onPath = std::find_if(stack.begin(), stack.end(), [&](const Frame& f) {
                return f.service->reference() == predecessor->reference();
            });
            if (onPath != stack.end()) {
                std::string cycle;
                for (auto it = onPath; it != stack.end(); ++it)
                    cycle += it->service->reference() + " -> ";
                cycle += predecessor->reference();
                m_log->warning(Vorn::format(
                    "Service dependency cycle; it is broken where the walk entered it | cycle=%s", cycle.c_str()));
            }
            continue;
        }
        // Indented four spaces per frame on the stack, so a direct predecessor of a walk's start
        // gets four spaces.
        m_orderText += std::string(stack.size() * 4, ' ') + predecessor->reference() + "\n";
        stack.push_back(Frame{predecessor});
    }
}

} // namespace VornPlatform
