#pragma once

#include <Vorn/Async/Threads/Manager.h>
#include <Vorn/Events/Manager.h>
#include <Vorn/Tasks/Manager.h>
#include <gtest/gtest.h>
#include <support/CaptureLog.h>

#include <chrono>
#include <memory>

/// A running task engine on its own pool and event manager, stopped after each test.
struct EngineFixture : ::testing::Test {
    std::shared_ptr<Vorn::Test::CaptureLog> log = std::make_shared<Vorn::Test::CaptureLog>();
    std::shared_ptr<Vorn::Async::Threads::Manager> pool = std::make_shared<Vorn::Async::Threads::Manager>(
        log, Vorn::Async::Threads::Options{std::chrono::seconds(10)});
    std::shared_ptr<Vorn::Events::Manager> events = std::make_shared<Vorn::Events::Manager>(log);
    Vorn::Tasks::Manager engine{pool, log, events};

    void SetUp() override { engine.start(); }
    void TearDown() override
    {
        engine.stop();
        pool->stop();
    }
};
