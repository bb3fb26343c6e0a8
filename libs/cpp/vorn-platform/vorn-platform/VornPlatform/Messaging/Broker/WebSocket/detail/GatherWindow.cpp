/*
 * The window starts at the clock's epoch, so the very first `flushNow` always says yes.
 */
#include <VornPlatform/Messaging/Broker/WebSocket/detail/GatherWindow.h>

namespace VornPlatform::Messaging::Broker::WebSocket::detail {

bool GatherWindow::flushNow()
{
    const auto now = std::chrono::steady_clock::now();
    // Inside the window the caller is expected to wait for `end()` and then call `flushed`.
    if (now - m_last < m_length) {
        return false;
    }
    m_last = now;
    return true;
}

void GatherWindow::flushed()
{
    m_last = std::chrono::steady_clock::now();
}

} // namespace VornPlatform::Messaging::Broker::WebSocket::detail
