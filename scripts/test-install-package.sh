#!/usr/bin/env bash
# Checks the installed package: installs the build into a temporary prefix, checks that the
# installed headers need nothing left out of it, makes a signing CA with the package's own command,
# builds examples/sample-plugin outside the tree once with find_package(Vorn) and once with
# pkg-config, signs it, and boots the installed host on the installed sample configuration with
# that plug-in and the sample PHP plug-in, calling the PHP service.
# Run it in a private network namespace (the build's bin/vorn_private_network): the sample
# configuration's fixed ports then clash with nothing.
#   scripts/test-install-package.sh <build dir> <source dir>
set -euo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)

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
for file in bin/VornPlatform bin/vorn-sign bin/vorn-make-ca include/Vorn/Variant.h lib/cmake/Vorn/VornConfig.cmake \
            lib/cmake/Vorn/VornConfigVersion.cmake lib/pkgconfig/vorn.pc bin/php/worker.php \
            bin/php/src/Vorn/Platform/Plugin/ServiceManager.php bin/trust/ bin/php-plugins/ \
            share/vorn/platform.ini share/vorn/vorn-platform.service; do
    [[ -e "$prefix/$file" ]] || fail "$file is not installed"
done
# The installed configuration has every setting of the development one, the sample plug-in's aside.
settings() { awk '/^\[/ { section = $0 } /^[^;[[:space:]][^=]*=/ { print section " " substr($0, 1, index($0, "=") - 1) }' "$1" | sort; }
missing=$(comm -23 <(settings "$source/config/platform.ini" | grep -v '^\[sample\] ') <(settings "$prefix/share/vorn/platform.ini"))
[[ -z "$missing" ]] || fail "the installed platform.ini lacks: $(tr '\n' ',' <<< "$missing")"
grep -qx "ExecStart=\"$prefix/bin/VornPlatform\" \"service\" \"-c\" \"/etc/vorn/platform.ini\"" \
    "$prefix/share/vorn/vorn-platform.service" || fail "the systemd unit does not start the installed host"
# systemd takes the unit without a complaint, and its confinement is in effect (where the tool is
# present: a build machine without systemd has none).
unit=$prefix/share/vorn/vorn-platform.service
if command -v systemd-analyze > /dev/null; then
    verify=$(systemd-analyze verify "$unit" 2>&1) || fail "systemd-analyze verify: $verify"
    [[ -z "$verify" ]] || fail "systemd-analyze verify warns: $verify"
    security=$(systemd-analyze security --offline=true --no-pager "$unit" 2>&1 || true)
    for setting in NoNewPrivileges ProtectSystem PrivateTmp ProtectHome RestrictSUIDSGID; do
        grep -q "✓ $setting=" <<< "$security" || { echo "$security"; fail "the unit lacks $setting"; }
    done
else
    echo "systemd-analyze is not present: the unit was not verified"
fi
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

# The package's own commands: a signing CA, and vorn-sign, which signs only with a certificate the
# host will accept.
bin=$prefix/bin
for tool in vorn-sign vorn-make-ca; do
    "$bin/$tool" --help > "$work/help.txt" || fail "$tool --help failed"
    grep -q "^Usage: $tool " "$work/help.txt" || fail "$tool --help does not name $tool"
    status=0
    "$bin/$tool" --no-such-option > /dev/null 2> "$work/usage.txt" || status=$?
    if [[ $status -ne 2 ]] || ! grep -q "^$tool: unknown option" "$work/usage.txt"; then
        fail "$tool takes an unknown option"
    fi
done
"$bin/vorn-make-ca" --name "Package Test" "$work/ca" > "$work/make-ca.log" || { cat "$work/make-ca.log"; fail "vorn-make-ca"; }
cert=$work/ca/signer.pem
key=$work/ca/signer.key
[[ -s "$work/ca/ca.pem" && -s "$cert" && "$(stat -c %a "$work/ca/ca.key" "$key")" == $'600\n600' ]] \
    || fail "vorn-make-ca did not make a CA and a private signer"
echo data > "$work/plugin_x.so"
# A TLS server's certificate chains to a CA as well, but lacks the codeSigning usage.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/tls.key" -out "$work/tls.pem" \
    -subj /CN=localhost -addext extendedKeyUsage=serverAuth 2> /dev/null
status=0
"$bin/vorn-sign" "$work/tls.pem" "$work/tls.key" "$work/plugin_x.so" 2> "$work/sign.txt" || status=$?
[[ $status -ne 0 && ! -e "$work/plugin_x.so.sig" ]] || fail "vorn-sign signed with a certificate lacking codeSigning"
grep -q "^vorn-sign: .*codeSigning" "$work/sign.txt" || { cat "$work/sign.txt"; fail "vorn-sign's refusal"; }
"$bin/vorn-sign" "$cert" "$key" "$work/plugin_x.so" || fail "vorn-sign with the package's signer"
openssl cms -verify -binary -inform DER -in "$work/plugin_x.so.sig" -content "$work/plugin_x.so" \
    -CAfile "$work/ca/ca.pem" -purpose any -out /dev/null 2> /dev/null || fail "vorn-sign's signature does not verify"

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

