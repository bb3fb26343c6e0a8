#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need.
# Idempotent: when every package is present it only checks and returns.
#   scripts/install-deps.sh              build, run and test groups (a developer's machine)
#   scripts/install-deps.sh --no-tests   build and run groups: build and run the host, no test servers
#   scripts/install-deps.sh --run-only   run group: run an installed host built elsewhere
#   scripts/install-deps.sh --bench      build, run, test and benchmark groups
#   scripts/install-deps.sh --list GROUP print a group's packages (BUILD, RUN, TEST, BENCH), one a line
set -euo pipefail

# What running the installed host needs: the shared libraries it links, the tools it runs.
RUN=(
    libboost-iostreams1.81.0 libboost-locale1.81.0
    libssl3 openssl ca-certificates
    libfribidi0
    libodbc2 unixodbc odbcinst
    libsnmp40
    libsystemd0
    libdate-tz3 tzdata
    php8.2-cli
)
# What building it needs besides: compilers, build tools, headers.
BUILD=(
    build-essential g++ cmake ninja-build pkg-config ccache make lld
    libboost1.81-dev libboost-filesystem1.81-dev libboost-locale1.81-dev libboost-iostreams1.81-dev
    libboost-regex1.81-dev libboost-date-time1.81-dev libboost-system1.81-dev libboost-thread1.81-dev
    libssl-dev
    libfribidi-dev libutfcpp-dev libicu-dev
    unixodbc-dev
    libsnmp-dev
    libsystemd-dev
    libhowardhinnant-date-dev unicode-cldr-core
)
TEST=(
    googletest libgtest-dev libgmock-dev
    php-cli curl openssl gdb
    snmpd snmp
    postgresql odbc-postgresql libsqliteodbc sqlite3
    firebird3.0-server-core firebird3.0-utils
    python3 python3-websockets python3-jwt
    socat netcat-openbsd iproute2 procps psmisc
    jq libxml2-utils libfribidi-bin binutils elfutils
    swaks libnet-ssleay-perl libio-socket-ssl-perl lftp tinyproxy nginx-light
    clang-14 libclang-rt-14-dev clang-format
)
BENCH=(
    libbenchmark-dev
    rapidjson-dev nlohmann-json3-dev libsimdjson-dev
    libboost-json1.81-dev libboost-url1.81-dev libboost-log1.81-dev
    libfmt-dev libspdlog-dev libhttp-parser-dev libcurl4-openssl-dev
    libpugixml-dev libxml2-dev
    redis-server redis-tools nats-server nginx-light wrk hyperfine
    memcached libmemcached-tools
    php8.2-fpm libfcgi-bin
    libsoci-dev libsoci-odbc4.0
    libpq-dev
    sysstat stress-ng linux-perf valgrind
)

case "${1:-}" in
"") packages=("${BUILD[@]}" "${RUN[@]}" "${TEST[@]}") ;;
--no-tests) packages=("${BUILD[@]}" "${RUN[@]}") ;;
--run-only) packages=("${RUN[@]}") ;;
--bench) packages=("${BUILD[@]}" "${RUN[@]}" "${TEST[@]}" "${BENCH[@]}") ;;
--list)
    group="${2:-}"
    case "$group" in
    BUILD | RUN | TEST | BENCH) ;;
    *)
        echo "Usage: $0 --list BUILD|RUN|TEST|BENCH" >&2
        exit 2
        ;;
    esac
    declare -n listed="$group"
    printf '%s\n' "${listed[@]}"
    exit 0
    ;;
*)
    echo "Usage: $0 [--no-tests | --run-only | --bench | --list GROUP]" >&2
    exit 2
    ;;
esac

# One dpkg-query for every package: a package dpkg has never seen is not listed at all.
declare -A installed=()
while read -r name status; do
    [[ $status == "install ok installed" ]] && installed[$name]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
    [[ -n ${installed[$p]:-} ]] || missing+=("$p")
done
if [[ ${#missing[@]} -eq 0 ]]; then
    exit 0
fi

echo "Installing ${#missing[@]} missing package(s): ${missing[*]}"
SUDO=""
if [[ $(id -u) -ne 0 ]]; then
    SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
# Packages must not start their daemons: tests start their own instances on loopback. An
# administrator's own policy-rc.d is moved aside for the install and put back after it; ours is
# removed only while it is still ours.
policy=/usr/sbin/policy-rc.d
ours=$'#!/bin/sh\nexit 101'
saved=""
restorePolicy() {
    if [[ "$($SUDO cat "$policy" 2>/dev/null || true)" == "$ours" ]]; then
        $SUDO rm -f "$policy"
    fi
    if [[ -n $saved ]]; then
        if $SUDO test -e "$policy" || $SUDO test -L "$policy"; then
            echo "$policy was replaced during the install; the administrator's one is kept as $saved" >&2
        else
            $SUDO mv "$saved" "$policy"
        fi
    fi
}
trap restorePolicy EXIT
if $SUDO test -e "$policy" || $SUDO test -L "$policy"; then
    saved=$($SUDO mktemp "$policy.vorn-saved.XXXXXX")
    $SUDO mv -f "$policy" "$saved"
fi
printf '%s\n' "$ours" | $SUDO tee "$policy" >/dev/null
$SUDO chmod 755 "$policy"
$SUDO apt-get -o DPkg::Lock::Timeout=600 update -q
$SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "${missing[@]}"
