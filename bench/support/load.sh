# What the run.sh scripts that load a server and nginx with wrk share; sourced by them, it reads
# their arguments: [bench build folder] [seconds].
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${1:-$root/build-bench}
seconds=${2:-10}
connections=50
threads=4

# Builds the named programs of the bench build folder where one is missing.
build_programs() {
    local program
    for program in "$@"; do
        if [[ ! -x "$build/bin/$program" ]]; then
            cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORN_BUILD_TESTS=OFF \
                -DVORN_BUILD_BENCH=ON >/dev/null
            cmake --build "$build" --target "$@" >/dev/null
            return
        fi
    done
}

for tool in wrk /usr/sbin/nginx curl; do
    command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

free_port() {
    /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# A work folder, and every process started in the background with `pids+=($!)`: all gone when
# the script ends, with the folders named in `cleanup_paths`.
work=$(mktemp -d)
pids=()
cleanup_paths=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work" "${cleanup_paths[@]}"
}
trap cleanup EXIT

# Starts nginx in $work/nginx with the given text inside its http block (the server and any
# upstream), all temporary files in the work folder.
start_nginx() {
    local user_line=""
    [[ $(id -u) -eq 0 ]] && user_line="user nobody nogroup;"
    mkdir -p "$work/nginx/logs" "$work/nginx/tmp"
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
$1
}
CONF
    /usr/sbin/nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/logs/error.log" -g 'daemon off;' &
    pids+=($!)
}

wait_port() {
    for _ in $(seq 100); do
        if curl -s -o /dev/null "http://127.0.0.1:$1/"; then return 0; fi
        sleep 0.1
    done
    echo "nothing answers on port $1" >&2
    exit 1
}

# One wrk run against the port: prints requests/s and the latency percentiles under the name and
# adds the requests/s to $work/<name>.rps.
load() {
    wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency "http://127.0.0.1:$1/" > "$work/$2.txt"
    local rps p50 p90 p99
    rps=$(awk '/^Requests\/sec/ {print $2}' "$work/$2.txt")
    p50=$(awk '$1=="50%" {print $2}' "$work/$2.txt")
    p90=$(awk '$1=="90%" {print $2}' "$work/$2.txt")
    p99=$(awk '$1=="99%" {print $2}' "$work/$2.txt")
    printf '%-14s %12s req/s   p50 %-9s p90 %-9s p99 %-9s\n' "$2" "$rps" "$p50" "$p90" "$p99"
    echo "$rps" >> "$work/$2.rps"
}
