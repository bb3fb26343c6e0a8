#!/usr/bin/env bash
# Times what a new user waits for: a fresh clone's `make test` pinned to two cores, with the
# compiler cache off. Prints the time of the package install, the build and the tests, and the ten
# slowest tests.
#   scripts/time-fresh-clone.sh [--cores 0,1] [--keep] [<repository> [<commit>]]
# The repository defaults to the one holding this script, the commit to its HEAD. The clone goes
# to a temporary folder, removed at the end unless --keep is given. The exit status is make's.
set -euo pipefail

cores=0,1
keep=0
while [[ $# -gt 0 && $1 == --* ]]; do
    case $1 in
    --cores) cores=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    *) echo "usage: $0 [--cores 0,1] [--keep] [<repository> [<commit>]]" >&2; exit 2 ;;
    esac
done
repository=${1:-$(git -C "$(dirname "$0")/.." rev-parse --show-toplevel)}
commit=${2:-$(git -C "$repository" rev-parse HEAD)}
jobs=$(taskset -c "$cores" nproc)

work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-fresh-clone-XXXXXX")
# shellcheck disable=SC2317 # called by the trap
cleanup() {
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
run() { taskset -c "$cores" make --no-print-directory JOBS="$jobs" "$1" > "$work/$1.log" 2>&1; }

echo "Timing $commit on cores $cores ($jobs jobs) in $work/vorn"
status=0
start=$(now)
run deps || status=$?
installed=$(now)
[[ $status -ne 0 ]] || run build || status=$?
built=$(now)
[[ $status -ne 0 ]] || run test || status=$?
tested=$(now)

install_s=$(seconds "$start" "$installed")
build_s=$(seconds "$installed" "$built")
test_s=$(seconds "$built" "$tested")
total_s=$(seconds "$start" "$tested")
echo
printf '%-22s %s\n' "package install" "$(minutes "$install_s")" "build" "$(minutes "$build_s")" \
    "tests (make test)" "$(minutes "$test_s")" "total" "$(minutes "$total_s")"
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
