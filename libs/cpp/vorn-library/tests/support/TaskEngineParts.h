#pragma once

// What a test of code on the task engine builds first: a log of the test's choice, a thread pool
// on it, the events and a task engine on both, made in that order. The test starts the engine and
// stops it, then the pool.

#include <support/CaptureLog.h>
#include <Vorn/Async/Threads/Manager.h>
#include <Vorn/Events/Manager.h>
#include <Vorn/Tasks/Manager.h>

#include <chrono>
#include <memory>

namespace Vorn::Test {

template <class Log = CaptureLog> struct TaskEngineParts {
    std::shared_ptr<Log> log = std::make_shared<Log>();
    std::shared_ptr<Vorn::Async::Threads::Manager> pool =
        std::make_shared<Vorn::Async::Threads::Manager>(log, Vorn::Async::Threads::Options{std::chrono::seconds(10)});
    std::shared_ptr<Vorn::Events::Manager> events = std::make_shared<Vorn::Events::Manager>(log);
    std::shared_ptr<Vorn::Tasks::Manager> engine = std::make_shared<Vorn::Tasks::Manager>(pool, log, events);
};

} // namespace Vorn::Test
