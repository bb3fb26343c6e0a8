#pragma once

#include <memory>
#include <Vorn/Events/IManager.h>
#include <Vorn/Export.h>

namespace Vorn::Log {
class ILog;
}

namespace Vorn::Events {

/// The in-process bus on Boost.Signals2, one signal per event name. A name's signal exists only
/// while handlers are attached to it. Thread-safe; handlers may attach, detach and raise.
///
/// A handler that throws is logged ("Event handler threw an exception"), the first
/// maxFailuresLoggedPerRaise of one raise each; the rest of that raise's are told in one record
/// after it, so that many failing handlers do not flood the log at every raise.
class VORN_API Manager : public IManager {
public:
    static constexpr int maxFailuresLoggedPerRaise = 10;

    struct Signals; // the name-to-signal map, shared with the connections that prune it

    explicit Manager(std::shared_ptr<Vorn::Log::ILog> log);
    ~Manager() override;
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    /// Drops every handler; connections obtained earlier stay harmless to destroy.
    void clear();
    /// How many names currently have a signal.
    size_t signalCount() const;

private:
    Connection onOn(const std::string& name, std::function<void(const Event&)>&& handler, const char* typeName,
                    Position position) override;
    void onRaise(const std::string& name, const Event& event) override;

    std::shared_ptr<Signals> m_signals;
    std::shared_ptr<Vorn::Log::ILog> m_log;
};

} // namespace Vorn::Events
