#!/usr/bin/env bash
# Loads the library's HTTP server and nginx with wrk (50 keep-alive connections) in one run and
# prints requests/s, latency percentiles and the ratio of the medians. Both answer a fixed 13-byte
# body on loopback. Usage: bench/http/run.sh [bench build folder] [seconds]
set -euo pipefail
source "$(dirname "$0")/../support/load.sh"
build_programs bench_http

nginx_port=$(free_port)
start_nginx "    server {
        listen 127.0.0.1:$nginx_port;
        default_type text/plain;
        location / { return 200 \"Hello, World!\"; }
    }"

vorn_port=$(free_port)
"$build/bin/bench_http" --serve "$vorn_port" 64 > "$work/vorn.log" &
pids+=($!)

wait_port "$nginx_port"
wait_port "$vorn_port"
[[ "$(curl -s "http://127.0.0.1:$vorn_port/")" == "Hello, World!" ]] || { echo "unexpected body" >&2; exit 1; }

# Both servers are loaded in alternating rounds (the order swapped each round) and the ratio is
# the one of the medians: on a shared or virtual machine one run of each swings by a fifth.
rounds=${HTTP_ROUNDS:-3}
echo "wrk: $threads threads, $connections keep-alive connections, ${seconds}s each, loopback, $rounds rounds"
for round in $(seq "$rounds"); do
    if (( round % 2 )); then
        load "$vorn_port" vorn
        load "$nginx_port" nginx
    else
        load "$nginx_port" nginx
        load "$vorn_port" vorn
    fi
done
/usr/bin/python3 -c "
import statistics, sys
v = statistics.median(float(x) for x in open(sys.argv[1]).read().split())
n = statistics.median(float(x) for x in open(sys.argv[2]).read().split())
print(f'median vorn {v:.2f} req/s, nginx {n:.2f} req/s')
print(f'ratio vorn/nginx: {v/n:.2f}x (goal >= 1x)')" "$work/vorn.rps" "$work/nginx.rps"
