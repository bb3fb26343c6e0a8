#pragma once

#include <memory>
#include <thread>
#include <Vorn/Async/AbstractActiveObjectHelper.h>
#include <Vorn/Platform/Caller.h>

namespace Vorn::Async {

/// An active object whose loop runs on a thread of its own from construction to destruction, a
/// thread that serves `serves` wherever the work it runs does not say (System::LibraryThread).
/// Destruction runs the work already queued, then stops the loop and joins the thread.
class VORN_API ActiveObjectHelper : public AbstractActiveObjectHelper {
public:
    ActiveObjectHelper(std::shared_ptr<Vorn::Log::ILog> log, Vorn::Platform::Caller serves);
    ~ActiveObjectHelper() override;

protected:
    /// Runs the work already queued, stops the loop and joins its thread; later calls do nothing.
    /// A derived class whose queued work touches its own members calls it from its destructor,
    /// since by the time this class's destructor runs those members are gone.
    void stopAndJoin();

private:
    std::unique_ptr<std::thread> m_thread;
};

} // namespace Vorn::Async
