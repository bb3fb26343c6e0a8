#!/usr/bin/env bash
# Runs clang's thread-safety analysis (-Wthread-safety -fsyntax-only) over every translation unit
# of a configured and built folder (its compile_commands.json, g++ flags made clang's), and fails on
# any finding: a member marked VORN_GUARDED_BY used without its lock, a VORN_REQUIRES function
# called without it. Only those warnings are turned on; g++ stays the compiler of the build.
#   scripts/lint-thread-safety.sh [build dir] [parallel jobs]
set -euo pipefail
build=$(realpath "${1:-build}")
jobs=${2:-$(nproc)}
clang=$(command -v clang++-14 || command -v clang++ || true)
clangC=$(command -v clang-14 || command -v clang || true)
if [[ -z $clang || -z $clangC ]]; then
    echo "clang++ is not installed (scripts/install-deps.sh brings clang-14)" >&2
    exit 1
fi
if [[ ! -f $build/compile_commands.json ]]; then
    echo "$build/compile_commands.json is missing: configure and build that folder first" >&2
    exit 1
fi

# One line per unit: its directory, then the clang command (NUL-separated words), as the build
# compiles it but checking only: no output, no precompiled header of g++'s, no g++-only options.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
commands=$work/commands
python3 - "$build/compile_commands.json" "$clang" "$clangC" "$work" >"$commands" <<'EOF'
import json, os, shlex, shutil, sys

units, clang, clang_c, work = json.load(open(sys.argv[1])), sys.argv[2], sys.argv[3], sys.argv[4]
# A forced include with g++'s precompiled form beside it: clang would take that form and fail,
# so it reads a copy of the header that has none.
copies = {}
def plain_header(path):
    if path not in copies and os.path.exists(path + ".gch"):
        copies[path] = os.path.join(work, "header%d.hxx" % len(copies))
        shutil.copy(path, copies[path])
    return copies.get(path, path)

gcc_only = ("-Wno-subobject-linkage", "-fno-semantic-interposition", "-Winvalid-pch")
for unit in units:
    words = unit.get("arguments") or shlex.split(unit["command"])
    # A compiler launcher (ccache) may stand first.
    if "ccache" in words[0]:
        words = words[1:]
    kept, skip = [clang if unit["file"].endswith((".cpp", ".cxx", ".cc")) else clang_c], False
    for word in words[1:]:
        if skip:
            skip = False
        elif kept[-1] == "-include":
            kept.append(plain_header(word))
        elif word in ("-o", "-c"):
            skip = word == "-o"
        elif word in gcc_only or word.startswith("-fpch") or word.endswith(".gch"):
            pass
        else:
            kept.append(word)
    kept += ["-fsyntax-only", "-Wno-everything", "-Wthread-safety", "-Wno-unknown-warning-option"]
    print(unit["directory"] + "\t" + " ".join(shlex.quote(w) for w in kept))
EOF

check() {
    cd "${1%%$'\t'*}" && eval "${1#*$'\t'}"
}
export -f check
count=$(wc -l <"$commands")
findings=$(tr '\n' '\0' <"$commands" | xargs -0 -r -n 1 -P "$jobs" bash -c 'check "$0" 2>&1' || true)
if [[ -n $findings ]]; then
    echo "$findings" >&2
    echo "Thread-safety analysis failed (see above) over $count units" >&2
    exit 1
fi
echo "$count units pass clang's thread-safety analysis"
