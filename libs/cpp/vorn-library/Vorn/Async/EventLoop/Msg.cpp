/*
 * Defines the message types' virtual destructors out of line, in one place.
 */
#include <Vorn/Async/EventLoop/Msg.h>

namespace Vorn::Async::EventLoop {

Msg::~Msg() = default;
MsgCall::~MsgCall() = default;

} // namespace Vorn::Async::EventLoop
