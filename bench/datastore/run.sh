#!/usr/bin/env bash
# Builds and runs the data-store benchmark alone, in Release: the store directly, from a plug-in
# through the bus, and redis-server driven by redis-benchmark in the same run; the last table gives
# operations/s and the ratios to Redis. `make bench` runs it with every other benchmark.
set -euo pipefail
cd "$(dirname "$0")/../.."
jobs="${JOBS:-3}"
bash scripts/install-deps.sh --bench
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORN_BUILD_TESTS=OFF -DVORN_BUILD_BENCH=ON > /dev/null
cmake --build build-bench -j "$jobs" --target bench_datastore
exec build-bench/bin/bench_datastore --benchmark_counters_tabular=true "$@"
