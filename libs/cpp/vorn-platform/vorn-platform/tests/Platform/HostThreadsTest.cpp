// The host's threads fail closed: work on a thread of the host's pool that names no caller calls as
// nobody in particular (one API client), and so does a plain thread nothing told whom it calls as;
// a caller a work item names ends with the item.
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

TEST(HostThreadsTest, APoolThreadOrAPlainOneCallsAsNobodyInParticularUnlessAnItemSaysWho)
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

    // A plain thread, and a caller nobody filled in: nobody in particular, never the host. Only a
    // thread the host prepared (or a scope) counts as told; an untold one is a plug-in's own.
    struct Seen {
        Caller caller;
        bool told = false;
    };
    const auto onPlainThread = [](const std::function<void()>& prepare) {
        Seen seen{Caller::inProcess(), false};
        std::thread([&] {
            prepare();
            seen = {Caller::current(), Caller::isThreadTold()};
        }).join();
        return seen;
    };
    const Seen plain = onPlainThread([] {});
    EXPECT_EQ(plain.caller, Caller::unknown());
    EXPECT_FALSE(plain.told);
    const Seen prepared = onPlainThread(VornPlatform::prepareHostThread);
    EXPECT_EQ(prepared.caller, Caller::unknown());
    EXPECT_TRUE(prepared.told);
    EXPECT_EQ(Caller{}, Caller::unknown());
    EXPECT_EQ(Caller::unknown().kind, Caller::Kind::ApiClient);
    EXPECT_NE(Caller::unknown(), Caller::newApiClient());
    EXPECT_NE(Caller::unknown(), Caller::inProcess());
}

} // namespace
