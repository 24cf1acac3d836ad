#!/bin/sh
# SPDX-License-Identifier: ISC
# What a packager's configure does: a build for another processor without
# router libraries stops (once, with the advice) unless their sources are
# asked for; an SDK's staging folder is found the way the README says, with
# a toolchain file and without; warnings are errors only when asked; no
# json-c only skips the simulated router.
#   configure_check.sh CMAKE SOURCE_DIR SCRATCH_DIR ROUTER_PREFIX
# ROUTER_PREFIX: the router's libraries as this build has them, found there
# by the configures that need them, instead of built again.
set -u
cmake=$1 src=$2 dir=$3 router=$4
rm -rf "$dir" && mkdir -p "$dir/empty-sdk" || exit 1
fail=0
bad() {
    echo "FAIL: $*"
    fail=1
}
# the build machine's compiler stands in for a cross one: configure never runs
# what it builds, and the SDK root is an empty folder
cross="-DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR=mips -DCMAKE_FIND_ROOT_PATH=$dir/empty-sdk"
cross="$cross -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY -DWANPROBE_TESTS=OFF"

# shellcheck disable=SC2086
if "$cmake" -S "$src" -B "$dir/cross" $cross >"$dir/cross.log" 2>&1; then
    bad "a cross configure without router libraries succeeded"
else
    # CMake folds a long message over lines
    n=$(tr -s '\n ' '  ' <"$dir/cross.log" | grep -o "the router's libraries were not found" | wc -l | tr -d ' ')
    [ "$n" = 1 ] || bad "a cross configure without router libraries said so $n times, not once"
    if ! grep -q 'CMAKE_FIND_ROOT_PATH' "$dir/cross.log" || ! grep -q 'WANPROBE_ROUTER_LIBS=SOURCES' "$dir/cross.log"; then
        bad "the stop does not say how to point at an SDK or ask for the libraries' sources"
    fi
fi

# a folder without the libraries' sources: the stop names the one missing
if "$cmake" -S "$src" -B "$dir/no-sources" -DWANPROBE_TESTS=OFF -DWANPROBE_ROUTER_LIBS=SOURCES \
    -DWANPROBE_ROUTER_LIBS_FROM="$dir/empty-sdk" >"$dir/no-sources.log" 2>&1; then
    bad "a build of the libraries from a folder without their sources succeeded"
elif ! tr -s '\n ' '  ' <"$dir/no-sources.log" | grep -q "sources (no libubox.bundle or libubox/ in $dir/empty-sdk;"; then
    bad "a folder without the libraries' sources does not say which is missing (see $dir/no-sources.log)"
fi

# as the README's SDK recipe, without a processor: the stop names the compiler's
machine="$("${CXX:-c++}" -dumpmachine)"
if "$cmake" -S "$src" -B "$dir/cross-noproc" -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_FIND_ROOT_PATH="$dir/empty-sdk" \
    -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY -DWANPROBE_TESTS=OFF \
    >"$dir/cross-noproc.log" 2>&1; then
    bad "a cross configure without router libraries and without a processor succeeded"
elif ! tr -s '\n ' '  ' <"$dir/cross-noproc.log" | grep -q "wanprobe: building for $machine, the router's"; then
    bad "a cross configure without a processor does not name the compiler's, $machine (see $dir/cross-noproc.log)"
fi

# shellcheck disable=SC2086
if "$cmake" -S "$src" -B "$dir/cross-sources" $cross -DWANPROBE_ROUTER_LIBS=SOURCES >"$dir/cross-sources.log" 2>&1; then
    grep -q "linking the router's libubus, libubox and libuci (current), built from their sources" \
        "$dir/cross-sources.log" || bad "a cross configure with the sources asked for does not say it built them"
    # for a router binary, the libraries alone: no commands, nothing of JSON
    for f in bin/ubus bin/uci lib/libblobmsg_json.so; do
        [ ! -e "$dir/cross-sources/router-libs/staging/usr/$f" ] || bad "a cross build of the libraries made $f"
    done
else
    bad "a cross configure with the sources asked for failed (see $dir/cross-sources.log)"
fi

# A router SDK's staging folder, as its toolchain file sees it: with a
# toolchain file that searches only under its roots, CMAKE_FIND_ROOT_PATH
# finds the libraries there and CMAKE_PREFIX_PATH does not (it is looked
# for inside the roots); without a toolchain file CMAKE_PREFIX_PATH does.
staging=$dir/staging
mkdir -p "$staging/usr/include/libubox" "$staging/usr/lib" || exit 1
for f in include/libubus.h include/libubox/blobmsg.h include/uci.h lib/libubus.so lib/libubox.so lib/libuci.so; do
    : >"$staging/usr/$f"
