// The host's threads fail closed: work on a thread of the host's pool that names no caller calls as
// nobody in particular (one API client), a thread the host did not make (a plug-in's own) as the
// host's process, and a caller a work item names ends with the item.
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <Vorn/Async/Threads/Manager.h>
#include <Vorn/Log/LogNull.h>
#include <Vorn/Platform/Caller.h>
#include <VornPlatform/Platform/HostThreads.h>

#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace {

using Vorn::Platform::Caller;

TEST(HostThreadsTest, APoolThreadCallsAsNobodyInParticularUnlessAnItemSaysWhoAndAPluginsThreadAsTheHost)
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

    Caller own = Caller::unknown();
    std::thread([&] { own = Caller::current(); }).join();
    EXPECT_EQ(own, Caller::inProcess());
    EXPECT_EQ(Caller::unknown().kind, Caller::Kind::ApiClient);
    EXPECT_NE(Caller::unknown(), Caller::newApiClient());
}

} // namespace
