#!/bin/sh
# SPDX-License-Identifier: ISC
# What an install holds: the probe, the capture script with its companion
# statusword and the licence, and the probe alone when a recipe asks for its
# component.
#   check_install.sh CMAKE BUILD_DIR SCRATCH_DIR
set -u
cmake=$1 build=$2 dir=$3
rm -rf "$dir" && mkdir -p "$dir" || exit 1
fail=0
listing() { (cd "$1" && find . -type f | LC_ALL=C sort | tr '\n' ' '); }
"$cmake" --install "$build" --prefix "$dir/all" >"$dir/all.log" 2>&1 || { cat "$dir/all.log"; exit 1; }
want="./sbin/wanprobe ./share/wanprobe/LICENSE ./share/wanprobe/capture ./share/wanprobe/statusword "
[ "$(listing "$dir/all")" = "$want" ] || { echo "the install holds '$(listing "$dir/all")', not '$want'"; fail=1; }
[ -x "$dir/all/share/wanprobe/capture" ] || { echo "the capture script is not executable"; fail=1; }
[ -x "$dir/all/share/wanprobe/statusword" ] || { echo "the capture's statusword is not executable"; fail=1; }
"$cmake" --install "$build" --prefix "$dir/probe" --component probe >"$dir/probe.log" 2>&1 || { cat "$dir/probe.log"; exit 1; }
[ "$(listing "$dir/probe")" = "./sbin/wanprobe " ] || { echo "the probe's component holds '$(listing "$dir/probe")'"; fail=1; }
[ $fail = 0 ] && echo "install: sbin/wanprobe, share/wanprobe/capture, statusword and LICENSE; the probe's component alone" && rm -rf "$dir"
exit $fail
