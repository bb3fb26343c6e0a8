#pragma once

#include <gtest/gtest.h>
#include <support/CaptureLog.h>
#include <Vorn/Async/Threads/Manager.h>
#include <Vorn/Events/Manager.h>
#include <Vorn/Tasks/Manager.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

/// A running task engine on its own pool and event manager, stopped after each test.
struct EngineFixture : ::testing::Test {
    std::shared_ptr<Vorn::Test::CaptureLog> log = std::make_shared<Vorn::Test::CaptureLog>();
    std::shared_ptr<Vorn::Async::Threads::Manager> pool =
        std::make_shared<Vorn::Async::Threads::Manager>(log, Vorn::Async::Threads::Options{std::chrono::seconds(10)});
    std::shared_ptr<Vorn::Events::Manager> events = std::make_shared<Vorn::Events::Manager>(log);
    Vorn::Tasks::Manager engine{pool, log, events};

    void SetUp() override { engine.start(); }

    /// Adds a queue of one worker, held by a run that lasts until it is asked to cancel (a clear,
    /// a removal or the stop): what is added behind it waits.
    void addBusyQueue(const std::string& name)
    {
        engine.addQueue(name, 1);
        engine.addTask(std::make_shared<Vorn::Tasks::Task>(
                           "busy",
                           [](Vorn::Tasks::RunContext& context) {
                               while (!context.canceled())
                                   std::this_thread::sleep_for(std::chrono::milliseconds(1));
                               return true;
                           },
                           nullptr),
                       name);
    }
    void TearDown() override
    {
        engine.stop();
        pool->stop();
    }
};
