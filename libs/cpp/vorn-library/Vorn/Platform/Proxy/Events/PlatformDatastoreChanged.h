#pragma once

#include <string>
#include <unordered_set>
#include <vector>
#include <Vorn/Events/Event.h>
#include <Vorn/Events/EventName.h>
#include <Vorn/Export.h>

namespace Vorn {
class Variant;
}

namespace Vorn::Platform::Proxy::Events {

/// "DataStore.change": raised after every data-store commit that changed keys, naming each changed
/// key once. JSON {"affectedKeys":[...]}.
class VORN_API PlatformDatastoreChanged : public Vorn::Events::Event {
public:
    /// The JSON the event needs, as its errors name it.
    static constexpr const char* form = R"({"affectedKeys":[text, ...]})";

    explicit PlatformDatastoreChanged(const std::unordered_set<std::string>& affectedKeys);
    /// Reads and checks the payload: an object whose "affectedKeys" is an array of texts (null
    /// counts as no key; duplicates collapse). Anything else throws Vorn::InvalidOperationException
    /// naming the event, its form, where the payload differs and what came there.
    static PlatformDatastoreChanged fromJson(const Vorn::Variant& payload);
    /// fromJson.
    explicit PlatformDatastoreChanged(const Vorn::Variant& payload);
    PlatformDatastoreChanged(const PlatformDatastoreChanged&) = default;
    PlatformDatastoreChanged(PlatformDatastoreChanged&&) = default;
    PlatformDatastoreChanged& operator=(const PlatformDatastoreChanged&) = default;
    PlatformDatastoreChanged& operator=(PlatformDatastoreChanged&&) = default;
    ~PlatformDatastoreChanged() override;

    std::string toJson() const override;

    std::unordered_set<std::string> affectedKeys;

private:
    explicit PlatformDatastoreChanged(const std::vector<std::string>& keys);
};

} // namespace Vorn::Platform::Proxy::Events

template <> inline std::string Vorn::Events::eventName<Vorn::Platform::Proxy::Events::PlatformDatastoreChanged>()
{
    return "DataStore.change";
}
