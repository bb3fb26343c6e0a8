#pragma once

#include <Vorn/Platform/Operation.h>
#include <Vorn/Platform/Service.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>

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
    /// Stores the callback (a Callback, or anything callable as one) under a new id.
    template <class F> int64_t add(F&& callback) { return addEntry(makeEntry(std::forward<F>(callback))); }
    /// Stores the callback under a reserved id; an id that already holds one keeps its first.
    template <class F> void add(int64_t id, F&& callback) { addEntry(id, makeEntry(std::forward<F>(callback))); }
    /// False when the id held no callback.
    bool remove(int64_t id);
    /// Removes every callback; the id sequence goes on.
    void clear();
    /// {reference, "runCallback", {"callbackId":id}}; the id is not looked up.
    Operation operation(int64_t id) const;
    /// Appends the JSON text of operation(id) to `out`, as Operation::toJson writes it.
    void appendOperationJson(std::string& out, int64_t id) const;

private:
    /// A stored callback. Each is a block of its own, made with the callable in it: a call takes
    /// a reference to it under the lock, not a copy of the callable and all it captured.
    class Entry {
    public:
        virtual ~Entry() = default;
        virtual std::string operator()(const Variant& params) const = 0;
    };
    template <class F> class CallableEntry final : public Entry {
    public:
        explicit CallableEntry(F&& callable) : m_callable(std::move(callable)) {}
        explicit CallableEntry(const F& callable) : m_callable(callable) {}
        std::string operator()(const Variant& params) const override { return m_callable(params); }

    private:
        F m_callable;
    };

    template <class F> static std::shared_ptr<const Entry> makeEntry(F&& callable)
    {
        return std::make_shared<const CallableEntry<std::decay_t<F>>>(std::forward<F>(callable));
    }
    int64_t addEntry(std::shared_ptr<const Entry> entry);
    void addEntry(int64_t id, std::shared_ptr<const Entry> entry);

    std::unordered_map<int64_t, std::shared_ptr<const Entry>> m_callbacks;
    int64_t m_lastId = 0;
    mutable std::mutex m_callbacksMutex;
};

} // namespace Vorn::Platform
