#!/usr/bin/env bash
# Runs every benchmark of a bench build twice, on all cores and pinned to two cores (taskset -c 0,1),
# the HTTP comparison against nginx included, then prints each comparison's ratio beside its goal.
# Usage: scripts/run-benchmarks.sh <bench build folder> [HTTP seconds]
set -euo pipefail
build="$1"
http_seconds="${2:-10}"
root=$(cd "$(dirname "$0")/.." && pwd)
results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT
shopt -s nullglob

run_set() {
    local label="$1"
    shift
    local pin=("$@")
    echo "######## $label"
    for bench in "$build"/bin/bench_*; do
        local name
        name=$(basename "$bench")
        [[ "$name" == bench_http ]] && continue   # a server that bench/http/run.sh drives
        echo "== $name ($label)"
        if [[ "$name" == bench_broker_limits ]]; then
            # A probe with modes of its own, not a Google Benchmark program: it refuses their options.
            "${pin[@]}" "$bench" | tee "$results/$label.$name.txt"
            continue
        fi
        # The JSON comparisons are single-threaded and bound by memory traffic, which a shared or
        # virtual machine disturbs for seconds at a time: they run repeated, the libraries'
        # repetitions interleaved, and are compared by their medians.
        local repeat=()
        [[ "$name" == bench_json ]] && repeat=(--benchmark_repetitions=5 --benchmark_enable_random_interleaving=true)
        # A program that dies is noted for the ratio table, and the others still run.
        local status=0
        "${pin[@]}" "$bench" --benchmark_counters_tabular=true "${repeat[@]}" \
            --benchmark_out="$results/$label.$name.json" --benchmark_out_format=json || status=$?
        if [[ $status -ne 0 ]]; then
            echo "$name failed: exit status $status"
            echo "exit status $status" >"$results/$label.$name.failed"
        fi
    done
    for script in "$root"/bench/*/run.sh "$root"/bench/*.sh; do
        echo "== ${script#"$root"/} ($label)"
        "${pin[@]}" bash "$script" "$build" "$http_seconds" | tee "$results/$label.$(basename "$(dirname "$script")").txt" || echo "${script#"$root"/} failed"
    done
}

run_set all-cores env
if command -v taskset >/dev/null && [[ $(nproc --all) -ge 2 ]]; then
    run_set two-cores taskset -c 0,1
else
    echo "taskset or a second core is missing: no two-core run"
fi

/usr/bin/python3 "$root/scripts/benchmark-ratios.py" "$results"
