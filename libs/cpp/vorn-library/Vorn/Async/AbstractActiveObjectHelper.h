#pragma once

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <type_traits>
#include <Vorn/Async/EventLoop/EventLoop.h>
#include <Vorn/Export.h>
#include <Vorn/Format.h>
#include <Vorn/Log/ILog.h>

namespace Vorn::Async {

/// Base of active objects: every operation runs, one at a time, on the object's own loop, so its
/// state needs no lock. Posting is thread-safe. A body on the loop thread must not wait on the
/// future of an async() call to its own object.
class VORN_API AbstractActiveObjectHelper {
public:
    virtual ~AbstractActiveObjectHelper();

    EventLoop::EventLoop& eventLoop() { return m_loop; }

    /// Runs `fn` on the loop; the future gives its result or rethrows its exception.
    template <class F> auto async(F&& fn) -> std::future<std::invoke_result_t<std::decay_t<F>&>>
    {
        using R = std::invoke_result_t<std::decay_t<F>&>;
        auto promise = std::make_shared<std::promise<R>>();
        std::future<R> future = promise->get_future();
        m_loop.call([fn = std::forward<F>(fn), promise, log = m_log]() mutable {
            try {
                if constexpr (std::is_void_v<R>) {
                    fn();
                    promise->set_value();
                } else {
                    promise->set_value(fn());
                }
            } catch (...) {
                try {
                    promise->set_exception(std::current_exception());
                } catch (...) {
                    log->write(Vorn::Log::Level::Error, "Queued call could not hand its error to its caller");
                }
            }
        });
        return future;
    }

    /// Runs `fn` on the loop after `delay`, always through the loop's timers; failures are logged.
    template <class F> void asyncNoFuture(F&& fn, std::chrono::milliseconds delay = std::chrono::milliseconds(0))
    {
        m_loop.call(
            [fn = std::forward<F>(fn), log = m_log]() mutable {
                try {
                    fn();
                } catch (const std::exception& e) {
                    log->write(Vorn::Log::Level::Error,
                               Vorn::format("Queued call ended with an error | error=%s", e.what()));
                } catch (...) {
                    log->write(Vorn::Log::Level::Error, "Queued call ended with an error of no known kind");
                }
            },
            delay);
    }

protected:
    explicit AbstractActiveObjectHelper(std::shared_ptr<Vorn::Log::ILog> log);

    EventLoop::EventLoop m_loop;
    std::shared_ptr<Vorn::Log::ILog> m_log;
};

} // namespace Vorn::Async
