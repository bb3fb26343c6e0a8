#!/usr/bin/env bash
# Checks that a clone of the project at another path reuses the compiler cache: the build's
# compiler launcher passes the source tree as ccache's base folder, and with it the same source
# compiled from two different paths is one cache entry.
#   scripts/test-ccache-paths.sh <build dir> <source dir> <ccache>
set -euo pipefail
build=$1
source=$(cd "$2" && pwd)
ccache=$3
fail() { echo "FAILED: $*" >&2; exit 1; }

grep -qF "CCACHE_BASEDIR=$source " "$build/CMakeFiles/rules.ninja" || fail "the compiler launcher does not set CCACHE_BASEDIR"

work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-ccache-XXXXXX")
trap 'rm -rf "$work"' EXIT
export CCACHE_DIR=$work/cache
# A private cache: settings of the caller's cache that would keep it from storing do not apply.
unset CCACHE_DISABLE CCACHE_READONLY CCACHE_RECACHE
for clone in first second; do
    mkdir -p "$work/$clone/inc"
    echo 'int answer();' > "$work/$clone/inc/a.h"
    printf '#include "a.h"\nint answer() { return 42; }\n' > "$work/$clone/a.cpp"
    (cd "$work/$clone" && cmake -E env CCACHE_BASEDIR="$work/$clone" CCACHE_NOHASHDIR=1 \
        "$ccache" g++ -g1 -I"$work/$clone/inc" -c "$work/$clone/a.cpp" -o "$work/$clone/a.o")
done
hits=$("$ccache" --print-stats | awk -F'\t' '$1 == "direct_cache_hit" || $1 == "preprocessed_cache_hit" { n += $2 } END { print n + 0 }')
[[ "$hits" -ge 1 ]] || { "$ccache" -s; fail "the second path missed the cache"; }
echo "A second clone path hits the cache."
