#!/usr/bin/env bash
# Fails when a tracked C or C++ file is not as clang-format (with the tree's .clang-format) would
# write it, naming each such file. The tree was formatted once; this keeps it so.
#   scripts/check-format.sh [source dir]
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"
formatter=$(command -v clang-format-14 || command -v clang-format || true)
if [[ -z $formatter ]]; then
    echo "clang-format is not installed (scripts/install-deps.sh brings it)" >&2
    exit 1
fi
# A file in the index or the working tree, as git sees it; deleted ones are gone from both.
files=()
while IFS= read -r -d '' file; do
    [[ -e $file ]] && files+=("$file")
done < <(git ls-files -z --cached --others --exclude-standard -- '*.c' '*.cpp' '*.h' '*.hpp')
if ((${#files[@]} == 0)); then
    echo "no C or C++ files found" >&2
    exit 1
fi
# The formatter's exit status is not needed: each file it would change is named in an error line.
unformatted=$(printf '%s\0' "${files[@]}" |
    { xargs -0 -r -n 64 -P "$(nproc)" "$formatter" --dry-run --Werror 2>&1 || true; } |
    sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: .*/\1/p' | sort -u)
if [[ -n $unformatted ]]; then
    echo "These files are not formatted (run: clang-format -i <file>):" >&2
    echo "$unformatted" >&2
    exit 1
fi
echo "${#files[@]} files formatted as .clang-format says"
