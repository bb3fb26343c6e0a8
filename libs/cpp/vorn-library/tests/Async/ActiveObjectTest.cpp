#include <gtest/gtest.h>
#include <support/CaptureLog.h>
#include <Vorn/Async/ActiveObjectHelper.h>

#include <atomic>
#include <thread>

using namespace std::chrono_literals;

namespace {

// An active object with a counter that only its loop touches.
class Counter : public Vorn::Async::ActiveObjectHelper {
public:
    explicit Counter(std::shared_ptr<Vorn::Log::ILog> log)
        : ActiveObjectHelper(std::move(log), Vorn::Platform::Caller::unknown())
    {
    }
    ~Counter() override { stopAndJoin(); }

    std::future<int> add(int n)
    {
        return async([this, n] {
            // Two calls never overlap: the counter is read and written without a lock.
            const int before = m_value;
            std::this_thread::yield();
            m_value = before + n;
            return m_value;
        });
    }
    std::future<void> fail()
    {
        return async([]() -> void { throw std::runtime_error("e"); });
    }
    void note(std::string text)
    {
        asyncNoFuture([this, text] { m_notes += text; }, 0ms);
    }
    void noteFailure()
    {
        asyncNoFuture([] { throw std::runtime_error("bad note"); }, 0ms);
    }
    std::future<std::string> notes()
    {
        return async([this] { return m_notes; });
    }

private:
    int m_value = 0;
    std::string m_notes;
};

} // namespace

TEST(ActiveObjectTest, RunsCallsOneAtATimeAndReturnsFutures)
{
    auto log = std::make_shared<Vorn::Test::CaptureLog>();
    Counter counter(log);
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t)
        callers.emplace_back([&] {
            for (int i = 0; i < 100; ++i)
                counter.add(1);
        });
    for (auto& c : callers)
        c.join();
    EXPECT_EQ(counter.add(42).get(), 442);

    // The message is checked on a future that outlives the loop's copy of the promise: the
    // exception's reference count lives in the uninstrumented C++ runtime, so ThreadSanitizer
    // cannot see that the catch ends before the other thread drops its reference.
    std::future<void> failed = counter.fail();
    failed.wait();
    counter.add(0).get(); // the failing call's closure has been released on the loop by now
    try {
        failed.get();
        FAIL() << "the body's exception must reach the future";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "e");
    }
}

TEST(ActiveObjectTest, NoFutureCallsRunInOrderAndFailuresAreLogged)
{
    auto log = std::make_shared<Vorn::Test::CaptureLog>();
    Counter counter(log);
    counter.note("a");
    counter.noteFailure();
    counter.note("b");
    // The notes go through the timers, so wait until the loop has moved them.
    std::string notes;
    for (int i = 0; i < 500 && notes != "ab"; ++i) {
        std::this_thread::sleep_for(2ms);
        notes = counter.notes().get();
    }
    EXPECT_EQ(notes, "ab");
    EXPECT_NE(log->getAndClear().find("Queued call ended with an error | error=bad note"), std::string::npos);
}

TEST(ActiveObjectTest, DestructionRunsQueuedWorkAndBreaksPromisesOfDroppedWork)
{
    auto log = std::make_shared<Vorn::Test::CaptureLog>();
    std::vector<std::future<int>> results;
    std::future<int> neverRun;
    {
        Counter counter(log);
        std::promise<void> gate;
        auto blocked = counter.async([opened = gate.get_future().share()] { opened.wait(); });
        for (int i = 0; i < 10; ++i)
            results.push_back(counter.add(1));
        gate.set_value();
    }
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(results[i].get(), i + 1);

    // Work queued behind a stop that ends the loop is destroyed without running.
    {
        Counter counter(log);
        std::promise<void> gate;
        auto blocked = counter.async([opened = gate.get_future().share()] { opened.wait(); });
        counter.eventLoop().stopAsync();
        neverRun = counter.add(1);
        gate.set_value();
    }
    try {
        neverRun.get();
        FAIL() << "dropped work must break its promise";
    } catch (const std::future_error& e) {
        EXPECT_EQ(e.code(), std::future_errc::broken_promise);
    }
}
