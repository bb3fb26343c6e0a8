/*
 * Registers the "Plugins" service and its one operation, pluginPath, which maps a plug-in name to
 * the absolute path of the shared object it was loaded from as a JSON string, or to the text null.
 */
#include <Vorn/Json/Writer.h>
#include <Vorn/Platform/Params.h>
#include <VornPlatform/Plugins/Manager.h>
#include <VornPlatform/Plugins/PluginDll.h>
#include <VornPlatform/Plugins/Service.h>

#include <filesystem>

namespace VornPlatform::Plugins {

Service::Service(const std::shared_ptr<Manager>& manager) : m_manager(manager)
{
    setReference("Plugins");
    // The params are the plug-in's name itself, a JSON string.
    using Vorn::Platform::Param;
    on("pluginPath",
       {Param::text("").takingScalars().describedAs(
           "a plug-in's name as a JSON string (a number, true, false or null as its text)")},
       [this](const Vorn::Platform::Params& params) -> std::string {
           const std::string name = params.text("");
           // Once the manager is gone the lock yields an empty pointer and the answer is null.
           const auto manager = m_manager.lock();
           if (!manager) {
               return "null";
           }
           for (const auto& plugin : manager->plugins()) {
               // Only DLL plug-ins carry a path; other plug-ins with the same name never match.
               const auto* dll = dynamic_cast<const PluginDll*>(plugin.get());
               if (dll != nullptr && dll->name() == name) {
                   // A relative path is resolved against the current directory and its dot parts
                   // removed, e.g. plugins/./a.so run from /srv gives /srv/plugins/a.so.
                   return Vorn::Json::encodeString(std::filesystem::absolute(dll->path()).lexically_normal().string());
               }
           }
           return "null";
       });
}

} // namespace VornPlatform::Plugins
