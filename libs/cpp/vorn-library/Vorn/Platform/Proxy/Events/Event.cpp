/*
 * Serialises an event as the JSON text of its payload.
 */
#include <Vorn/Platform/Proxy/Events/Event.h>

namespace Vorn::Platform::Proxy::Events {

Event::~Event() = default;

std::string Event::toJson() const
{
    return m_payload.toJson();
}

} // namespace Vorn::Platform::Proxy::Events
