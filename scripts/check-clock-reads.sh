#!/usr/bin/env bash
# Fails when production code reads the steady or system clock itself (`steady_clock::now()`,
# `system_clock::now()`, `Alias::now()` for a local alias or typedef of a clock, clock_gettime or
# gettimeofday) outside the files named below, or more often in a named file than it says. Code
# with periods, limits, expiry and back-off reads Vorn::TimeSource, so that tests drive it with
# ManualClock instead of waiting; a new direct read either goes there or joins this list with its
# reason. A listed file that no longer reads the clock, or reads it less often, fails too, so the
# list only shrinks.
#   scripts/check-clock-reads.sh [source dir]
set -euo pipefail
source "$(dirname "$0")/counted-places.sh"
cd "${1:-$(dirname "$0")/..}"

declare -A mayRead=(
    # The clocks themselves.
    [libs/cpp/vorn-library/Vorn/TimeSource.cpp]="the system's clocks behind TimeSource::real()"
    [libs/cpp/vorn-library/Vorn/DateTime.cpp]="DateTime::now(), the calendar value's own reading"
    [libs/cpp/vorn-library/Vorn/TimeZone.cpp]="a zone's local now and today, calendar conversions"
    [libs/cpp/vorn-library/Vorn/System/SystemInfo.cpp]="the system's tick count and time, as the platform reports them"
    # Seeds and unique names: no period or limit.
    [libs/cpp/vorn-library/Vorn/App.cpp]="seed of the C random numbers"
    [libs/cpp/vorn-library/Vorn/FileSystem/Path.cpp]="part of a temporary file's unique name"
    # Wait primitives: they block in the kernel or a condition variable until a real-time deadline.
    [libs/cpp/vorn-library/Vorn/Async/SyncEvent.h]="condition-variable deadline"
    [libs/cpp/vorn-library/Vorn/Async/Event.cpp]="poll() deadline of the event's descriptor"
    [libs/cpp/vorn-library/Vorn/Async/Threads/BriefWait.h]="bounded spin before a thread sleeps"
    [libs/cpp/vorn-platform/vorn-platform/VornPlatform/DataStore/StoreThread.h]="microsecond spin before a sleep"
    [libs/cpp/vorn-platform/vorn-platform/VornPlatform/DataStore/StoreThread.cpp]="microsecond spin before a sleep"
    [libs/cpp/vorn-library/Vorn/Log/Exceptions/MemoryMutex.cpp]="owner time stamp of a cross-process lock word"
    [libs/cpp/vorn-library/Vorn/Data/RegistryStore.cpp]="file-lock wait of the registry, between processes"
    # Socket and pipe deadlines: each becomes a poll()/SO_RCVTIMEO timeout in real time.
    [libs/cpp/vorn-library/Vorn/Net/Socket/detail/SocketCore.h]="socket operation deadlines"
    [libs/cpp/vorn-library/Vorn/Net/Socket/SocketInputStream.cpp]="socket read deadline and minimum rate"
    [libs/cpp/vorn-library/Vorn/Net/Ftp/ControlConnection.cpp]="grace for a data connection whose handshake is still in the kernel (its timeout is on TimeSource)"
    [libs/cpp/vorn-library/Vorn/Net/Socket/PassiveSocket.cpp]="accept wait handed to poll: its caller decides the limit on its own clock and hands down what is left"
    [libs/cpp/vorn-library/Vorn/Net/detail/LineReader.h]="socket read deadline of a line"
    [libs/cpp/vorn-library/Vorn/Net/Icmp.cpp]="raw socket reply deadline"
    [libs/cpp/vorn-library/Vorn/Net/HttpClient/Client.cpp]="socket deadlines of a request"
    [libs/cpp/vorn-library/Vorn/Net/HttpServer/Connection.cpp]="socket deadlines of a request, debug timing"
    [libs/cpp/vorn-library/Vorn/Snmp/SessionAgentpp.cpp]="select() deadline of an SNMP reply"
    [libs/cpp/vorn-library/Vorn/Async/ProcessCaller.cpp]="pipe deadlines of a child's reply"
    [libs/cpp/vorn-library/Vorn/Async/ProcessPool/ProcessWorker.cpp]="channel deadlines of a worker's reply"
    [libs/cpp/vorn-platform/vorn-platform/VornPlatform/Http/RequestHandler.cpp]="socket deadlines of a hand-off, and the read-ahead's patience with a client that takes nothing, between its real-time waits on the client's acknowledgements"
    [libs/cpp/vorn-library/Vorn/System/OrphanReaper.cpp]="pidfd poll deadline of the last stop, process-wide"
    # Time stamps that decide no limit.
    [libs/cpp/vorn-library/Vorn/Uuid.cpp]="time field of a time-based UUID"
    [libs/cpp/vorn-library/Vorn/Async/EventLoop/EventLoopSimple.cpp]="tick stamps of queued events"
    [libs/cpp/vorn-platform/vorn-platform/VornPlatform/PlatformLog/PlatformLog.cpp]="time stamp of a log record"
    [libs/cpp/vorn-platform/vorn-platform/VornPlatform/Plugins/ServiceProxy.cpp]="call duration for the metrics"
    [libs/cpp/vorn-library/Vorn/System/Resources/Monitor.cpp]="sampling intervals of CPU rates"
    [libs/cpp/vorn-platform/vorn-platform/VornPlatform/Messaging/Broker/WebSocket/detail/GatherWindow.cpp]="gathering window of the broker's sends: batching in real time, no limit on a client"
    [libs/cpp/vorn-platform/vorn-platform/VornPlatform/CrashReporting/CoreWriter.cpp]="runs in a crashing process"
    # Not moved yet: each decides a limit and belongs on TimeSource, together with the real-time
    # waits its times meet (they move as one, or a hand-moved clock would disagree with them).
)

