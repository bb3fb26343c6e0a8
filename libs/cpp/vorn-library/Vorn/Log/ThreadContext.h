#pragma once

#include <Vorn/Export.h>

#include <cstdint>
#include <string>

namespace Vorn::Log {

/// One entry of the calling thread's stack of logging contexts {text, subsystem number}, printed
/// with every log record. Constructing one makes it the thread's current context; destroying it
/// restores the context that was current before. Contexts nest strictly on their own thread and
/// must not be used from another thread.
class VORN_API ThreadContext {
public:
    ThreadContext();
    explicit ThreadContext(int32_t subsystem);
    ThreadContext(std::string context, int32_t subsystem);
    ~ThreadContext();

    ThreadContext(const ThreadContext&) = delete;
    ThreadContext& operator=(const ThreadContext&) = delete;

    /// The calling thread's current context, or null.
    static ThreadContext* instance();
    /// The current context's text, "" when the thread has none.
    static std::string context();
    /// The current context's subsystem number, 0 when the thread has none.
    static int32_t subsystem();
    /// Sets the current context's subsystem number; does nothing without a current context.
    static void setSubsystem(int32_t subsystem);

    /// Replaces the thread's current-context pointer without linking. For components that install
    /// a context built elsewhere for the length of one call: save instance() first and put it back
    /// with setInstance when the call ends.
    static void setInstance(ThreadContext* context);

    std::string m_context;   ///< free tag: a request, plug-in or task name
    int32_t m_subsystem = 0; ///< 0 means none; numbers are assigned by the applications

private:
    ThreadContext* m_previous;
};

} // namespace Vorn::Log
