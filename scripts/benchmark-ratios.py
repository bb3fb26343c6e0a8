#!/usr/bin/env python3
"""Prints each comparison of a benchmark run beside its goal, per core set.

Reads the Google Benchmark JSON files (<label>.bench_<name>.json) and the HTTP script's output
(<label>.http.txt) that scripts/run-benchmarks.sh leaves in one folder. Every figure is
ours relative to the peer in the same run: above 1 means faster than the peer."""
import json
import re
import sys
from pathlib import Path

folder = Path(sys.argv[1])
failed = {}  # (label, program) -> why its figures are missing


def load(label, program):
    """The program's benchmarks; none, noted in `failed`, when its output is cut or not JSON (the
    program died during a run) or a benchmark in it reports an error."""
    path = folder / f"{label}.{program}.json"
    if not path.exists():
        return []
    try:
        benchmarks = json.loads(path.read_text()).get("benchmarks", [])
    except (ValueError, AttributeError) as e:
        failed[(label, program)] = f"its output is cut or not JSON ({e})"
        return []
    errors = [b["name"] for b in benchmarks if b.get("error_occurred")]
    if errors:
        failed[(label, program)] = "error in " + ", ".join(errors)
    return [b for b in benchmarks if not b.get("error_occurred")]


def find(benchmarks, prefix):
    """The benchmark's median over its repetitions where it was repeated, else its one run."""
    for b in benchmarks:
        if b["name"] == prefix + "_median":
            return b
    for b in benchmarks:
        if b["name"] == prefix or b["name"].startswith(prefix + "/"):
            return b
    return None


def per_second(entry):
    return entry.get("items_per_second") if entry else None


def seconds(entry):
    if not entry:
        return None
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[entry.get("time_unit", "ns")]
    return entry["real_time"] * scale


def ratios(label):
    rows = []
    tasks = load(label, "bench_tasks")
    engine = per_second(find(tasks, "BM_TaskEngine_Queue"))
    asio = per_second(find(tasks, "BM_Asio_Post/100000"))
    rows.append(("task engine, 100,000 empty tasks, 8 workers", "asio::thread_pool",
                 engine / asio if engine and asio else None, 0.3))
    bus = per_second(find(tasks, "BM_TaskEngine_ThroughBus"))
    rows.append(("task engine through the bus, 100,000 tasks", "task engine direct",
                 bus / engine if bus and engine else None, 0.5))
    tcp = find(load(label, "bench_tcp"), "BM_TcpEcho/250")
    ours = tcp.get("tcpserver_rt/s") if tcp else None
    peer = tcp.get("asio_rt/s") if tcp else None
    rows.append(("TCP echo, 250 connections", "plain Asio echo", ours / peer if ours and peer else None, 1.0))
    http = folder / f"{label}.http.txt"
    figure = None
    if http.exists():
        found = re.search(r"ratio vorn/nginx: ([0-9.]+)x", http.read_text())
        figure = float(found.group(1)) if found else None
    rows.append(("HTTP, 13-byte reply, wrk, 50 connections", "nginx", figure, 1.0))
    json_benches = load(label, "bench_json")
    documents = [("292 B", "doc:0"), ("51 KB", "doc:1"), ("5 MB", "doc:2")]
    json_rows = [(f"JSON parse, {size} document", f"VornParse/{doc}", f"RapidJsonParse/{doc}", "RapidJSON DOM", 1.2)
                 for size, doc in documents]
    json_rows += [(f"JSON write, {size} document", f"VornWrite/{doc}", f"RapidJsonWrite/{doc}", "RapidJSON", 1.2)
                  for size, doc in documents]
    json_rows.append(("JSON write, 5 MB document", "VornWrite/doc:2", "NlohmannWrite/doc:2", "nlohmann", 2.0))
    for what, ours_name, peer_name, peer, goal in json_rows:
        ours_time = seconds(find(json_benches, ours_name))
        peer_time = seconds(find(json_benches, peer_name))
        rows.append((what, peer, peer_time / ours_time if ours_time and peer_time else None, goal))
    broker = load(label, "bench_broker")
    ours = mean_counter(broker, "VornBroker", "deliveries_per_s")
    peer = mean_counter(broker, "NatsServer", "deliveries_per_s")
    rows.append(("broker fan-out, 100 WebSocket subscribers", "nats-server", ours / peer if ours and peer else None, 1.0))
    return rows


def mean_counter(benchmarks, prefix, counter):
    """The mean of a counter over every run of one benchmark (a first run and its "again")."""
    values = [b[counter] for b in benchmarks if b["name"].startswith(prefix + "/") and counter in b]
    return sum(values) / len(values) if values else None


labels = sorted({p.name.split(".")[0] for p in folder.iterdir()}, reverse=False)
for path in folder.glob("*.failed"):
    label, program = path.name.split(".")[:2]
    failed.setdefault((label, program), path.read_text().strip())
print()
print(f"{'path':45} {'peer':20} {'cores':10} {'ratio':>8} {'goal':>7}  met")
for label in labels:
    for what, peer, figure, goal in ratios(label):
        shown = f"{figure:.2f}x" if figure is not None else "n/a"
        met = "yes" if figure is not None and figure >= goal else "no"
        print(f"{what:45} {peer:20} {label:10} {shown:>8} {'>= ' + format(goal, 'g') + 'x':>7}  {met}")
for (label, program), why in sorted(failed.items()):
    print(f"{program} ({label}) failed: {why}; its figures are n/a")
