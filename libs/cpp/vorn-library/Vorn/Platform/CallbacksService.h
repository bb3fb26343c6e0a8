#pragma once

#include <Vorn/Platform/Operation.h>
#include <Vorn/Platform/Service.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace Vorn::Platform {

/// Turns functions of the plug-in into addresses the host can call back: each callback gets an
/// id, operation(id) is the call the host is to make, and the operation "runCallback" runs the
/// callback named by the params' "params"."callbackId". Ids are never reused. Thread-safe; a
/// callback runs outside the lock, so it may add or remove callbacks, itself included.
class VORN_API CallbacksService : public Service {
public:
    /// The callback receives the whole parsed params and returns JSON text, the reply's "data".
    using Callback = std::function<std::string(const Variant& params)>;

    static const std::string m_operationName;

    explicit CallbacksService(const std::string& name = std::string());
    ~CallbacksService() override;

    /// The reference becomes "Callbacks_" + name; meaningful only before the service is added to
    /// a plug-in.
    void setName(const std::string& name);

    /// A new id without a callback, for an address that must be sent before the callback exists.
    int64_t reserve();
    /// Stores the callback under a new id.
    int64_t add(Callback callback);
    /// Stores the callback under a reserved id; an id that already holds one keeps its first.
    void add(int64_t id, Callback callback);
    /// As add, for a callback whose callable only reads what it captured: its runs call it in
    /// place, on several threads at once, instead of each calling a copy of its own.
    int64_t addReadOnly(Callback callback);
    void addReadOnly(int64_t id, Callback callback);
    /// False when the id held no callback.
    bool remove(int64_t id);
    /// Removes every callback; the id sequence goes on.
    void clear();
    /// {reference, "runCallback", {"callbackId":id}}; the id is not looked up.
    Operation operation(int64_t id) const;
    /// Appends the JSON text of operation(id) to `out`, as Operation::toJson writes it.
    void appendOperationJson(std::string& out, int64_t id) const;
    /// The operation a delivery comes through, as refusals of its params name it: the callbacks,
    /// which only this service runs, refer to it while they run.
    const Operation& deliveryOperation() const { return m_delivery; }

private:
    struct Held {
        std::shared_ptr<const Callback> callback;
        bool readOnly = false;
    };
    int64_t store(Callback callback, bool readOnly);
    void store(int64_t id, Callback callback, bool readOnly);

    /// Each callback in a block of its own: a delivery takes a reference to it under the lock and
    /// runs it, or a copy of it, outside the lock.
    std::unordered_map<int64_t, Held> m_callbacks;
    Operation m_delivery;
    int64_t m_lastId = 0;
    mutable std::mutex m_callbacksMutex;
};

} // namespace Vorn::Platform