done
cat >"$dir/toolchain.cmake" <<TOOLCHAIN
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)
list(APPEND CMAKE_FIND_ROOT_PATH $dir/empty-sdk)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
TOOLCHAIN
tc="-DCMAKE_TOOLCHAIN_FILE=$dir/toolchain.cmake -DWANPROBE_TESTS=OFF"
# shellcheck disable=SC2086
if "$cmake" -S "$src" -B "$dir/tc-prefix" $tc -DCMAKE_PREFIX_PATH="$staging/usr" >"$dir/tc-prefix.log" 2>&1; then
    bad "with a toolchain file, CMAKE_PREFIX_PATH found libraries outside the toolchain's roots"
fi
# shellcheck disable=SC2086
if "$cmake" -S "$src" -B "$dir/tc-root" $tc -DCMAKE_FIND_ROOT_PATH="$staging" >"$dir/tc-root.log" 2>&1; then
    grep -q "linking $staging/usr/lib/libubus.so" "$dir/tc-root.log" ||
        bad "with a toolchain file, CMAKE_FIND_ROOT_PATH did not link the staging folder's libraries"
else
    bad "with a toolchain file, CMAKE_FIND_ROOT_PATH did not find the staging folder (see $dir/tc-root.log)"
fi
if "$cmake" -S "$src" -B "$dir/native-prefix" -DWANPROBE_TESTS=OFF -DCMAKE_PREFIX_PATH="$staging/usr" \
    >"$dir/native-prefix.log" 2>&1; then
    grep -q "linking $staging/usr/lib/libubus.so" "$dir/native-prefix.log" ||
        bad "without a toolchain file, CMAKE_PREFIX_PATH did not link the staging folder's libraries"
    # on the router's libraries with the tests off, the probe is all there is to build
    targets=$("$cmake" --build "$dir/native-prefix" --target help 2>/dev/null | grep -E 'sim-lib|ubusd')
    [ -z "$targets" ] || bad "a router build with the tests off builds the harness: $(echo "$targets" | tr '\n' ' ')"
else
    bad "without a toolchain file, CMAKE_PREFIX_PATH did not find the staging folder (see $dir/native-prefix.log)"
fi

if "$cmake" -S "$src" -B "$dir/default" -DWANPROBE_TESTS=OFF -DCMAKE_PREFIX_PATH="$router" >"$dir/default.log" 2>&1; then
    ! grep -q -- '-Werror' "$dir/default/compile_commands.json" || bad "a default configure compiles with -Werror"
    if ! "$cmake" -DWANPROBE_WERROR=ON "$dir/default" >>"$dir/default.log" 2>&1 ||
        ! grep -q -- '-Werror' "$dir/default/compile_commands.json"; then
        bad "WANPROBE_WERROR=ON does not add -Werror"
    fi
else
    bad "a default configure failed (see $dir/default.log)"
fi

# an SDK's own optimisation level and lazy binding win over the build
# type's and the hardening's, as its hardening flags do
if CXXFLAGS=-O2 CFLAGS=-O2 LDFLAGS=-Wl,-z,lazy "$cmake" -S "$src" -B "$dir/sdk-flags" -DWANPROBE_TESTS=OFF \
    -DCMAKE_BUILD_TYPE=MinSizeRel -DCMAKE_PREFIX_PATH="$router" >"$dir/sdk-flags.log" 2>&1; then
    probe=$(grep -h -A3 '"file": ".*src/main.cpp"' "$dir/sdk-flags/compile_commands.json"
        grep -h '"command": .*src/main.cpp' "$dir/sdk-flags/compile_commands.json")
    case $probe in *" -Os "* | *-Os\"*) bad "the build type's -Os came with the SDK's -O2 (see $dir/sdk-flags)" ;; esac
    case $probe in *" -O2 "*) ;; *) bad "the SDK's -O2 is not in the probe's compile command (see $dir/sdk-flags)" ;; esac
    ! grep -q -- '-z,now' "$dir/sdk-flags"/build.ninja "$dir/sdk-flags"/CMakeFiles/wanprobe.dir/link.txt 2>/dev/null ||
        bad "BIND_NOW was added to the SDK's -Wl,-z,lazy (see $dir/sdk-flags)"
else
    bad "a configure with an SDK's flags failed (see $dir/sdk-flags.log)"
fi

# json-c hidden where the system keeps its headers
if "$cmake" -S "$src" -B "$dir/no-json-c" -DCMAKE_IGNORE_PATH=/usr/include -DCMAKE_PREFIX_PATH="$router" \
    >"$dir/no-json-c.log" 2>&1; then
    grep -q 'json-c not found' "$dir/no-json-c.log" || bad "without json-c configure does not say the simulated router is skipped"
    "$cmake" --build "$dir/no-json-c" --target wanprobe >>"$dir/no-json-c.log" 2>&1 ||
        bad "without json-c the probe does not build (see $dir/no-json-c.log)"
else
    bad "without json-c configure failed (see $dir/no-json-c.log)"
fi

[ $fail = 0 ] && echo "configure: cross stop, a missing library source named, the libraries' sources on request, an SDK's staging folder with and without a toolchain file and the probe alone on it, -Werror on request, an SDK's -O2 and lazy binding standing, no json-c" && rm -rf "$dir"
exit $fail
