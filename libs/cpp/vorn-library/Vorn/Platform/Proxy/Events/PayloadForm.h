#pragma once

#include <string>
#include <Vorn/Export.h>

namespace Vorn {
class Variant;
}

namespace Vorn::Platform::Proxy::Events {

/// The form an event's payload must have for the handlers of its name to get their event: a raise
/// under a name whose handlers expect a typed event is read into that event or refused with this
/// error, never handed over as something else. Immutable; thread-safe.
class VORN_API PayloadForm {
public:
    /// `form` says the JSON the event needs, e.g. {"state":0 or 1}.
    PayloadForm(std::string event, std::string form);

    /// Throws Vorn::InvalidOperationException "Event payload has not the form of the event | event=...
    /// | form=... | at=<where in the payload> | got=<what came there>"; `got` is null for a missing member.
    [[noreturn]] void refuse(const std::string& at, const Vorn::Variant* got) const;

    /// What came, in words: "nothing", "null", "true", "false", "the number 2", "a text", "an array",
    /// "an object". Texts and containers are not echoed: they may be long or not printable.
    static std::string describe(const Vorn::Variant* value);

    const std::string& event() const { return m_event; }
    const std::string& form() const { return m_form; }

private:
    std::string m_event;
    std::string m_form;
};

} // namespace Vorn::Platform::Proxy::Events
