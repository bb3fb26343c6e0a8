#pragma once

#include <Vorn/Export.h>
#include <Vorn/UniqueFunction.h>

namespace Vorn::Async::EventLoop {

/// One thing that woke the loop: 1 stop, 2 callback, 3 timer changed, 258 wait timed out,
/// -1 invalid handle, 100 and up a registered handle.
class VORN_API Msg {
public:
    static constexpr int Stop = 1;
    static constexpr int Callback = 2;
    static constexpr int TimeoutChanged = 3;
    static constexpr int WaitTimeout = 258;
    static constexpr int Invalid = -1;
    static constexpr int FirstHandle = 100;

    explicit Msg(int id) : id(id) {}
    virtual ~Msg();

    int id;
};

class VORN_API MsgCall : public Msg {
public:
    explicit MsgCall(Vorn::UniqueFunction<void()>&& fn) : Msg(Callback), fn(std::move(fn)) {}
    ~MsgCall() override;

    Vorn::UniqueFunction<void()> fn;
};

} // namespace Vorn::Async::EventLoop
