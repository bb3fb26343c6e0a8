#!/usr/bin/env bash
# Runs every benchmark program of a bench build, one after the other.
set -euo pipefail
build="$1"
shopt -s nullglob
found=0
for bench in "$build"/bin/bench_*; do
    found=1
    echo "== $(basename "$bench")"
    "$bench" --benchmark_counters_tabular=true
done
for script in bench/*.sh; do
    found=1
    echo "== $(basename "$script")"
    bash "$script" "$build"
done
[[ $found -eq 1 ]] || echo "No benchmarks built."
