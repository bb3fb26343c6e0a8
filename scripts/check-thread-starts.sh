#!/usr/bin/env bash
# Fails when production code starts a thread any other way than by Vorn::System::LibraryThread,
# which takes whom the thread serves (Vorn::Platform::Caller): a std::thread or std::jthread
# constructed with work, a std::async that may run on a thread of its own, a boost::thread, a
# pthread_create, or a std::thread member or variable given its work where it is declared or in a
# constructor's initializers; or when it tells a thread whom it serves by hand
# (Caller::startThreadAs). A thread nothing told calls as nobody in particular, and a start that
# does not say so leaves a reader to guess which it means. The files below do one of these, as
# many times as listed (a thread started another way says whom it serves as its first step, by
# LibraryThread::prepare); the list only shrinks: a file with fewer than listed fails too.
#   scripts/check-thread-starts.sh [source dir]
set -euo pipefail
source "$(dirname "$0")/counted-places.sh"
cd "${1:-$(dirname "$0")/..}"

declare -A listed=(
    # The helper itself: the thread it starts, and how it tells it whom it serves.
    [libs/cpp/vorn-library/Vorn/System/LibraryThread.cpp]=2
    # The crash watcher runs on a small stack of its own size (pthread attributes).
    [libs/cpp/vorn-platform/vorn-platform/VornPlatform/CrashReporting/CrashReporter.cpp]=1
)

productionSources

# The names of std::thread members and variables declared without their work, in any file (a
# header declares what its source file starts).
members=$(grep -ohE 'std::thread[[:space:]]+[A-Za-z_][A-Za-z_0-9]*[[:space:]]*;' "${files[@]}" |
    sed -E 's/std::thread[[:space:]]+//; s/[[:space:]]*;//' | sort -u | tr '\n' ' ')

# Comments and the text of strings are left out.
starts=$(awk -v memberNames="$members" '
    BEGIN { count = split(memberNames, members, " ") }
    FNR == 1 { inComment = 0 }
    {
        line = $0
        if (inComment) {
            if (index(line, "*/") == 0) next
            line = substr(line, index(line, "*/") + 2)
            inComment = 0
        }
        while (match(line, /\/\*/)) {
            rest = substr(line, RSTART + 2)
            if (index(rest, "*/") == 0) { line = substr(line, 1, RSTART - 1); inComment = 1; break }
            line = substr(line, 1, RSTART - 1) substr(rest, index(rest, "*/") + 2)
        }
        sub(/\/\/.*/, "", line)
        gsub(/"([^"\\]|\\.)*"/, "\"\"", line)
        found = 0
        if (line ~ /std::j?thread[ \t]*[({]/) found = 1
        # A variable given its work ("std::thread watcher(run, ...)"), not a function that returns one.
        if (line ~ /std::j?thread[ \t]+[A-Za-z_][A-Za-z_0-9]*[ \t]*[({]/ && line !~ /(static|inline|virtual)[ \t]+std::j?thread/) found = 1
        if (line ~ /std::jthread/) found = 1
        if (line ~ /std::async[ \t]*\(/ && line !~ /std::async[ \t]*\([ \t]*std::launch::deferred[ \t]*,/) found = 1
        if (line ~ /boost::thread([^_A-Za-z0-9]|$)/) found = 1
        if (line ~ /pthread_create[ \t]*\(/) found = 1
        # A thread told whom it serves by hand, where the helper does it.
        if (line ~ /startThreadAs[ \t]*\(/ && line !~ /void[ \t]/) found = 1
        for (i = 1; i <= count; ++i) {
            # A member given its work in a constructor'"'"'s initializers: ": m_thread([...".
            if (match(line, "(^|[:,][ \t]*)" members[i] "[ \t]*[({][ \t]*\\[")) found = 1
        }
        if (found) print FILENAME ":" FNR
    }
' "${files[@]}")

failed=0
compareCounts listed "$starts" "thread starts" \
    "start it by Vorn::System::LibraryThread::start, saying whom it serves (Vorn/System/LibraryThread.h):"
if ((failed)); then
    exit 1
fi
echo "every thread start says whom it serves ($(grep -c . <<<"$starts") started another way, in the ${#listed[@]} listed files)"
