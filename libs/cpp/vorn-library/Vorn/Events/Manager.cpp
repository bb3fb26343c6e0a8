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

/// The raise running on this thread (raises nest when a handler raises): its event, the event's JSON
/// once a handler asked for it, and its handlers' failures.
struct Raise {
    const Event* event = nullptr;
    std::shared_ptr<const std::string> json;
    int failures = 0;
    Raise* outer = nullptr;
};
thread_local Raise* t_raise = nullptr;

/// Makes `raise` the running one for its scope, and the outer raise again after it.
class RaiseScope {
public:
    explicit RaiseScope(Raise& raise) : m_raise(raise)
    {
        raise.outer = t_raise;
        t_raise = &raise;
    }
    ~RaiseScope() { t_raise = m_raise.outer; }
    RaiseScope(const RaiseScope&) = delete;
    RaiseScope& operator=(const RaiseScope&) = delete;

private:
    Raise& m_raise;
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

std::shared_ptr<const std::string> raisedJson(const Event& event)
{
    for (Raise* raise = t_raise; raise != nullptr; raise = raise->outer) {
        if (raise->event == &event) {
            if (!raise->json)
                raise->json = std::make_shared<const std::string>(event.toJson());
            return raise->json;
        }
    }
    return std::make_shared<const std::string>(event.toJson());
}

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
            if (t_raise && ++t_raise->failures > maxFailuresLoggedPerRaise)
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
    Raise raise;
    raise.event = &event;
    {
        RaiseScope scope(raise);
        if (event.m_level && m_log->levelEnabled(*event.m_level))
            m_log->log(*event.m_level, Vorn::format("Event raised | name=%s", name.c_str()),
                       Vorn::Log::hidePrivateStringInJson(*raisedJson(event)), Vorn::Log::DataType(3), nullptr, 0);
        std::shared_ptr<Signal> signal;
        {
            std::lock_guard lock(m_signals->mutex);
            auto it = m_signals->byName.find(name);
            if (it == m_signals->byName.end())
                return; // nobody listens: nothing to call, and no signal kept for the name
            signal = it->second;
        }
        (*signal)(event);
    }
    if (raise.failures > maxFailuresLoggedPerRaise)
        m_log->write(Vorn::Log::Level::Error,
                     Vorn::format("Event handlers threw exceptions that were not logged one by one | event=%s | "
                                  "failed=%d | notLogged=%d",
                                  name.c_str(), raise.failures, raise.failures - maxFailuresLoggedPerRaise));
}

} // namespace Vorn::Events
