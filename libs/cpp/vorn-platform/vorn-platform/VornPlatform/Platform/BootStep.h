#pragma once

#include <chrono>
#include <string>

namespace VornPlatform {

/// One step of the platform's ordered boot. start() does the step's work and throws on failure;
/// stop() undoes it and runs only when start() returned. A step destroyed without stop() (its
/// start threw, or the platform went away without stopping) releases what it holds itself,
/// joining any thread it started.
class BootStep {
public:
    explicit BootStep(std::string name) : m_name(std::move(name)) {}
    BootStep(const BootStep&) = delete;
    BootStep& operator=(const BootStep&) = delete;
    virtual ~BootStep() = default;

    virtual void start() = 0;
    virtual void stop() = 0;
    /// The stop has begun: called on every started step, the last first, before any of them
    /// stops and before the platform logs its stop. A step that must see the whole stop (the log's
    /// shutdown section) acts here; the others have nothing to do.
    virtual void beginStop() {}
    /// The longest its stop may wait, as configured now; the service's stop budget is the sum
    /// over the steps. Steps whose stop does not wait keep the default, none.
    virtual std::chrono::milliseconds stopLimit() const { return std::chrono::milliseconds(0); }

    /// The display name used in the log lines.
    const std::string& name() const { return m_name; }

private:
    std::string m_name;
};

} // namespace VornPlatform