# Production code: everything tracked but the tests, benchmarks and fuzz targets.
productionSources

# "file:line" of each read, comments left out; an alias is `using Name = ...steady_clock;`.
reads=$(awk '
    FNR == 1 { split("", alias) }
    {
        line = $0
        sub(/\/\/.*/, "", line)
        if (match(line, /using[ \t]+[A-Za-z_][A-Za-z_0-9]*[ \t]*=[ \t]*(std::)?(chrono::)?(steady|system|high_resolution)_clock[ \t]*;/)) {
            name = substr(line, RSTART, RLENGTH)
            sub(/^using[ \t]+/, "", name)
            sub(/[ \t]*=.*/, "", name)
            alias[name] = 1
        }
        if (match(line, /typedef[ \t]+(std::)?(chrono::)?(steady|system|high_resolution)_clock[ \t]+[A-Za-z_][A-Za-z_0-9]*[ \t]*;/)) {
            name = substr(line, RSTART, RLENGTH)
            sub(/[ \t]*;$/, "", name)
            sub(/.*[ \t]/, "", name)
            alias[name] = 1
        }
        found = line ~ /(steady|system|high_resolution)_clock::now[ \t]*\(/ || line ~ /(^|[^A-Za-z0-9_])(clock_gettime|gettimeofday)[ \t]*\(/
        for (a in alias) {
            if (line ~ ("(^|[^A-Za-z0-9_:])" a "::now[ \t]*\\(")) {
                found = 1
            }
        }
        if (found) {
            print FILENAME ":" FNR
        }
    }' "${files[@]}")

# The reads each listed file has: a new one in a listed file fails as one in any other file does.
declare -A expected=(
    [libs/cpp/vorn-library/Vorn/App.cpp]=1
    [libs/cpp/vorn-library/Vorn/Async/Event.cpp]=2
    [libs/cpp/vorn-library/Vorn/Async/EventLoop/EventLoopSimple.cpp]=1
    [libs/cpp/vorn-library/Vorn/Async/ProcessCaller.cpp]=4
    [libs/cpp/vorn-library/Vorn/Async/ProcessPool/ProcessWorker.cpp]=6
    [libs/cpp/vorn-library/Vorn/Async/SyncEvent.h]=1
    [libs/cpp/vorn-library/Vorn/Async/Threads/BriefWait.h]=4
    [libs/cpp/vorn-library/Vorn/Data/RegistryStore.cpp]=2
    [libs/cpp/vorn-library/Vorn/DateTime.cpp]=4
    [libs/cpp/vorn-library/Vorn/FileSystem/Path.cpp]=1
    [libs/cpp/vorn-library/Vorn/Log/Exceptions/MemoryMutex.cpp]=1
    [libs/cpp/vorn-library/Vorn/Net/Ftp/ControlConnection.cpp]=2
    [libs/cpp/vorn-library/Vorn/Net/HttpClient/Client.cpp]=1
    [libs/cpp/vorn-library/Vorn/Net/HttpServer/Connection.cpp]=4
    [libs/cpp/vorn-library/Vorn/Net/Icmp.cpp]=2
    [libs/cpp/vorn-library/Vorn/Net/Socket/PassiveSocket.cpp]=2
    [libs/cpp/vorn-library/Vorn/Net/Socket/SocketInputStream.cpp]=2
    [libs/cpp/vorn-library/Vorn/Net/Socket/detail/SocketCore.h]=4
    [libs/cpp/vorn-library/Vorn/Net/detail/LineReader.h]=2
    [libs/cpp/vorn-library/Vorn/Snmp/SessionAgentpp.cpp]=2
    [libs/cpp/vorn-library/Vorn/System/OrphanReaper.cpp]=3
    [libs/cpp/vorn-library/Vorn/System/Resources/Monitor.cpp]=5
    [libs/cpp/vorn-library/Vorn/System/SystemInfo.cpp]=2
    [libs/cpp/vorn-library/Vorn/TimeSource.cpp]=2
    [libs/cpp/vorn-library/Vorn/TimeZone.cpp]=2
    [libs/cpp/vorn-library/Vorn/Uuid.cpp]=1
    [libs/cpp/vorn-platform/vorn-platform/VornPlatform/CrashReporting/CoreWriter.cpp]=2
    [libs/cpp/vorn-platform/vorn-platform/VornPlatform/DataStore/StoreThread.cpp]=2
    [libs/cpp/vorn-platform/vorn-platform/VornPlatform/DataStore/StoreThread.h]=2
    [libs/cpp/vorn-platform/vorn-platform/VornPlatform/Http/RequestHandler.cpp]=12
    [libs/cpp/vorn-platform/vorn-platform/VornPlatform/Messaging/Broker/WebSocket/detail/GatherWindow.cpp]=2
    [libs/cpp/vorn-platform/vorn-platform/VornPlatform/PlatformLog/PlatformLog.cpp]=1
    [libs/cpp/vorn-platform/vorn-platform/VornPlatform/Plugins/ServiceProxy.cpp]=2
)

failed=0
unlisted=$(grep -v -F -f <(printf '%s:\n' "${!mayRead[@]}") <<<"$reads" || true)
if [[ -n $unlisted ]]; then
    echo "These lines read the clock directly; read Vorn::TimeSource instead (or list the file in $0 with why):" >&2
    echo "$unlisted" >&2
    failed=1
fi
for file in "${!mayRead[@]}"; do
    if ! grep -q -F "$file:" <<<"$reads"; then
        echo "$file no longer reads the clock: take it off the list in $0" >&2
        failed=1
    elif [[ -z ${expected[$file]:-} ]]; then
        echo "$file has no count of its reads in $0" >&2
        failed=1
    fi
done
listedReads=$(grep -F -f <(printf '%s:\n' "${!mayRead[@]}") <<<"$reads" || true)
compareCounts expected "$listedReads" "clock reads" \
    "read Vorn::TimeSource for the new one (or raise the count in $0 with why):"
if ((failed)); then
    exit 1
fi
echo "$(wc -l <<<"$reads") clock reads, all in the ${#mayRead[@]} listed files"
