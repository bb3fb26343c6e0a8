// The host's threads fail closed: work on a thread of the host's pool that names no caller calls as
// nobody in particular (one API client), and so does a plain thread nothing told whom it calls as;
// a caller a work item names ends with the item, and a thread started for a caller serves it.
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <Vorn/Async/Threads/Manager.h>
#include <Vorn/Log/LogNull.h>
#include <Vorn/Platform/Caller.h>
#include <Vorn/System/LibraryThread.h>
#include <VornPlatform/Platform/HostThreads.h>

#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace {

using Vorn::Platform::Caller;

TEST(HostThreadsTest, APoolThreadOrAPlainOneCallsAsNobodyInParticularUnlessItsStartOrAnItemSaysWho)
{
    auto pool = std::make_shared<Vorn::Async::Threads::Manager>(std::make_shared<Vorn::Log::LogNull>(),
                                                                VornPlatform::hostThreadOptions());
    const Caller client = Caller::newApiClient();
    // One item at a time, each once the thread of the one before is idle again: the same thread.
    const auto run = [&](std::function<Caller()> work) {
        auto done = std::make_shared<std::promise<Caller>>();
        std::future<Caller> caller = done->get_future();
        pool->start([work = std::move(work), done] { done->set_value(work()); }, "caller");
        const Caller seen = caller.get();
        EXPECT_TRUE(Vorn::Test::waitFor([&] { return pool->metrics().idleThreads == 1; }));
        return seen;
    };
    EXPECT_EQ(run([] { return Caller::current(); }), Caller::unknown());
    EXPECT_EQ(run([&] {
                  const Vorn::Platform::CallerScope scope(client);
                  return Caller::current();
              }),
              client);
    // The same thread again (the pool has made one): back to nobody in particular.
    EXPECT_EQ(run([] { return Caller::current(); }), Caller::unknown());
    EXPECT_EQ(pool->metrics().createdThreads, 1);
    pool->stop();

    // A thread started by the one helper serves whom it was started for, the host included, until
    // a scope of its work says otherwise; a plain thread nothing told calls as nobody in particular,
    // never as the host.
    const auto onThread = [](const std::function<std::thread(std::function<void()>)>& start) {
        Caller seen = Caller::newApiClient();
        start([&] { seen = Caller::current(); }).join();
        return seen;
    };
    for (const Caller serves : {Caller::inProcess(), client, Caller::hostWorker(), Caller::unknown()}) {
        EXPECT_EQ(onThread([serves](std::function<void()> body) {
                      return Vorn::System::LibraryThread::start(serves, "serves", std::move(body));
                  }),
                  serves);
    }
    EXPECT_EQ(onThread([](std::function<void()> body) { return std::thread(std::move(body)); }), Caller::unknown());
    Caller inScope = Caller::unknown();
    Vorn::System::LibraryThread::start(Caller::inProcess(), "", [&] {
        {
            const Vorn::Platform::CallerScope scope(client);
            inScope = Caller::current();
        }
        EXPECT_EQ(Caller::current(), Caller::inProcess());
    }).join();
    EXPECT_EQ(inScope, client);
    EXPECT_EQ(Caller{}, Caller::unknown());
    EXPECT_EQ(Caller::unknown().kind, Caller::Kind::ApiClient);
    EXPECT_NE(Caller::unknown(), Caller::newApiClient());
    EXPECT_NE(Caller::unknown(), Caller::inProcess());
}

} // namespace
