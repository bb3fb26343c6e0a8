#!/usr/bin/env bash
# Checks that CI's one build (the Checked build .ci/run makes, the folder given) still holds every
# check CI relies on, as its compile database shows: each C and C++ source of the tree (all but the
# clang-only fuzz targets) compiled on its own, not inside a batch, optimised as shipped (-O3) with
# the libraries' assertions kept (no NDEBUG) and warnings as errors; the benchmarks among them; and
# the installed headers compiled each as a first include (the header check, in its own batches).
#   scripts/test-ci-build.sh <build dir> <source dir>
set -euo pipefail
build=$1
source=$(cd "$2" && pwd)
if ! git -C "$source" rev-parse --is-inside-work-tree > /dev/null 2>&1; then
    echo "not a git work tree: the tree's sources are not known" >&2
    exit 1
fi
python3 - "$build/compile_commands.json" "$source" << 'EOF'
import json, os, shlex, subprocess, sys

database, source = sys.argv[1], sys.argv[2]
entries = json.load(open(database))
faults = []
compiled = set()
header_checks = 0
for entry in entries:
    path = entry["file"]
    words = shlex.split(entry["command"]) if "command" in entry else entry["arguments"]
    name = os.path.relpath(path, source)
    if "/VornHeaderCheck.dir/" in path:
        header_checks += 1
    elif "/Unity/unity_" in path:
        faults.append(f"{name}: a batch of sources; each source compiles on its own here")
    compiled.add(os.path.normpath(path))
    if "-O3" not in words:
        faults.append(f"{name}: not optimised as shipped (no -O3)")
    if "-DNDEBUG" in words:
        faults.append(f"{name}: compiled with NDEBUG: the libraries' assertions are off")
    if "-Werror" not in words:
        faults.append(f"{name}: warnings are not errors")
tracked = subprocess.run(["git", "-C", source, "ls-files", "--cached", "--others", "--exclude-standard", "--", "*.c", "*.cpp"],
                         check=True, capture_output=True, text=True).stdout.split("\n")
for name in tracked:
    if name and not name.startswith("fuzz/") and os.path.normpath(os.path.join(source, name)) not in compiled:
        faults.append(f"{name}: not compiled in this build")
if header_checks == 0:
    faults.append("the header check (VornHeaderCheck) is not built")
for fault in faults:
    print("FAILED:", fault, file=sys.stderr)
if faults:
    sys.exit(1)
print(f"{len(compiled)} sources compiled each on its own, optimised, assertions kept, warnings as errors;"
      f" {header_checks} header-check batches")
EOF
