#include <Vorn/Events/Manager.h>
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Log/HidePrivateStringInJson.h>
#include <Vorn/Log/ILog.h>

#include <boost/signals2/signal.hpp>
#include <mutex>
#include <unordered_map>

namespace Vorn::Events {

using Signal = boost::signals2::signal<void(const Event&)>;

Event::~Event() = default;

void throwInvalidEventType(const std::string& name)
{
    throw Vorn::GenericException(Vorn::format("Invalid event type | event=%s", name.c_str()));
}

std::string Event::toJson() const
{
    return "{}";
}

IConnectionImpl::~IConnectionImpl() = default;
Connection::~Connection() = default;

struct Manager::Signals {
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<Signal>> byName;

    // Drops the name's signal once no handler is attached any more, so that names raised or
    // listened to once do not stay in the map for ever.
    void pruneIfUnused(const std::string& name, const std::shared_ptr<Signal>& signal)
    {
        std::lock_guard lock(mutex);
        auto it = byName.find(name);
        if (it != byName.end() && it->second == signal && signal->empty())
            byName.erase(it);
    }
};

namespace {

/// The handler failures of the raise running on this thread (raises nest when a handler raises).
struct RaiseFailures {
    int count = 0;
};
thread_local RaiseFailures* t_raiseFailures = nullptr;

/// Makes `failures` the running raise's for its scope, and the outer raise's again after it.
class RaiseScope {
public:
    explicit RaiseScope(RaiseFailures& failures) : m_outer(t_raiseFailures) { t_raiseFailures = &failures; }
    ~RaiseScope() { t_raiseFailures = m_outer; }
    RaiseScope(const RaiseScope&) = delete;
    RaiseScope& operator=(const RaiseScope&) = delete;

private:
    RaiseFailures* m_outer;
};

class ConnectionImpl : public IConnectionImpl {
public:
    ConnectionImpl(boost::signals2::connection connection, std::weak_ptr<Manager::Signals> signals, std::string name,
                   std::weak_ptr<Signal> signal)
        : m_connection(connection), m_signals(std::move(signals)), m_name(std::move(name)), m_signal(std::move(signal))
    {
    }

    ~ConnectionImpl() override
    {
        m_connection.disconnect();
        auto signals = m_signals.lock();
        auto signal = m_signal.lock();
        if (signals && signal)
            signals->pruneIfUnused(m_name, signal);
    }

private:
    boost::signals2::scoped_connection m_connection;
    std::weak_ptr<Manager::Signals> m_signals;
    std::string m_name;
    std::weak_ptr<Signal> m_signal;
};

} // namespace

Manager::Manager(std::shared_ptr<Vorn::Log::ILog> log) : m_signals(std::make_shared<Signals>()), m_log(std::move(log))
{
}

Manager::~Manager() = default;

void Manager::clear()
{
    std::unordered_map<std::string, std::shared_ptr<Signal>> dropped;
    {
        std::lock_guard lock(m_signals->mutex);
        dropped.swap(m_signals->byName);
    }
    for (auto& [name, signal] : dropped)
        signal->disconnect_all_slots();
}

size_t Manager::signalCount() const
{
    std::lock_guard lock(m_signals->mutex);
    return m_signals->byName.size();
}

Connection Manager::onOn(const std::string& name, std::function<void(const Event&)>&& handler, const char*,
                         Position position)
{
    std::shared_ptr<Vorn::Log::ILog> log = m_log;
    auto slot = [log, name, handler = std::move(handler)](const Event& event) {
        try {
            handler(event);
        } catch (const std::exception& e) {
            // Past the first few of one raise, the failures are only counted, and told once after it.
            if (t_raiseFailures && ++t_raiseFailures->count > maxFailuresLoggedPerRaise)
                return;
            log->write(Vorn::Log::Level::Error,
                       Vorn::format("Event handler threw an exception | event=%s | error=%s", name.c_str(), e.what()));
        }
    };
    // Connected under the map's lock, so that a concurrent prune cannot drop the signal between
    // finding it and attaching to it.
    std::lock_guard lock(m_signals->mutex);
    std::shared_ptr<Signal>& signal = m_signals->byName[name];
    if (!signal)
        signal = std::make_shared<Signal>();
    boost::signals2::connection connection =
        signal->connect(std::move(slot), position == Back ? boost::signals2::at_back : boost::signals2::at_front);
    return Connection(std::make_unique<ConnectionImpl>(connection, m_signals, name, signal));
}

void Manager::onRaise(const std::string& name, const Event& event)
{
    if (event.m_level && m_log->levelEnabled(*event.m_level))
        m_log->log(*event.m_level, Vorn::format("Event raised | name=%s", name.c_str()),
                   Vorn::Log::hidePrivateStringInJson(event.toJson()), Vorn::Log::DataType(3), nullptr, 0);
    std::shared_ptr<Signal> signal;
    {
        std::lock_guard lock(m_signals->mutex);
        auto it = m_signals->byName.find(name);
        if (it == m_signals->byName.end())
            return; // nobody listens: nothing to call, and no signal kept for the name
        signal = it->second;
    }
    RaiseFailures failures;
    {
        RaiseScope scope(failures);
        (*signal)(event);
    }
    if (failures.count > maxFailuresLoggedPerRaise)
        m_log->write(Vorn::Log::Level::Error,
                     Vorn::format("Event handlers threw exceptions that were not logged one by one | event=%s | "
                                  "failed=%d | notLogged=%d",
                                  name.c_str(), failures.count, failures.count - maxFailuresLoggedPerRaise));
}

} // namespace Vorn::Events
