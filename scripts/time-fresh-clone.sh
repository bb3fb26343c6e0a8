#!/usr/bin/env bash
# Times what a new user waits for: a fresh clone's `make test` pinned to two cores, with the
# compiler cache off. Prints the time of the package install, the build and the tests, and the ten
# slowest tests.
#   scripts/time-fresh-clone.sh [--cores 0,1] [--load] [--ci] [--keep] [<repository> [<commit>]]
# --load runs a busy loop per core beside it, on the same cores (CI's runner is shared with other
# work); --ci times CI's run instead (.ci/run: its build, then the suite on it and the clang check,
# both in the test step) in the same steps.
# The repository defaults to the one holding this script, the commit to its HEAD. The clone goes
# to a temporary folder, removed at the end unless --keep is given. The exit status is make's.
set -euo pipefail

usage="usage: $0 [--cores 0,1] [--load] [--ci] [--keep] [<repository> [<commit>]]"
cores=0,1
keep=0
load=0
ci=0
while [[ $# -gt 0 && $1 == --* ]]; do
    case $1 in
    --cores) cores=$2; shift 2 ;;
    --load) load=1; shift ;;
    --ci) ci=1; shift ;;
    --keep) keep=1; shift ;;
    *) echo "$usage" >&2; exit 2 ;;
    esac
done
repository=${1:-$(git -C "$(dirname "$0")/.." rev-parse --show-toplevel)}
commit=${2:-$(git -C "$repository" rev-parse HEAD)}
jobs=$(taskset -c "$cores" nproc)

work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-fresh-clone-XXXXXX")
loops=()
# shellcheck disable=SC2317 # called by the trap
cleanup() {
    if [[ ${#loops[@]} -gt 0 ]]; then kill "${loops[@]}" 2> /dev/null || true; fi
    if [[ $keep == 1 ]]; then echo "The clone stays in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

now() { date +%s.%N; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.0f", b - a }'; }
minutes() { awk -v s="$1" 'BEGIN { printf "%d min %02d s", s / 60, s % 60 }'; }

git clone --quiet --no-local "$repository" "$work/vorn"
git -C "$work/vorn" checkout --quiet "$commit"
cd "$work/vorn"
# No compiler cache: the build is what a machine that never built the project pays.
export CCACHE_DISABLE=1
if [[ $ci == 1 ]]; then
    # .ci/run passes its variables to the make target it is given; JOBS comes from the environment.
    run() { JOBS="$jobs" taskset -c "$cores" .ci/run "$1" > "$work/$1.log" 2>&1; }
else
    run() { taskset -c "$cores" make --no-print-directory JOBS="$jobs" "$1" > "$work/$1.log" 2>&1; }
fi
# Each step's processor time (user and system, of every process it ran) beside its wall time: on a
# machine shared with other work the wall time swings, the processor time much less.
TIMEFORMAT='%U %S'
timed() { { time run "$1"; } 2> "$work/$1.cpu"; }
cpu() { awk '{ printf "%.0f", $1 + $2 }' "$work/$1.cpu"; }
if [[ $load == 1 ]]; then
    for _ in $(seq "$jobs"); do
        taskset -c "$cores" bash -c 'while :; do :; done' &
        loops+=($!)
    done
fi

echo "Timing $commit$([[ $ci == 1 ]] && echo " (CI's run)") on cores $cores ($jobs jobs$([[ $load == 1 ]] && echo ", beside $jobs busy loops")) in $work/vorn"
status=0
start=$(now)
timed deps || status=$?
installed=$(now)
[[ $status -ne 0 ]] || timed build || status=$?
built=$(now)
[[ $status -ne 0 ]] || timed test || status=$?
tested=$(now)

install_s=$(seconds "$start" "$installed")
build_s=$(seconds "$installed" "$built")
test_s=$(seconds "$built" "$tested")
total_s=$(seconds "$start" "$tested")
echo
printf '%-22s %s\n' "package install" "$(minutes "$install_s")" \
    "build" "$(minutes "$build_s") ($(cpu build 2> /dev/null) s of processor time)" \
    "tests" "$(minutes "$test_s") ($(cpu test 2> /dev/null) s of processor time)" "total" "$(minutes "$total_s")"
echo
echo "Ten slowest tests:"
# ctest's lines: "  12/950 Test  #34: Name ......   Passed    1.23 sec"
sed -n 's/^.*Test *#[0-9]*: \([^ ]*\) .*[[:space:]]\([0-9.]*\) sec$/\2 \1/p' "$work/test.log" \
    | sort -rn | awk 'NR <= 10 { printf "  %8.2f s  %s\n", $1, $2 }'
grep -E '^[0-9]+% tests passed|tests failed' "$work/test.log" || true
if [[ $status -ne 0 ]]; then
    echo "make failed ($status); the end of its output:"
    tail -40 "$work/deps.log" "$work/build.log" "$work/test.log" 2>/dev/null || true
    keep=1
fi
exit $status
