#pragma once

#include <Vorn/Async/SpinPause.h>
#include <Vorn/ThreadSafety.h>
#include <Vorn/UniqueFunction.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

namespace Vorn::Tasks {
class IManager;
}

namespace VornPlatform::DataStore {

/// The store's active object: one long task of the task engine runs every posted closure, one at
/// a time, in arrival order. The hand-off is built for a thread that serves many short accesses:
/// closures are pushed onto a lock-free list that the thread takes whole in one exchange, and both
/// sides spin briefly before they sleep, so a busy store hands work over without a lock or a
/// system call. Once stop() has ended the loop, closures run on their callers' threads, one at a
/// time. Thread-safe.
class StoreThread {
public:
    /// The name of the thread while it runs the loop.
    static constexpr const char* threadName = "DataStore";

    StoreThread(Vorn::Tasks::IManager& tasks, const std::string& queue, const std::string& taskName);
    /// stop(), if it has not been.
    ~StoreThread();
    StoreThread(const StoreThread&) = delete;
    StoreThread& operator=(const StoreThread&) = delete;

    /// Runs fn on the store's thread and waits for it; its result is returned, its exception
    /// rethrown here. Must not be called from the store's thread.
    template <class F> auto run(F&& fn) -> std::invoke_result_t<F&>;
    /// Runs fn on the store's thread without waiting; its exception is dropped.
    void post(Vorn::UniqueFunction<void()>&& fn);
    /// Ends the loop once what is queued has run, and waits for its task: the thread goes, though
    /// callers may still hold the store. Later closures run on their callers' threads, one at a
    /// time. Not on the loop's thread.
    void stop();

private:
    struct Request {
        virtual ~Request() = default;
        /// May end the request's life (a waiting caller returns, a posted one deletes itself).
        virtual void execute() noexcept = 0;
        Request* next = nullptr;
    };
    template <class F, class R> struct Waited;
    struct Posted;

    void submit(Request* request);
    /// Runs what was submitted on this thread, once the loop has ended.
    void runHere();
    void loop();
    /// Runs every request of the list, oldest first.
    static void runAll(Request* newestFirst);

    /// The submitted requests, newest first.
    std::atomic<Request*> m_head{nullptr};
    std::atomic<bool> m_sleeping{false};
    /// Rises when a submission finds the loop asleep (or at the stop); the sleeping loop waits on it.
    std::atomic<uint32_t> m_wakeups{0};
    std::atomic<bool> m_stopping{false};
    /// Set once the loop has ended for good: a submitter then runs the requests itself.
    std::atomic<bool> m_loopEnded{false};
    /// Held while requests run on a caller's thread, so they still run one at a time.
    Vorn::Mutex m_runHereMutex;
    /// Shared with the task's callbacks, which may outlive this object.
    std::shared_ptr<std::atomic<uint32_t>> m_taskRunning = std::make_shared<std::atomic<uint32_t>>(0);
};

template <class F, class R> struct StoreThread::Waited : Request {
    explicit Waited(F& fn) : m_fn(fn) {}
    void execute() noexcept override
    {
        try {
            if constexpr (std::is_void_v<R>)
                m_fn();
            else
                m_result.emplace(m_fn());
        } catch (...) {
            m_error = std::current_exception();
        }
        // Paired with wait(): either the caller sees the result before it sleeps, or this sees it
        // asleep and wakes it.
        m_done.store(done, std::memory_order_seq_cst);
        if (m_sleeping.load(std::memory_order_seq_cst))
            m_done.notify_one();
        // The last touch of the request: the caller may end its life once it sees this.
        m_done.store(released, std::memory_order_release);
    }
    void wait()
    {
        // Spin first, for a bounded time: a busy store answers within microseconds, faster than a
        // sleep and a wake.
        const auto spinUntil = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
        for (int i = 1; m_done.load(std::memory_order_acquire) == pending; ++i) {
            // A few pauses, then yields: on a crowded machine the store's thread may need this
            // processor to answer.
            if (i < 64)
                Vorn::Async::spinPause();
            else
                std::this_thread::yield();
            if (i % 32 == 0 && std::chrono::steady_clock::now() > spinUntil)
                break;
        }
        if (m_done.load(std::memory_order_acquire) == pending) {
            m_sleeping.store(true, std::memory_order_seq_cst);
            while (m_done.load(std::memory_order_seq_cst) == pending)
                m_done.wait(pending, std::memory_order_seq_cst);
        }
        // Between the result and the release the store's thread makes at most one wake-up call.
        for (int i = 0; m_done.load(std::memory_order_acquire) != released; ++i) {
            if (i < 20000)
                Vorn::Async::spinPause();
            else
                std::this_thread::yield();
        }
    }

    static constexpr uint32_t pending = 0;
    static constexpr uint32_t done = 1;
    static constexpr uint32_t released = 2;

    F& m_fn;
    std::optional<std::conditional_t<std::is_void_v<R>, int, R>> m_result;
    std::exception_ptr m_error;
    std::atomic<uint32_t> m_done{0};
    std::atomic<bool> m_sleeping{false};
};

template <class F> auto StoreThread::run(F&& fn) -> std::invoke_result_t<F&>
{
    using R = std::invoke_result_t<F&>;
    Waited<std::remove_reference_t<F>, R> request(fn);
    submit(&request);
    request.wait();
    if (request.m_error)
        std::rethrow_exception(request.m_error);
    if constexpr (!std::is_void_v<R>)
        return std::move(*request.m_result);
}

} // namespace VornPlatform::DataStore
