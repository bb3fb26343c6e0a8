#!/usr/bin/env bash
# Loads the request hand-off (HttpServerManager server -> built-in service over the private
# sockets) and nginx proxy_pass to the library's own HTTP server with wrk (50 keep-alive
# connections) in one run; prints requests/s, p50/p99 and the ratio.
# Usage: bench/http_handoff/run.sh [bench build folder] [seconds]
set -euo pipefail
source "$(dirname "$0")/../support/load.sh"
build_programs handoff_server bench_http

backend_port=$(free_port)
"$build/bin/bench_http" --serve "$backend_port" 64 > "$work/backend.log" &
pids+=($!)
nginx_port=$(free_port)
start_nginx "    upstream backend { server 127.0.0.1:$backend_port; keepalive 64; }
    server {
        listen 127.0.0.1:$nginx_port;
        location / { proxy_pass http://backend; proxy_http_version 1.1; proxy_set_header Connection \"\"; }
    }"
handoff_port=$(free_port)
# The hand-off sockets live in the runtime folder, a tmpfs (/run) on a usual host; where /run is a
# disk folder (containers) the bench keeps them on tmpfs likewise.
if [[ -z "${XDG_RUNTIME_DIR:-}" && "$(stat -f -c %T /run 2>/dev/null)" != tmpfs && -d /dev/shm ]]; then
    export XDG_RUNTIME_DIR="/dev/shm/vorn-bench-$$"
    mkdir -m 0700 "$XDG_RUNTIME_DIR"
    cleanup_paths+=("$XDG_RUNTIME_DIR")
    echo "runtime folder on tmpfs: /dev/shm/vorn-bench-$$"
fi
"$build/bin/handoff_server" --serve "$handoff_port" 64 > "$work/handoff.log" &
pids+=($!)

wait_port "$nginx_port"
wait_port "$handoff_port"
[[ "$(curl -s "http://127.0.0.1:$handoff_port/")" == "Hello, World!" ]] || { echo "unexpected body" >&2; exit 1; }

echo "wrk: $threads threads, $connections keep-alive connections, ${seconds}s each, loopback"
load "$handoff_port" handoff
load "$nginx_port" nginx-proxied
/usr/bin/python3 -c "import sys; v,n=float(sys.argv[1]),float(sys.argv[2]); print(f'ratio hand-off/nginx-proxied: {v/n*100:.1f}% (goal >= 50%)')" \
    "$(cat "$work/handoff.rps")" "$(cat "$work/nginx-proxied.rps")"
