#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a bounded time each.
set -euo pipefail
build="$1"
seconds="$2"
shopt -s nullglob
found=0
for fuzzer in "$build"/bin/fuzz_*; do
    found=1
    name=$(basename "$fuzzer")
    corpus="$build/corpus/$name"
    mkdir -p "$corpus"
    seeds="fuzz/corpus/${name#fuzz_}"
    echo "== $name for ${seconds}s"
    if [[ -d "$seeds" ]]; then
        "$fuzzer" -max_total_time="$seconds" -print_final_stats=1 "$corpus" "$seeds"
    else
        "$fuzzer" -max_total_time="$seconds" -print_final_stats=1 "$corpus"
    fi
done
[[ $found -eq 1 ]] || echo "No fuzz targets built."
