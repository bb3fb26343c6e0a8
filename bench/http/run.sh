#!/usr/bin/env bash
# Loads the library's HTTP server and nginx with wrk (50 keep-alive connections) in one run and
# prints requests/s, latency percentiles and the ratio of the medians. Both answer a fixed 13-byte
# body on loopback. Usage: bench/http/run.sh [bench build folder] [seconds]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-bench}
seconds=${2:-10}
connections=50
threads=4

if [[ ! -x "$build/bin/bench_http" ]]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORN_BUILD_TESTS=OFF -DVORN_BUILD_BENCH=ON >/dev/null
    cmake --build "$build" --target bench_http >/dev/null
fi
for tool in wrk /usr/sbin/nginx; do
    command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

free_port() {
    /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

nginx_port=$(free_port)
mkdir -p "$work/nginx/logs" "$work/nginx/tmp"
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path $work/nginx/tmp/body;
    proxy_temp_path $work/nginx/tmp/proxy;
    fastcgi_temp_path $work/nginx/tmp/fastcgi;
    uwsgi_temp_path $work/nginx/tmp/uwsgi;
    scgi_temp_path $work/nginx/tmp/scgi;
    keepalive_requests 100000000;
    server {
        listen 127.0.0.1:$nginx_port;
        default_type text/plain;
        location / { return 200 "Hello, World!"; }
    }
}
CONF
/usr/sbin/nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/logs/error.log" -g 'daemon off;' &
pids+=($!)

vorn_port=$(free_port)
"$build/bin/bench_http" --serve "$vorn_port" 64 > "$work/vorn.log" &
pids+=($!)

wait_port() {
    for _ in $(seq 100); do
        if curl -s -o /dev/null "http://127.0.0.1:$1/"; then return 0; fi
        sleep 0.1
    done
    echo "nothing answers on port $1" >&2
    exit 1
}
wait_port "$nginx_port"
wait_port "$vorn_port"
[[ "$(curl -s "http://127.0.0.1:$vorn_port/")" == "Hello, World!" ]] || { echo "unexpected body" >&2; exit 1; }

load() {
    wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency "http://127.0.0.1:$1/" > "$work/$2.txt"
    local rps p50 p90 p99
    rps=$(awk '/^Requests\/sec/ {print $2}' "$work/$2.txt")
    p50=$(awk '$1=="50%" {print $2}' "$work/$2.txt")
    p90=$(awk '$1=="90%" {print $2}' "$work/$2.txt")
    p99=$(awk '$1=="99%" {print $2}' "$work/$2.txt")
    printf '%-8s %12s req/s   p50 %-9s p90 %-9s p99 %-9s\n' "$2" "$rps" "$p50" "$p90" "$p99"
    echo "$rps" >> "$work/$2.rps"
}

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
