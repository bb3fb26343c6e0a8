/*
 * Stores, reads and deletes the crash-dump settings of the running executable under a machine-hive
 * registry key named after the executable's file name.
 */
#include <Vorn/App.h>
#include <Vorn/Data/RegKey.h>
#include <Vorn/FileSystem/Path.h>
#include <Vorn/System/LocalDumps.h>

namespace Vorn::System {

std::string LocalDumps::getKey()
{
    return "SOFTWARE\\Microsoft\\Windows\\Windows Error Reporting\\LocalDumps\\" +
           FileSystem::Path::parseFilename(FileSystem::Path::stdExePath().string());
}

void LocalDumps::enable()
{
    // Without an App instance the dumps go to the executable's folder.
    const std::string folder =
        App::m_singleton != nullptr ? App::m_singleton->appPath() : FileSystem::Path::exeFolder();
    Data::RegKey key;
    // Forced in enable and read alike, so both use the same 64-bit view of the key.
    key.force64bitHive();
    key.create(Data::Hive::LocalMachine, getKey());
    key.set("DumpCount", 10);
    key.set("DumpFolder", folder);
    key.set("DumpType", 1);
    key.close();
}

void LocalDumps::disable()
{
    Data::RegKey::deleteKey(Data::Hive::LocalMachine, getKey(), true);
}

std::optional<LocalDumps::Settings> LocalDumps::read()
{
    Data::RegKey key;
    key.force64bitHive();
    if (!key.tryOpen(Data::Hive::LocalMachine, getKey(), true)) {
        return std::nullopt;
    }
    Settings settings;
    settings.folder = key.valueString("DumpFolder", "");
    // Missing values read as the defaults enable writes: count 10, type 1.
    settings.count = key.valueInt("DumpCount", 10);
    settings.type = key.valueInt("DumpType", 1);
    return settings;
}

} // namespace Vorn::System
