#!/usr/bin/env bash
# Runs a benchmark of this tree beside the same benchmark of an older revision, in one run:
# alternating the two binaries round after round pinned to the same cores, then printing each
# benchmark's median of both and their ratio; or, with -g, counting instructions under callgrind
# (exact whatever the load) and printing the inclusive instructions per call of chosen functions.
#
# Usage: scripts/bench-beside.sh [options] <rev> <bench> [filter] [-- benchmark args...]
#   <rev>     the older revision (anything git rev-parse takes)
#   <bench>   the benchmark program's name without bench_ (tasks, datastore, rpc...)
#   [filter]  --benchmark_filter's regular expression (all when absent)
#   -n N      rounds of the clock comparison (5)
#   -c CORES  cores for taskset (4,5)
#   -g        count instructions under callgrind instead of timing
#   -f REGEX  (with -g, repeatable) a function whose calls to report, as scripts/callgrind-calls.py
#             takes it ("TasksService::addTask", "Service::call>Params::parse")
#   -k        keep the callgrind output files (printed at the end)
#
# The older tree is taken out with git archive (nothing of it is committed or kept in git) into
# build-beside/<rev>/src and built as a Release bench build in build-beside/<rev>/build; this tree's
# benchmark is built in build-bench (BESIDE_NEW_BUILD to use another folder). Both builds are
# incremental: a second run costs only what changed.
#
# The clock comparison reads items_per_second where the benchmark sets it, else its first counter
# of a rate (a name ending in /s: requests/s, connections/s), else real time: for each, "new/old" above 1 means this tree does more a second
# (or takes less time).
set -euo pipefail

rounds=5
cores=4,5
callgrind=false
keep=false
functions=()
while getopts "n:c:gf:k" option; do
    case "$option" in
    n) rounds="$OPTARG" ;;
    c) cores="$OPTARG" ;;
    g) callgrind=true ;;
    f) functions+=("$OPTARG") ;;
    k) keep=true ;;
    *) sed -n '2,28p' "$0" >&2; exit 2 ;;
    esac
done
shift $((OPTIND - 1))
if [[ $# -lt 2 ]]; then
    sed -n '2,28p' "$0" >&2
    exit 2
fi
rev="$1"
bench="$2"
shift 2
filter="."
if [[ $# -gt 0 && "$1" != "--" ]]; then
    filter="$1"
    shift
fi
[[ "${1:-}" == "--" ]] && shift
extra=("$@")

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
full=$(git rev-parse --verify "$rev^{commit}")
short=$(git rev-parse --short "$full")
old_dir="$root/build-beside/$short"
new_build="${BESIDE_NEW_BUILD:-$root/build-bench}"
jobs="${BESIDE_JOBS:-4}"
target="bench_$bench"

configure_and_build() {
    local source="$1" build="$2"
    mkdir -p "$build"
    if [[ ! -f "$build/build.ninja" ]]; then
        cmake -S "$source" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORN_BUILD_TESTS=OFF \
            -DVORN_BUILD_BENCH=ON >"$build/beside-configure.log" 2>&1 ||
            { cat "$build/beside-configure.log" >&2; exit 1; }
    fi
    cmake --build "$build" -j "$jobs" --target "$target" >"$build/beside-build.log" 2>&1 ||
        { tail -n 40 "$build/beside-build.log" >&2; exit 1; }
}

if [[ ! -d "$old_dir/src" ]]; then
    mkdir -p "$old_dir/src"
    git archive "$full" | tar -x -C "$old_dir/src"
fi
echo "building $target of $short in $old_dir/build and of this tree in $new_build" >&2
configure_and_build "$old_dir/src" "$old_dir/build"
configure_and_build "$root" "$new_build"
old_bin="$old_dir/build/bin/$target"
new_bin="$new_build/bin/$target"

results=$(mktemp -d)
if ! $keep; then
    trap 'rm -rf "$results"' EXIT
fi

if $callgrind; then
    for side in old new; do
        bin="${side}_bin"
        echo "callgrind: $side ($target, filter $filter)" >&2
        taskset -c "$cores" valgrind --tool=callgrind --callgrind-out-file="$results/$side.callgrind" \
            "${!bin}" --benchmark_filter="$filter" "${extra[@]}" >"$results/$side.out" 2>"$results/$side.err" ||
            { tail -n 20 "$results/$side.err" >&2; exit 1; }
    done
    echo "instructions (callgrind) of $target, filter $filter: $short against this tree ($(git rev-parse --short HEAD)$(git diff --quiet HEAD || echo '+changes'))"
    python3 "$root/scripts/callgrind-calls.py" --label "old $short=$results/old.callgrind" \
        --label "new=$results/new.callgrind" "${functions[@]}"
    $keep && echo "kept: $results/old.callgrind $results/new.callgrind"
    exit 0
fi

for ((round = 1; round <= rounds; ++round)); do
    # Each side goes first every other round: a trend of the machine's load favours neither.
    order=(old new)
    ((round % 2 == 0)) && order=(new old)
    for side in "${order[@]}"; do
        bin="${side}_bin"
        taskset -c "$cores" "${!bin}" --benchmark_filter="$filter" --benchmark_format=json "${extra[@]}" \
            >"$results/$side.$round.json" 2>"$results/$side.$round.err" ||
            { tail -n 20 "$results/$side.$round.err" >&2; exit 1; }
    done
    echo "round $round of $rounds done" >&2
done

python3 - "$results" "$rounds" "$short" "$cores" <<'EOF'
import json, statistics, sys
results, rounds, short, cores = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]

def figures(path):
    with open(path) as f:
        data = json.load(f)
    out = {}
    for b in data["benchmarks"]:
        if b.get("run_type") == "aggregate":
            continue
        if "items_per_second" in b:
            out[b["name"]] = (b["items_per_second"], "items/s", True)
        elif any(key.endswith("/s") for key in b):
            key = next(key for key in b if key.endswith("/s"))
            out[b["name"]] = (b[key], key, True)
        else:
            out[b["name"]] = (b["real_time"], b.get("time_unit", "ns"), False)
    return out

runs = {side: [figures(f"{results}/{side}.{r}.json") for r in range(1, rounds + 1)] for side in ("old", "new")}
print(f"{rounds} alternating rounds on cores {cores}: {short} (old) against this tree (new); medians")
print(f"{'benchmark':40} {'old':>14} {'new':>14} {'unit':>10} {'new/old':>8}  new ahead")
for name in runs["old"][0]:
    olds = [run[name][0] for run in runs["old"] if name in run]
    news = [run[name][0] for run in runs["new"] if name in run]
    if not olds or not news:
        continue
    unit, higher = runs["old"][0][name][1], runs["old"][0][name][2]
    o, n = statistics.median(olds), statistics.median(news)
    ratio = n / o if higher else o / n
    ahead = sum(1 for a, b in zip(olds, news) if (b > a if higher else b < a))
    print(f"{name:40} {o:14,.1f} {n:14,.1f} {unit:>10} {ratio:8.3f}  {ahead} of {len(news)}")
    print(f"{'':40} old: {', '.join(f'{v:,.0f}' for v in olds)}")
    print(f"{'':40} new: {', '.join(f'{v:,.0f}' for v in news)}")
EOF
