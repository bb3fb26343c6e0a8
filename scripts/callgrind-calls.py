#!/usr/bin/env python3
"""Instructions per call of chosen functions, read from callgrind output files.

Usage: scripts/callgrind-calls.py [--label NAME=FILE ...] PATTERN...
       scripts/callgrind-calls.py [--label NAME=FILE ...] --callees PATTERN

Each PATTERN is a regular expression searched in the demangled function names; `CALLER>CALLEE`
counts only the calls CALLEE gets directly from a function CALLER matches. For each pattern and
file it prints the calls, their inclusive instructions (Ir) and the instructions per call, summed
over every function the pattern matches (a function's calls of itself are left out, so a
recursive function counts once per outer call). With several files it prints them side by side
and the ratio of the last to the first. The program's total is printed first. With --callees, what
the functions PATTERN matches call directly, costliest first, per call of them.

The calls and their inclusive costs are callgrind's own call arcs (`calls=` lines): exact counts,
whatever the load of the machine.
"""

import re
import sys
from collections import defaultdict


def read(path):
    """(total Ir, {(caller, callee): [calls, inclusive Ir]}) of one callgrind.out file."""
    names = {"fn": {}, "cfn": {}}
    positions = 1
    event = 0
    arcs = defaultdict(lambda: [0, 0])
    total = 0
    caller = None
    callee = None
    pending = None  # the calls count of a `calls=` line whose cost line comes next

    def name(kind, text):
        # "(id) name" defines a compressed name, "(id)" uses it; fn and cfn share one table.
        match = re.match(r"\((\d+)\)(?: (.*))?$", text)
        if not match:
            return text
        ident, full = match.group(1), match.group(2)
        if full is not None:
            names["fn"][ident] = full
            return full
        return names["fn"].get(ident, "(" + ident + ")")

    with open(path, encoding="utf-8", errors="replace") as lines:
        for line in lines:
            line = line.rstrip("\n")
            if pending is not None:
                fields = line.split()
                cost = int(fields[positions + event]) if len(fields) > positions + event else 0
                if caller != callee:
                    arc = arcs[(caller, callee)]
                    arc[0] += pending
                    arc[1] += cost
                pending = None
                continue
            if line.startswith("positions:"):
                positions = len(line.split()[1:])
            elif line.startswith("events:"):
                events = line.split()[1:]
                event = events.index("Ir") if "Ir" in events else 0
            elif line.startswith("summary:") or line.startswith("totals:"):
                total = max(total, int(line.split()[1 + event]))
            elif line.startswith("fn="):
                caller = name("fn", line[3:])
            elif line.startswith("cfn=") or line.startswith("cfni="):
                callee = name("cfn", line.split("=", 1)[1])
            elif line.startswith("calls="):
                pending = int(line[6:].split()[0])
    return total, arcs


def measure(arcs, pattern):
    """(calls, inclusive Ir) of the functions `pattern` matches."""
    if ">" in pattern:
        outer, inner = pattern.split(">", 1)
        outer_re, inner_re = re.compile(outer), re.compile(inner)
        chosen = [
            arc for (caller, callee), arc in arcs.items() if inner_re.search(callee) and outer_re.search(caller)
        ]
    else:
        inner_re = re.compile(pattern)
        chosen = [arc for (caller, callee), arc in arcs.items() if inner_re.search(callee)]
    return sum(arc[0] for arc in chosen), sum(arc[1] for arc in chosen)


def callees(arcs, pattern):
    """What the functions `pattern` matches call directly: (callee, calls, inclusive Ir), costliest first."""
    outer = re.compile(pattern)
    found = defaultdict(lambda: [0, 0])
    for (caller, callee), (calls, cost) in arcs.items():
        if outer.search(caller):
            found[callee][0] += calls
            found[callee][1] += cost
    return sorted(((callee, c, i) for callee, (c, i) in found.items()), key=lambda row: -row[2])


def main(argv):
    files = []
    patterns = []
    below = None
    args = iter(argv)
    for arg in args:
        if arg == "--callees":
            below = next(args)
        elif arg == "--label":
            label, path = next(args).split("=", 1)
            files.append((label, path))
        else:
            patterns.append(arg)
    if not files:
        print(__doc__, file=sys.stderr)
        return 2
    read_files = [(label, *read(path)) for label, path in files]
    if below is not None:
        # Per call of the function itself: its callees' costs divided by its own calls.
        for label, _, arcs in read_files:
            own, _ = measure(arcs, below)
            print(f"{label}: callees of {below} ({own:,} calls), instructions per call of it")
            for callee, calls, cost in callees(arcs, below)[:40]:
                print(f"  {cost / max(own, 1):10,.0f}  {calls / max(own, 1):6.2f}x  {callee[:150]}")
        return 0
    width = max([len(p) for p in patterns] + [24])
    head = f"{'':{width}}" + "".join(f" | {label:>34}" for label, _, _ in read_files)
    if len(read_files) > 1:
        head += " | ratio"
    print(head)
    print(f"{'calls  Ir  Ir/call':>{width}}")
    row = f"{'total Ir':{width}}" + "".join(f" | {total:>34,}" for _, total, _ in read_files)
    if len(read_files) > 1 and read_files[0][1]:
        row += f" | {read_files[-1][1] / read_files[0][1]:.3f}"
    print(row)
    for pattern in patterns:
        row = f"{pattern:{width}}"
        per_call = []
        for _, _, arcs in read_files:
            calls, cost = measure(arcs, pattern)
            per = cost / calls if calls else 0.0
            per_call.append(per)
            row += f" | {calls:>10,} {cost:>14,} {per:>8,.0f}"
        if len(per_call) > 1 and per_call[0]:
            row += f" | {per_call[-1] / per_call[0]:.3f}"
        print(row)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
