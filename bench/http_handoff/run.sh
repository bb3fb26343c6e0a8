#!/usr/bin/env bash
# Loads the request hand-off (HttpServerManager server -> built-in service over the private
# sockets) and nginx proxy_pass to the library's own HTTP server with wrk (50 keep-alive
# connections) in one run; prints requests/s, p50/p99 and the ratio.
# Usage: bench/http_handoff/run.sh [bench build folder] [seconds]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-bench}
seconds=${2:-10}
connections=50
threads=4

if [[ ! -x "$build/bin/handoff_server" || ! -x "$build/bin/bench_http" ]]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORN_BUILD_TESTS=OFF -DVORN_BUILD_BENCH=ON >/dev/null
    cmake --build "$build" --target handoff_server bench_http >/dev/null
fi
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

backend_port=$(free_port)
"$build/bin/bench_http" --serve "$backend_port" 64 > "$work/backend.log" &
pids+=($!)
nginx_port=$(free_port)
mkdir -p "$work/nginx/logs" "$work/nginx/tmp"
user_line=""
[[ $(id -u) -eq 0 ]] && user_line="user nobody nogroup;"
cat > "$work/nginx/nginx.conf" <<CONF
$user_line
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
    upstream backend { server 127.0.0.1:$backend_port; keepalive 64; }
    server {
        listen 127.0.0.1:$nginx_port;
        location / { proxy_pass http://backend; proxy_http_version 1.1; proxy_set_header Connection ""; }
    }
}
CONF
/usr/sbin/nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/logs/error.log" -g 'daemon off;' &
pids+=($!)
handoff_port=$(free_port)
"$build/bin/handoff_server" --serve "$handoff_port" 64 > "$work/handoff.log" &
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
wait_port "$handoff_port"
[[ "$(curl -s "http://127.0.0.1:$handoff_port/")" == "Hello, World!" ]] || { echo "unexpected body" >&2; exit 1; }

load() {
    wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency "http://127.0.0.1:$1/" > "$work/$2.txt"
    local rps p50 p99
    rps=$(awk '/^Requests\/sec/ {print $2}' "$work/$2.txt")
    p50=$(awk '$1=="50%" {print $2}' "$work/$2.txt")
    p99=$(awk '$1=="99%" {print $2}' "$work/$2.txt")
    printf '%-14s %12s req/s   p50 %-9s p99 %-9s\n' "$2" "$rps" "$p50" "$p99"
    echo "$rps" > "$work/$2.rps"
}
echo "wrk: $threads threads, $connections keep-alive connections, ${seconds}s each, loopback"
load "$handoff_port" handoff
load "$nginx_port" nginx-proxied
/usr/bin/python3 -c "import sys; v,n=float(sys.argv[1]),float(sys.argv[2]); print(f'ratio hand-off/nginx-proxied: {v/n*100:.1f}% (goal >= 50%)')" \
    "$(cat "$work/handoff.rps")" "$(cat "$work/nginx-proxied.rps")"
