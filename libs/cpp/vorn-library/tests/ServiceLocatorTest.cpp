/*
 * Tests ServiceLocator's caching of factory results, the precedence of stored instances over
 * factories, removal and clearing, retrying after a throwing factory, and locking across threads.
 * Each test builds its own locator and registers the local Clock and Cache types. Cache holds a
 * Clock, so one factory can ask the locator for another service. Errors are checked by message
 * text through messageOf, where the reference is the type name as the locator prints it.
 */
#include <Vorn/ServiceLocator.h>

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

struct Clock {
    int value = 0;
};
struct Cache {
    std::shared_ptr<Clock> clock;
};

using Vorn::ServiceLocator;
using Vorn::Test::messageOf;

} // namespace

TEST(ServiceLocatorTest, FactoryRunsOnceAndItsResultIsCached)
{
    ServiceLocator locator;
    int calls = 0;
    // The factory counts its runs so the test can prove the result is cached.
    locator.addFactory<Clock>([&] {
        ++calls;
        return std::make_shared<Clock>();
    });
    EXPECT_TRUE(locator.has<Clock>()) << "a factory alone counts";
    const auto first = locator.get<Clock>();
    EXPECT_EQ(locator.get<Clock>(), first);
    EXPECT_EQ(calls, 1);
    // Once the factory's result is cached it counts as an instance, so adding another Clock is
    // refused, with the type named in the message.
    EXPECT_EQ(messageOf([&] { locator.add(std::make_shared<Clock>()); }),
              "Service Locator: instance already exists | reference=(anonymous namespace)::Clock");

    int emptyCalls = 0;
    // A factory returning a null pointer, counted to show the null is not treated as "not yet
    // made".
    locator.addFactory<Cache>([&] {
        ++emptyCalls;
        return std::shared_ptr<Cache>();
    });
    EXPECT_EQ(locator.get<Cache>(), nullptr);
    EXPECT_EQ(locator.get<Cache>(), nullptr);
    EXPECT_EQ(emptyCalls, 1) << "an empty result is cached as well";
}

TEST(ServiceLocatorTest, InstancesFactoriesAndTheirReplacement)
{
    ServiceLocator locator;
    const auto clock = std::make_shared<Clock>();
    locator.add(clock);
    // A factory can still be registered after an instance, but get keeps returning the instance.
    locator.addFactory<Clock>([] { return std::make_shared<Clock>(); });
    EXPECT_EQ(locator.get<Clock>(), clock) << "a stored instance wins over a factory";

    locator.addFactory<Cache>([] { return std::make_shared<Cache>(); });
    const auto second = std::make_shared<Cache>();
    locator.addFactory<Cache>([&] { return second; });
    EXPECT_EQ(locator.get<Cache>(), second) << "the later factory replaces the earlier one";

    // remove reports true only when something was registered, so the second call returns false.
    EXPECT_TRUE(locator.remove<Cache>());
    EXPECT_FALSE(locator.has<Cache>());
    EXPECT_FALSE(locator.remove<Cache>());

    // clear drops both instances and factories.
    locator.clear();
    EXPECT_FALSE(locator.has<Clock>());
    EXPECT_THROW(locator.get<Clock>(), Vorn::NoFactoryException);
    // For a type that never had a factory, the message begins with its reference.
    EXPECT_EQ(messageOf([&] { locator.get<std::string>(); }).rfind("Factory: no factory for the reference std::", 0),
              0u);
    EXPECT_EQ(clock.use_count(), 1) << "clearing drops only the locator's references";
}

TEST(ServiceLocatorTest, FailingFactoryIsRetried)
{
    ServiceLocator locator;
    int calls = 0;
    // The first call throws. The exception reaches the caller and nothing is cached, so the second
    // get runs the factory again.
    locator.addFactory<Clock>([&]() -> std::shared_ptr<Clock> {
        if (++calls == 1) {
            throw std::runtime_error("not yet");
        }
        return std::make_shared<Clock>();
    });
    EXPECT_THROW(locator.get<Clock>(), std::runtime_error);
    EXPECT_NE(locator.get<Clock>(), nullptr);
    EXPECT_EQ(calls, 2);
}

TEST(ServiceLocatorTest, FactoryMayUseTheLocatorOnItsThreadWhileOthersWait)
{
    ServiceLocator locator;
    std::atomic<bool> inFactory{false};
    std::atomic<bool> release{false};
    locator.addFactory<Clock>([] { return std::make_shared<Clock>(Clock{42}); });
    locator.addFactory<Cache>([&] {
        // Signals that the creator thread is inside the factory, then spins until released,
        // keeping the locator locked meanwhile.
        inFactory = true;
        while (!release) {
            std::this_thread::yield();
        }
        // Nested use on the same thread: the recursive mutex lets it through.
        return std::make_shared<Cache>(Cache{locator.get<Clock>()});
    });

    std::shared_ptr<Cache> fromThread;
    std::thread creator([&] { fromThread = locator.get<Cache>(); });
    // The second thread starts only after the factory is running, so it is certain to arrive while
    // the lock is held.
    while (!inFactory) {
        std::this_thread::yield();
    }
    std::atomic<bool> otherDone{false};
    std::shared_ptr<Cache> fromOther;
    std::thread other([&] {
        fromOther = locator.get<Cache>();
        otherDone = true;
    });
    // Gives the other thread 20 ms; if it were not blocked it would have finished by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(otherDone) << "another thread waits while the factory runs";
    release = true;
    creator.join();
    other.join();
    ASSERT_NE(fromThread, nullptr);
    // The waiting thread receives the creator's cached instance, so the factory ran once; the
    // value 42 comes from the nested Clock factory.
    EXPECT_EQ(fromThread, fromOther);
    EXPECT_EQ(fromThread->clock->value, 42);
}

TEST(ServiceLocatorTest, FactoryOfAnotherTypeUnderTheSameReferenceIsRejected)
{
    // Derives from ServiceLocator to reach its m_factories map and plant a factory that makes
    // Cache under Clock's reference.
    struct Probe : ServiceLocator {
        void plant(const std::string& reference)
        {
            m_factories[reference] = std::make_shared<FactoryLambdaT<std::function<std::shared_ptr<Cache>()>>>(
                [] { return std::make_shared<Cache>(); });
        }
    } locator;
    locator.plant(Vorn::Factory::referenceOf<Clock>());
    EXPECT_EQ(messageOf([&] { locator.get<Clock>(); }),
              "Factory: invalid factory type for the reference (anonymous namespace)::Clock");
}
