#pragma once

#include <Vorn/Events/Event.h>
#include <Vorn/Export.h>
#include <Vorn/Variant.h>

namespace Vorn::Platform::Proxy::Events {

/// An event that crossed the bus as JSON and has no typed form: it carries the payload as it was
/// received and writes it back unchanged.
class VORN_API Event : public Vorn::Events::Event {
public:
    explicit Event(Vorn::Variant payload) : m_payload(std::move(payload)) {}
    Event(const Event&) = default;
    ~Event() override;

    std::string toJson() const override;
    const Vorn::Variant& payload() const { return m_payload; }

private:
    Vorn::Variant m_payload;
};

} // namespace Vorn::Platform::Proxy::Events
