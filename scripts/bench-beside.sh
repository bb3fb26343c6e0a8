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
# (or takes less time). Each figure is printed with its range over the rounds, and the ratio with the
# range of the rounds' own ratios (round r of the new side against round r of the old): where those
# straddle 1, or the two sides' ranges overlap, the load of the machine moved the figures more than
# the change did, and the line says the ratio is not told from 1.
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


def number(value):
    return f"{value:,.0f}" if abs(value) >= 100 else f"{value:,.3g}"


def verdict(low, high, overlap):
    # A ratio is drawn only where every round says the same and the two sides' ranges stay apart.
    if low > 1 and not overlap:
        return "new ahead"
    if high < 1 and not overlap:
        return "new behind"
    if low > 1 or high < 1:
        return "same way each round; ranges overlap"
    return "not told from 1"


print(f"{rounds} alternating rounds on cores {cores}: {short} (old) against this tree (new)")
print("each side: median [min-max over the rounds]; new/old: the ratio of the medians [min-max of the rounds' own")
print("ratios]; a ratio whose rounds' ratios straddle 1, or whose sides' ranges overlap, is not told from 1")
for name in runs["old"][0]:
    pairs = [(old[name][0], new[name][0]) for old, new in zip(runs["old"], runs["new"]) if name in old and name in new]
    if not pairs:
        continue
    olds = [o for o, _ in pairs]
    news = [n for _, n in pairs]
    unit, higher = runs["old"][0][name][1], runs["old"][0][name][2]
    o, n = statistics.median(olds), statistics.median(news)

    def ratio(old, new):
        return new / old if higher else old / new

    each = [ratio(a, b) for a, b in pairs]
    low, high = min(each), max(each)
    overlap = min(olds) <= max(news) and min(news) <= max(olds)
    ahead = sum(1 for value in each if value > 1)
    print(f"{name}  ({unit}, {'higher' if higher else 'lower'} is better)")
    print(f"  old {number(o)} [{number(min(olds))}-{number(max(olds))}]"
          f"  new {number(n)} [{number(min(news))}-{number(max(news))}]")
    print(f"  new/old {ratio(o, n):.3f} [{low:.3f}-{high:.3f}]  new ahead in {ahead} of {len(pairs)}: "
          f"{verdict(low, high, overlap)}")
    print(f"  old: {', '.join(number(v) for v in olds)}")
    print(f"  new: {', '.join(number(v) for v in news)}")
EOF
