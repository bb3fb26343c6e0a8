#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <Vorn/Export.h>

namespace Vorn::Platform {

class Plugin;

/// The three C entry points the host looks up in a plug-in shared object.
using PluginInitFunction = char* (*)(const char* json);
using PluginCallFunction = void (*)(const char* reference, size_t referenceLength, const char* operation,
                                    size_t operationLength, const char* params, size_t paramsLength, char** reply,
                                    size_t* replyLength);
using PluginDeinitFunction = void (*)();

/// The contract of a plug-in's entry points, so that no plug-in writes it by hand. Nothing
/// thrown inside leaves these functions.
/// - init answers the plug-in's init reply as JSON text, or {"result":31,"errMsg":...} when the
///   plug-in cannot be created or initialised;
/// - call answers the operation's envelope text; every exception (std::bad_alloc and ones that
///   are no std::exception included) becomes the error form {"result":1359,...};
/// - deinit deinitialises the plug-in.
/// Replies are allocated with vornTaskMemAlloc; the host frees them with vornTaskMemFree. Only
/// when even a fixed error text cannot be allocated is the reply null (length 0).
///
/// A plug-in normally writes VORN_PLUGIN_ENTRY_POINTS(factory) once; the static forms serve a
/// plug-in that keeps its Plugin object itself.
class VORN_API PluginEntry {
public:
    /// Builds the plug-in object (configured, services added); called by the first init, and
    /// again by the next init when it threw.
    using Factory = std::shared_ptr<Plugin> (*)();

    explicit constexpr PluginEntry(Factory factory) noexcept : m_factory(factory) {}
    PluginEntry(const PluginEntry&) = delete;
    PluginEntry& operator=(const PluginEntry&) = delete;
    ~PluginEntry();

    char* init(const char* json) noexcept;
    void call(const char* reference, size_t referenceLength, const char* operation, size_t operationLength,
              const char* params, size_t paramsLength, char** reply, size_t* replyLength) noexcept;
    void deinit() noexcept;

    static char* init(Plugin& plugin, const char* json) noexcept;
    static void call(Plugin& plugin, const char* reference, size_t referenceLength, const char* operation,
                     size_t operationLength, const char* params, size_t paramsLength, char** reply,
                     size_t* replyLength) noexcept;
    static void deinit(Plugin& plugin) noexcept;

private:
    Factory m_factory;
    std::mutex m_createMutex;
    std::shared_ptr<Plugin> m_plugin;
    /// Published once the plug-in object exists; read without the mutex by call and deinit.
    std::atomic<Plugin*> m_ready{nullptr};
};

} // namespace Vorn::Platform

/// Exports a plug-in's three entry points (pendraPluginInit, pendraPluginCall,
/// pendraPluginDeinit), forwarding them to the plug-in object that `factory` builds.
/// `factory` is a function `std::shared_ptr<Vorn::Platform::Plugin> factory()`. Write it once, at
/// namespace scope, in one source file of the plug-in.
#define VORN_PLUGIN_ENTRY_POINTS(factory)                                                                              \
    namespace {                                                                                                        \
    ::Vorn::Platform::PluginEntry vornPluginEntry{&(factory)};                                                         \
    }                                                                                                                  \
    extern "C" __attribute__((visibility("default"))) char* pendraPluginInit(const char* json) noexcept                \
    {                                                                                                                  \
        return vornPluginEntry.init(json);                                                                             \
    }                                                                                                                  \
    extern "C" __attribute__((visibility("default"))) void pendraPluginCall(                                           \
        const char* reference, size_t referenceLength, const char* operation, size_t operationLength,                  \
        const char* params, size_t paramsLength, char** reply, size_t* replyLength) noexcept                           \
    {                                                                                                                  \
        vornPluginEntry.call(reference, referenceLength, operation, operationLength, params, paramsLength, reply,      \
                             replyLength);                                                                             \
    }                                                                                                                  \
    extern "C" __attribute__((visibility("default"))) void pendraPluginDeinit() noexcept                               \
    {                                                                                                                  \
        vornPluginEntry.deinit();                                                                                      \
    }
