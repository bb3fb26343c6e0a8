#pragma once

#include <chrono>
#include <Vorn/UniqueFunction.h>

namespace Vorn::Async::EventLoop {

/// A single-thread loop: the thread in run() executes, one at a time, the callbacks others post.
class IEventLoop {
public:
    virtual ~IEventLoop() = default;
    virtual void run() = 0;
    virtual void call(Vorn::UniqueFunction<void()>&& fn, std::chrono::milliseconds delay) = 0;
    virtual void call(Vorn::UniqueFunction<void()>&& fn) = 0;
    virtual void stopAsync() = 0;
};

} // namespace Vorn::Async::EventLoop