# The plug-in author's guide (docs/plugins.md): its code blocks, taken as written, build a C++ plug-in
# against the installed package, and make a PHP plug-in; both are booted below with the sample.
guide=$work/guide
python3 - "$source/docs/plugins.md" "$guide" <<'PYTHON' || fail "the guide's code blocks"
import os, re, sys
text = open(sys.argv[1], encoding="utf-8").read()
for block in re.findall(r"^```[a-z]*\n(.*?)^```", text, re.S | re.M):
    head = block.split("\n")[:2]
    names = [m.group(2) for m in (re.match(r"^(//|#) ([\w./-]+\.(?:cpp|txt|php))$", line) for line in head) if m]
    if not names:
        continue
    name = names[0] if "/" in names[0] else os.path.join("notes-plugin", names[0])
    path = os.path.join(sys.argv[2], name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "a", encoding="utf-8") as out:
        out.write(block)
PYTHON
for file in notes-plugin/NotesPlugin.cpp notes-plugin/CMakeLists.txt php-plugins/quotes/plugin.php \
            php-plugins/quotes/QuotesService.php; do
    [[ -s "$guide/$file" ]] || fail "the guide has no $file"
done
cmake -S "$guide/notes-plugin" -B "$guide/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
    -DVORN_SIGNING_CERT="$cert" -DVORN_SIGNING_KEY="$key" > "$work/guide-configure.log" 2>&1 \
    || { cat "$work/guide-configure.log"; fail "configure of the guide's plug-in"; }
cmake --build "$guide/build" > "$work/guide-build.log" 2>&1 || { cat "$work/guide-build.log"; fail "build of the guide's plug-in"; }
notes=$guide/build/libvorn_plugin_notes.so
[[ -f "$notes" && -f "$notes.sig" ]] || fail "the guide's plug-in was not built and signed"

# The installed host boots on the installed sample configuration with the signed plug-in, a trust
# folder holding the signer's CA and the sample PHP plug-in, as a deployment lays them out.
cp "$plugin" "$plugin.sig" "$notes" "$notes.sig" "$bin/"
cp -r "$guide/php-plugins/quotes" "$bin/php-plugins/"
cp "$work/ca/ca.pem" "$bin/trust/"
cp -r "$source/examples/sample-php-plugin" "$bin/php-plugins/"
chmod -R go-w "$prefix"
mkdir -p "$work/data"
VORN_DATA_PATH=$work/data "$bin/VornPlatform" app -c "$prefix/share/vorn/platform.ini" > "$work/host.out" 2>&1 &
host_pid=$!
bootlog() { cat "$work/data"/bootlog-*.txt 2>/dev/null || true; }
for _ in $(seq 1 600); do
    # On the console once the boot log handed the log over, in the boot log otherwise.
    { bootlog; cat "$work/host.out"; } | grep -q "Console stop handler installed" && break
    kill -0 "$host_pid" 2>/dev/null || break
    sleep 0.1
done
bootlog | grep -q "Plugin registered | name=Sample" || { cat "$work/host.out"; bootlog; fail "the host did not register the plug-in"; }
# The PHP service answers through the RPC API: the worker runtime was found where the host looks.
port=$(bootlog | sed -n 's/.*API RPC Server started.*port=\([0-9]*\).*/\1/p' | head -n 1)
[[ -n "$port" ]] || { bootlog; fail "no RPC port in the boot log"; }
exec 3<> "/dev/tcp/127.0.0.1/$port"
# and so does the signed C++ plug-in's "Echo" service.
printf 'Greeter hello {"name":"Ada"}\nEcho echo {"hello":"world"}\n' >&3
IFS= read -r -t 60 greeting <&3 || true
IFS= read -r -t 60 reply <&3 || true
IFS= read -r -t 60 echoed <&3 || true
exec 3>&-
[[ "$reply" == *'"result":0'*'"greeting":"Hello, Ada!"'* ]] \
    || { cat "$work/host.out"; bootlog; fail "the PHP service did not answer: $greeting $reply"; }
[[ "$echoed" == *'"result":0'*'"hello":"world"'* ]] \
    || { cat "$work/host.out"; bootlog; fail "the C++ service did not answer: $greeting $echoed"; }
# The guide's plug-ins answer as the guide shows.
exec 3<> "/dev/tcp/127.0.0.1/$port"
printf '%s\n' 'Notes save {"name":"todo","text":"buy milk"}' 'Notes show {"name":"todo"}' 'Notes show {}' \
    'Quotes quote {"text":"hello"}' 'Quotes note {"name":"todo"}' >&3
guide_replies=()
for _ in 1 2 3 4 5 6; do
    line=
    IFS= read -r -t 60 line <&3 || true
    guide_replies+=("$line")
done
exec 3>&-
# The reply with the host's version is the guide's own line, version included.
guide_show=$(grep -F '{"result":0,"data":{"name":"todo","text":"buy milk","hostVersion":' "$source/docs/plugins.md")
[[ "${guide_replies[1]}" == '{"result":0,"data":{"saved":"todo"}}' && \
   "${guide_replies[2]}" == "$guide_show" && \
   "${guide_replies[3]}" == *'"errMsg":"The parameter \"name\" is missing or not a text","errRef":"invalidOperation"'* && \
   "${guide_replies[4]}" == '{"result":0,"data":{"quoted":"«hello»"}}' && \
   "${guide_replies[5]}" == '{"result":0,"data":{"quoted":"«buy milk»"}}' ]] \
    || { cat "$work/host.out"; bootlog; printf '%s\n' "${guide_replies[@]}"; fail "the guide's plug-ins did not answer as shown"; }
echo "RPC on the installed host: $greeting"
echo "  Greeter hello -> $reply"
echo "  Echo echo     -> $echoed"
kill -INT "$host_pid"
status=0
wait "$host_pid" || status=$?
host_pid=
[[ $status -eq 0 ]] || { cat "$work/host.out"; fail "the host ended with $status"; }
echo "The installed package makes a CA, builds and signs a plug-in, and boots it with a PHP service."
