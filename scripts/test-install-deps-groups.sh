#!/usr/bin/env bash
# Checks the package groups of install-deps.sh that a server installs (build and run): none of
# their packages brings a service of its own (a database, a web server, an agent: those are the
# tests' peers), and the run group holds every library the built host links.
#   test-install-deps-groups.sh <build-folder> <source-folder> [shipped|sanitized]
# A sanitized build links the sanitizer's runtime and every library on its link line: its services
# are checked, its links are not (exit 77, a skip, once the services pass).
set -euo pipefail
build="$1"
source="$2"
linkKind="${3:-shipped}"
deps="$source/scripts/install-deps.sh"
failures=0

mapfile -t server < <(bash "$deps" --list BUILD; bash "$deps" --list RUN)
mapfile -t run < <(bash "$deps" --list RUN)
# The groups with everything they depend on (recommendations are not installed).
mapfile -t closure < <(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
    --no-replaces --no-enhances "${server[@]}" 2>/dev/null | grep -v -e '^ ' -e '^<' | sort -u)
# Base-system packages whose units do housekeeping (a database backup of dpkg's, PHP's session
# clean-up, sysctl settings at boot), not services that listen.
housekeeping=" dpkg php-common procps "
# Every installed service unit or init script with its package, asked of dpkg at once.
declare -A units=()
while IFS= read -r line; do
    owners=${line%%: /*}
    file=${line#*: }
    for owner in ${owners//,/ }; do
        units[${owner%%:*}]+="$file "
    done
done < <(shopt -s nullglob; dpkg-query -S /lib/systemd/system/*.service /usr/lib/systemd/system/*.service \
    /etc/init.d/* 2> /dev/null || true)
for package in "${closure[@]}"; do
    [[ $housekeeping == *" $package "* ]] && continue
    if [[ -n ${units[$package]:-} ]]; then
        echo "FAIL: $package brings a service: ${units[$package]}"
        failures=$((failures + 1))
    fi
done

if [[ $linkKind == sanitized ]]; then
    if [[ $failures -eq 0 ]]; then
        echo "OK: ${#server[@]} packages (${#closure[@]} with their dependencies), no service"
        echo "SKIP: a sanitizer build's links are not the shipped ones; the run group is checked in a plain build"
        exit 77
    fi
    exit 1
fi
# The libraries the host and the library link, each from a package of the run group (or the C and
# C++ runtimes every Debian system has).
base="libc6 libstdc++6 libgcc-s1"
library=$(find "$build" -name 'libVorn.so.*' -type f | head -n 1)
# Each library's file, in the forms a package may list it under (with a merged /usr, /lib or
# /usr/lib), asked of ldconfig and dpkg once each: a query of dpkg's file lists per library takes
# a large part of a second on a busy machine.
declare -A candidates=()
needed=()
for binary in "$build/bin/VornPlatform" "$library"; do
    [[ -f $binary ]] || { echo "FAIL: no $binary"; failures=$((failures + 1)); continue; }
    for lib in $(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
        [[ $lib == libVorn.so* || -n ${candidates[$lib]+set} ]] && continue
        needed+=("$lib")
        candidates[$lib]=""
    done
done
declare -A libraryPath=()
while read -r lib path; do
    [[ -z ${libraryPath[$lib]+set} ]] && libraryPath[$lib]=$path
done < <(ldconfig -p | awk '/x86-64/ { print $1, $NF }')
declare -A owner=()
queries=()
for lib in "${needed[@]}"; do
    path=${libraryPath[$lib]:-}
    [[ -n $path ]] || { echo "FAIL: $lib not found"; failures=$((failures + 1)); continue; }
    real=$(readlink -f "$path")
    candidates[$lib]="$real ${real/#\/usr\/lib\//\/lib\/} $path"
    queries+=("$real" "${real/#\/usr\/lib\//\/lib\/}" "$path")
done
if [[ ${#queries[@]} -gt 0 ]]; then
    while IFS= read -r line; do
        file=${line#*: }
        [[ -z ${owner[$file]+set} ]] && owner[$file]=${line%%:*}
    done < <(dpkg-query -S "${queries[@]}" 2>/dev/null || true)
fi
for lib in "${needed[@]}"; do
    [[ -n ${candidates[$lib]} ]] || continue
    found=""
    for candidate in ${candidates[$lib]}; do
        found=${owner[$candidate]:-}
        [[ -n $found ]] && break
    done
    if [[ " ${run[*]} $base " != *" $found "* ]]; then
        echo "FAIL: $lib ($found) is not in the run group"
        failures=$((failures + 1))
    fi
done
[[ $failures -eq 0 ]] && echo "OK: ${#server[@]} packages (${#closure[@]} with their dependencies), no service; the run group holds every linked library"
exit $((failures > 0))
