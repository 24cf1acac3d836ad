#!/bin/sh
# SPDX-License-Identifier: ISC
# Builds the probe with the README's compiler line, as in an SDK whose CMake
# is too old, against libraries and headers in ROOT; the probe lands in OUT,
# linked as the CMake build links it and hardened as it is. CXX and CC name
# a cross compiler.
#   sdk_line.sh ROOT OUT
set -u
top=$(cd "$(dirname "$0")/../.." && pwd)
root=$1 out=$2
# shellcheck disable=SC2016 # the line names the variables, unexpanded
line=$(sed -n '/<!-- sdk-line -->/,/<!-- \/sdk-line -->/p' "$top/README.md" | grep '^\$CXX ')
[ -n "$line" ] || { echo "no compiler line in README.md between <!-- sdk-line --> marks"; exit 1; }
mkdir -p "$out" && rm -f "$out/wanprobe" "$out/src" && ln -s "$top/src" "$out/src" || exit 1
CXX=${CXX:-c++} CPPFLAGS="-I$root/include" CXXFLAGS="-Os -Wall -Wextra -Werror"
LDFLAGS="-L$root/lib -Wl,-rpath,$root/lib"
export CXX CPPFLAGS CXXFLAGS LDFLAGS
echo "   $line"
(cd "$out" && eval "$line") || exit 1
rm -f "$out/src"
needed=$("$top/tests/toolchain/check_needed.sh" "$out/wanprobe" OFF) || { echo "$needed"; exit 1; }
echo "   $needed"
hardening=$("$top/tests/toolchain/check_hardening.sh" "$out/wanprobe") || { echo "   $out/wanprobe: $hardening"; exit 1; }
echo "   $out/wanprobe: $hardening"
