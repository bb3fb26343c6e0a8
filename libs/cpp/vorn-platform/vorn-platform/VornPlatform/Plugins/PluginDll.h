#pragma once

#include <Vorn/Platform/PluginEntry.h>
#include <VornPlatform/Plugins/PluginAbstract.h>
#include <VornPlatform/Plugins/SharedObject.h>

#include <memory>
#include <string>
#include <vector>

namespace VornPlatform::Plugins {

/// A plug-in shared object: loaded after its signature check, reached through its three
/// exported C entry points with JSON text both ways. Replies are buffers of the plug-in's
/// vornTaskMemAlloc, freed here with vornTaskMemFree whatever they hold. No lock: the plug-in
/// must accept concurrent and re-entrant calls. Destroying it closes the library.
class PluginDll : public PluginAbstract {
public:
    /// Loads every regular file directly in `folder` whose whole name matches `regex`, in the
    /// folder's listing order, each checked by `verifier` before it is loaded. A file the verifier
    /// refuses throws "Signature verification for plugin '%s' failed." (its name without
    /// extension); any other failure "Error loading a DLL plugin | filename=%s | error=%s". The
    /// plug-ins loaded before the failure are released.
    static std::vector<std::shared_ptr<PluginDll>> loadDirectory(const std::shared_ptr<Vorn::Log::ILog>& log,
                                                                 const std::string& folder, const std::string& regex,
                                                                 const std::shared_ptr<LogFilter>& logFilter,
                                                                 const SharedObject::Verifier& verifier);
    /// Loads one file. Without "pendraPluginInit": "Invalid plugin API. init() missing.";
    /// without "pendraPluginCall": "Invalid plugin API. pluginCall() missing.".
    static std::shared_ptr<PluginDll> load(const std::shared_ptr<Vorn::Log::ILog>& log, const std::string& path,
                                           const std::shared_ptr<LogFilter>& logFilter,
                                           const SharedObject::Verifier& verifier);

    PluginDll(std::shared_ptr<Vorn::Log::ILog> log, std::shared_ptr<LogFilter> logFilter);
    ~PluginDll() override;

    Vorn::Variant call(const std::string& reference, const std::string& operation, const std::string& params) override;
    /// A well-formed success reply is handed on as the plug-in wrote it; anything else is read
    /// as call() reads it.
    std::string callText(const std::string& reference, const std::string& operation,
                         const std::string& params) override;
    /// Calls the optional deinit entry point.
    void deinit() override;
    Vorn::Variant init(const std::string& json) override;

    /// The path the library was loaded from, as given.
    const std::string& path() const { return m_path; }

    /// Reads a reply buffer of `length` bytes and frees it: the parsed envelope, or the plug-in's
    /// ServiceException for result 1359; text that is not an envelope throws "Service result
    /// parsing error | error=%s | resultJson=%s".
    static Vorn::Variant parseReply(char* reply, size_t length);

private:
    /// The reply buffer of the call entry point, owned.
    std::unique_ptr<char, void (*)(void*)> callEntry(const std::string& reference, const std::string& operation,
                                                     const std::string& params, size_t& length) const;

    Vorn::Platform::PluginInitFunction m_initEntry = nullptr;
    Vorn::Platform::PluginCallFunction m_callEntry = nullptr;
    Vorn::Platform::PluginDeinitFunction m_deinitEntry = nullptr;
    std::unique_ptr<SharedObject> m_module;
    std::string m_path;
};

} // namespace VornPlatform::Plugins
