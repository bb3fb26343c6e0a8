#pragma once

// The fixture of the tests of a server on the task engine: a log that keeps its records, a task
// engine on a thread pool of its own with the queues a TCP server takes, and the server under test,
// stopped before the engine at the end of each test.

#include <support/CaptureLog.h>
#include <support/TaskEngineParts.h>
#include <Vorn/Async/Threads/Manager.h>
#include <Vorn/Events/Manager.h>
#include <Vorn/Net/TcpServer/Options.h>
#include <Vorn/Tasks/Manager.h>

#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace Vorn::Test {

template <class Server> class ServerFixture : public ::testing::Test, public TaskEngineParts<> {
protected:
    void SetUp() override
    {
        engine->start();
        engine->addQueue("accept", 2);
        engine->addQueue("connections", 8);
    }
    void TearDown() override
    {
        if (server) {
            server->stop();
        }
        engine->stop();
        pool->stop();
    }

    /// Server options on the fixture's queues, named, with a deadline no test reaches.
    template <class Options = Vorn::Net::TcpServer::Options> static Options serverOptions(const std::string& name)
    {
        Options options;
        options.name = name;
        options.acceptQueue = "accept";
        options.connectionQueue = "connections";
        options.timeout = std::chrono::seconds(10);
        return options;
    }

    std::shared_ptr<Server> server;
};

} // namespace Vorn::Test
