#!/usr/bin/env bash
# Checks the package plug-in authors build against: installs the build into a temporary prefix,
# checks that the installed headers need nothing left out of it, builds examples/sample-plugin
# outside the tree once with find_package(Vorn) and once with pkg-config, signs it, and boots the
# installed host with it.
#   scripts/test-install-package.sh <build dir> <source dir> <signing cert> <signing key>
set -euo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
cert=$3
key=$4

work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-package-XXXXXX")
host_pid=
cleanup() {
    if [[ -n "$host_pid" ]] && kill -0 "$host_pid" 2>/dev/null; then
        kill -KILL "$host_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" > "$work/install.log" || { cat "$work/install.log"; fail "install"; }

# What is installed, and what is not.
for file in bin/VornPlatform bin/vorn-sign include/Vorn/Variant.h lib/cmake/Vorn/VornConfig.cmake \
            lib/cmake/Vorn/VornConfigVersion.cmake lib/pkgconfig/vorn.pc; do
    [[ -e "$prefix/$file" ]] || fail "$file is not installed"
done
ls "$prefix"/lib/libVorn.so* > /dev/null || fail "libVorn is not installed"
if find "$prefix/include" -type d -name detail | grep -q .; then
    fail "internal detail headers are installed"
fi

# Every installed header compiles as the first include of a file: the build checks that in the
# tree (the target VornHeaderCheck). What the tree has and the package does not are the internal
# headers, so no installed header may include a header that is not installed.
missing=$(cd "$prefix/include" && find Vorn -name '*.h' -print0 \
    | xargs -0 sed -n 's|^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]\(Vorn/[^>"]*\)[>"].*|\1|p' \
    | sort -u | while read -r header; do [[ -f "$header" ]] || echo "$header"; done)
[[ -z "$missing" ]] || fail "installed headers include headers that are not installed: $(tr '\n' ' ' <<< "$missing")"

# find_package(Vorn) with its version, out of the tree.
cmake -S "$source/examples/sample-plugin" -B "$work/sample" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_PREFIX_PATH="$prefix" -DVORN_SIGNING_CERT="$cert" -DVORN_SIGNING_KEY="$key" > "$work/configure.log" \
    || { cat "$work/configure.log"; fail "configure of the sample plug-in"; }
cmake --build "$work/sample" > "$work/build.log" || { cat "$work/build.log"; fail "build of the sample plug-in"; }
plugin=$work/sample/libvorn_plugin_sample.so
[[ -f "$plugin" && -f "$plugin.sig" ]] || fail "the sample plug-in was not built and signed"
mkdir -p "$work/version"
cat > "$work/version/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(VersionCheck LANGUAGES CXX)
find_package(Vorn 2.0 QUIET)
if(Vorn_FOUND)
    message(FATAL_ERROR "version 2.0 must not be satisfied")
endif()
find_package(Vorn 1.0 REQUIRED)
message(STATUS "Vorn version ${Vorn_VERSION}")
CMAKE
cmake -S "$work/version" -B "$work/version/build" -DCMAKE_PREFIX_PATH="$prefix" > "$work/version.log" 2>&1 \
    || { cat "$work/version.log"; fail "package version"; }
grep -q "Vorn version 1\." "$work/version.log" || { cat "$work/version.log"; fail "package version"; }

# pkg-config gives the flags to build the same plug-in by hand.
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
[[ "$(pkg-config --modversion vorn)" == "$(sed -n 's/^Version: //p' "$prefix/lib/pkgconfig/vorn.pc")" ]] || fail "pkg-config version"
# Every source of the plug-in, compiled side by side as make -j would, and no symbol left
# undefined: a shared object links even when parts are missing, and this one is never loaded.
mkdir -p "$work/bypc"
export VORN_CFLAGS
VORN_CFLAGS=$(pkg-config --cflags vorn)
# shellcheck disable=SC2016 # expanded by the inner shell
find "$source/examples/sample-plugin" -maxdepth 1 -name '*.cpp' -print0 | xargs -0 -P "$(nproc)" -I{} \
    sh -c 'g++ -c -fPIC -fvisibility=hidden $VORN_CFLAGS -o "$0/$(basename "$1" .cpp).o" "$1"' "$work/bypc" {} \
    || fail "compile with pkg-config"
# shellcheck disable=SC2046
g++ -shared -fPIC -Wl,--no-undefined -o "$work/libvorn_plugin_bypc.so" "$work"/bypc/*.o $(pkg-config --libs vorn) \
    || fail "link with pkg-config"

# The installed host boots with the signed plug-in and a trust folder holding the signer's CA.
bin=$prefix/bin
cp "$plugin" "$plugin.sig" "$bin/"
mkdir -p "$bin/trust"
ca=$(dirname "$cert")/dev-ca.pem
[[ -f "$ca" ]] || ca=$cert
cp "$ca" "$bin/trust/"
chmod -R go-w "$prefix"
mkdir -p "$work/data"
printf '[platform]\ndataPath=%s\n[plugins.dll]\nmask=*plugin_*.so\n' "$work/data" > "$work/platform.ini"
"$bin/VornPlatform" app -c "$work/platform.ini" > "$work/host.out" 2>&1 &
host_pid=$!
bootlog() { cat "$work/data"/bootlog-*.txt 2>/dev/null || true; }
for _ in $(seq 1 600); do
    # On the console once the boot log handed the log over, in the boot log otherwise.
    { bootlog; cat "$work/host.out"; } | grep -q "Console stop handler installed" && break
    kill -0 "$host_pid" 2>/dev/null || break
    sleep 0.1
done
bootlog | grep -q "Plugin registered | name=Sample" || { cat "$work/host.out"; bootlog; fail "the host did not register the plug-in"; }
kill -INT "$host_pid"
status=0
wait "$host_pid" || status=$?
host_pid=
[[ $status -eq 0 ]] || { cat "$work/host.out"; fail "the host ended with $status"; }
echo "The installed package builds, signs and boots a plug-in."
