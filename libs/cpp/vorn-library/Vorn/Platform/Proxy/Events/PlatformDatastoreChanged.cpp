/*
 * Reads the "DataStore.change" payload into a set of changed keys and writes the set back as JSON.
 * fromJson checks the object, then the member, then each element, and refuses through one shared
 * PayloadForm at the first mismatch. The Variant constructor delegates to it.
 */
#include <Vorn/Format.h>
#include <Vorn/Json/Object.h>
#include <Vorn/Platform/Proxy/Events/PayloadForm.h>
#include <Vorn/Platform/Proxy/Events/PlatformDatastoreChanged.h>
#include <Vorn/Variant.h>

namespace Vorn::Platform::Proxy::Events {

PlatformDatastoreChanged::PlatformDatastoreChanged(const std::unordered_set<std::string>& keys) : affectedKeys(keys) {}

PlatformDatastoreChanged PlatformDatastoreChanged::fromJson(const Vorn::Variant& payload)
{
    // Built on the first call only, so the event name and form text are not rebuilt on every
    // delivery; C++ makes this local static's initialization thread-safe.
    static const PayloadForm expected(Vorn::Events::eventName<PlatformDatastoreChanged>(), form);
    if (!payload.isMap())
        expected.refuse("event", &payload);
    const Vorn::Variant* keys = payload.find("affectedKeys");
    if (keys == nullptr)
        expected.refuse("event.affectedKeys", nullptr);
    std::unordered_set<std::string> affected;
    if (keys->isNull())
        return PlatformDatastoreChanged(affected);
    if (!keys->isVector())
        expected.refuse("event.affectedKeys", keys);
    // The index counts array positions, so for ["a", 3] the error names event.affectedKeys[1].
    size_t index = 0;
    for (const Vorn::Variant& key : keys->vectorContent("PlatformDatastoreChanged::fromJson")) {
        if (!key.isString())
            expected.refuse(Vorn::format("event.affectedKeys[%zu]", index), &key);
        affected.emplace(key.string());
        ++index;
    }
    return PlatformDatastoreChanged(affected);
}

PlatformDatastoreChanged::PlatformDatastoreChanged(const Vorn::Variant& payload)
    : PlatformDatastoreChanged(fromJson(payload))
{
}

PlatformDatastoreChanged::PlatformDatastoreChanged(const std::vector<std::string>& keys)
    : affectedKeys(keys.begin(), keys.end())
{
}

PlatformDatastoreChanged::~PlatformDatastoreChanged() = default;

// The set keeps no order, so the keys written need not come out in the order they were read.
std::string PlatformDatastoreChanged::toJson() const
{
    return Json::Object().add("affectedKeys", affectedKeys).toJson();
}

} // namespace Vorn::Platform::Proxy::Events
