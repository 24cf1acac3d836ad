#!/bin/sh
# SPDX-License-Identifier: ISC
# Every command of the project answers --help with its usage on standard
# output and exit status 0, and names an unknown option in a line of its
# own with a non-zero exit status, before it does anything else.
set -u
top=$1 run=$2
fail=0
for cmd in "$run" "sh $top/sim/capture" "$top/sim/vrouter/vrouter" "$top/scripts/demo" "$top/scripts/test" \
    "$top/scripts/lint" "$top/scripts/mutate" "$top/bench/run"; do
    out=$($cmd --help 2>&1 >/dev/null)
    help=$($cmd --help 2>/dev/null)
    rc=$?
    if [ $rc != 0 ] || [ -n "$out" ] || ! printf '%s\n' "$help" | head -n 1 | grep -q '^usage: '; then
        echo "$cmd --help: exit status $rc, standard error '$out', first line '$(printf '%s\n' "$help" | head -n 1)'"
        fail=1
    fi
    said=$($cmd --no-such-option 2>&1 >/dev/null)
    rc=$?
    if [ $rc = 0 ] || ! printf '%s\n' "$said" | grep -q -- "--no-such-option"; then
        echo "$cmd --no-such-option: exit status $rc, said '$said'"
        fail=1
    fi
done
[ "$fail" = 0 ] && echo "every command takes --help and names a bad option"
exit "$fail"
