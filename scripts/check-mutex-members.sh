#!/usr/bin/env bash
# Fails when production code declares a std::mutex (or another standard mutex) as a member or a
# variable of its own where none was before: new ones are Vorn::Mutex, whose users the thread-safety
# lint checks once the members it guards say so (VORN_GUARDED_BY). The files below still hold the
# older kind, as many as listed; each moves as it is touched, and the list only shrinks: a file
# with fewer than listed fails too, so that its count is lowered.
#   scripts/check-mutex-members.sh [source dir]
set -euo pipefail
source "$(dirname "$0")/counted-places.sh"
cd "${1:-$(dirname "$0")/..}"

declare -A listed=(
    # The node a check reads through takes the recursive mutex its tree shares, by its interface.
    [libs/cpp/vorn-library/Vorn/Config/SettingCheck.cpp]=1
    [libs/cpp/vorn-library/Vorn/Async/EventLoop/EventLoop.h]=1
    [libs/cpp/vorn-library/Vorn/Async/EventLoop/EventLoopSimple.h]=1
    [libs/cpp/vorn-library/Vorn/Async/EventLoop/MsgQueue.h]=1
    [libs/cpp/vorn-library/Vorn/Async/Threads/Manager.h]=1
    [libs/cpp/vorn-library/Vorn/Async/Threads/Thread.h]=1
    [libs/cpp/vorn-library/Vorn/Cache/StringCache.h]=1
    [libs/cpp/vorn-library/Vorn/Config/Config.h]=1
    [libs/cpp/vorn-library/Vorn/Config/Variables.h]=1
    [libs/cpp/vorn-library/Vorn/Console/SignalThread.cpp]=2
    [libs/cpp/vorn-library/Vorn/Events/Manager.cpp]=1
    [libs/cpp/vorn-library/Vorn/FileSystem/FolderWatchDog.h]=1
    [libs/cpp/vorn-library/Vorn/FileSystem/Path.cpp]=1
    [libs/cpp/vorn-library/Vorn/IPC/detail/SharedHeap.cpp]=1
    [libs/cpp/vorn-library/Vorn/Locale/Vocabulary/Vocabulary.h]=1
    [libs/cpp/vorn-library/Vorn/Log/EventLog.h]=1
    [libs/cpp/vorn-library/Vorn/Log/Exceptions/Logger.cpp]=1
    [libs/cpp/vorn-library/Vorn/Log/LogFile.h]=1
    [libs/cpp/vorn-library/Vorn/Log/LogStdOut.h]=1
    [libs/cpp/vorn-library/Vorn/Log/LogString.h]=1
    [libs/cpp/vorn-library/Vorn/Log/RateLimit.h]=1
    [libs/cpp/vorn-library/Vorn/Net/Ftp/ControlConnection.cpp]=1
    [libs/cpp/vorn-library/Vorn/Net/Ftp/ControlConnection.h]=1
    [libs/cpp/vorn-library/Vorn/Net/HttpClient/Authentication/AccessToken.h]=1
    [libs/cpp/vorn-library/Vorn/Net/Smtp/Server.h]=1
    [libs/cpp/vorn-library/Vorn/Net/Socket/TlsUtils.cpp]=1
    [libs/cpp/vorn-library/Vorn/ObjectPool.h]=1
    [libs/cpp/vorn-library/Vorn/Platform/CallbacksService.h]=1
    [libs/cpp/vorn-library/Vorn/Platform/Plugin.h]=2
    [libs/cpp/vorn-library/Vorn/Platform/PluginEntry.h]=1
    [libs/cpp/vorn-library/Vorn/Platform/Proxy/Messaging/Broker/Proxy.h]=1
    [libs/cpp/vorn-library/Vorn/Platform/Proxy/PlatformLog.h]=1
    [libs/cpp/vorn-library/Vorn/Platform/StartableService.h]=1
    [libs/cpp/vorn-library/Vorn/ServiceLocator.h]=1
    [libs/cpp/vorn-library/Vorn/System/Job.cpp]=1
    [libs/cpp/vorn-library/Vorn/System/OrphanReaper.cpp]=1
    [libs/cpp/vorn-library/Vorn/System/RuntimeDir.cpp]=1
    [libs/cpp/vorn-library/Vorn/System/Spawner.cpp]=1
    [libs/cpp/vorn-library/Vorn/System/UnhandledException.cpp]=1
    [libs/cpp/vorn-library/Vorn/System/UnitFile.cpp]=1
    [libs/cpp/vorn-platform/vorn-platform/VornPlatform/DataStore/DataStoreService.h]=2
    [libs/cpp/vorn-platform/vorn-platform/VornPlatform/Events/PlatformEventsService.h]=1
    [libs/cpp/vorn-platform/vorn-platform/VornPlatform/Messaging/Broker/Manager.h]=2
    [libs/cpp/vorn-platform/vorn-platform/VornPlatform/Messaging/Broker/Service/Service.h]=1
    [libs/cpp/vorn-platform/vorn-platform/VornPlatform/Messaging/Broker/WebSocket/Broker.cpp]=1
    [libs/cpp/vorn-platform/vorn-platform/VornPlatform/Messaging/Client/IClient.h]=1
    [libs/cpp/vorn-platform/vorn-platform/VornPlatform/Messaging/Client/Manager.h]=1
    [libs/cpp/vorn-platform/vorn-platform/VornPlatform/Messaging/Client/Service.h]=1
    [libs/cpp/vorn-platform/vorn-platform/VornPlatform/PlatformLog/LogWriterThread.cpp]=1
    [libs/cpp/vorn-platform/vorn-platform/VornPlatform/PlatformLog/PlatformLog.h]=1
    [libs/cpp/vorn-platform/vorn-platform/VornPlatform/Plugins/Manager.h]=2
    [libs/cpp/vorn-platform/vorn-platform/VornPlatform/Plugins/PluginAbstract.h]=1
    [libs/cpp/vorn-platform/vorn-platform/VornPlatform/Plugins/StartableBuiltInService.h]=1
    [libs/cpp/vorn-platform/vorn-platform/VornPlatform/ResourceMonitoring/Monitor.h]=1
    [libs/cpp/vorn-platform/vorn-platform/VornPlatform/Tasks/TasksService.cpp]=2
    [libs/cpp/vorn-platform/vorn-platform/VornPlatform/Tasks/TasksService.h]=1
    [libs/cpp/vorn-platform/vorn-platform/VornPlatform/WinService.h]=1
)

productionSources
found=$(grep -nE '^[[:space:]]*(mutable[[:space:]]+)?std::(recursive_|shared_|timed_|recursive_timed_)?mutex[[:space:]]+[A-Za-z_][A-Za-z_0-9]*[[:space:]]*(;|\{)' \
    "${files[@]}" | cut -d: -f1,2 || true)

failed=0
compareCounts listed "$found" "standard mutexes" "use Vorn::Mutex and VORN_GUARDED_BY (Vorn/ThreadSafety.h):"
if ((failed)); then
    exit 1
fi
echo "$(grep -c . <<<"$found") standard mutexes left, in the ${#listed[@]} listed files"
