#!/usr/bin/env bash
# Runs the host on the sample configuration, with its data path under the build folder.
set -euo pipefail
build="$1"
config="$2"
host="$build/bin/VornPlatform"
if [[ ! -x "$host" ]]; then
    echo "The library is built; the host program VornPlatform is not built yet."
    exit 0
fi
export VORN_DATA_PATH="${VORN_DATA_PATH:-$(cd "$build" && pwd)/data}"
mkdir -p "$VORN_DATA_PATH"
if [[ -t 0 ]]; then
    # Ctrl+C is meant for the host alone: run it as the terminal's foreground job, so make and this
    # script do not get the signal too (make would report 130 after the host stopped cleanly).
    set -m
    "$host" app -c "$config" &
    fg %1
else
    exec "$host" app -c "$config"
fi
