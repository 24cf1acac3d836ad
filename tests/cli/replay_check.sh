#!/bin/bash
# SPDX-License-Identifier: ISC
# scripts/replay: each scenario of sim/scenarios/versions/ replays with its
# own answer on the libraries its [packages] names, naming their commits
# before the verdict; one without [packages] replays on the pins and says
# so; a commit no source holds is refused in one line naming the package
# and the commit, and --pins replays anyway, saying the answer may differ;
# --bisect of the 2017 scenario names the libubox commit that changed its
# answer. The cache is the one given, never the user's.
#   replay_check.sh TOP CACHE-FOLDER
set -u
top=$1
export XDG_CACHE_HOME=$2
mkdir -p "$XDG_CACHE_HOME" "$top/build-replay" || exit 1
cd "$top" || exit 1
fail=0
bad() {
    echo "FAIL: $*"
    fail=1
}
replay() { # arguments...: output into out, exit status into rc
    out=$(scripts/replay "$@" 2>&1)
    rc=$?
}

for scn in sim/scenarios/versions/*.scn; do
    replay "$scn"
    [ $rc = 0 ] || bad "$scn: exit status $rc, not 0: $out"
    # the commits, then the answers
    first=$(printf '%s\n' "$out" | grep -n -m1 -E '^   libubox [0-9a-f]{7,} of [0-9]{4}-' | cut -d: -f1)
    answer=$(printf '%s\n' "$out" | grep -n -m1 -E '^wan2[26]: ' | cut -d: -f1)
    { [ -n "$first" ] && [ -n "$answer" ] && [ "$first" -lt "$answer" ]; } ||
        bad "$scn: the commits are not named before the verdict: $out"
    echo "   $scn: as expected, on $(printf '%s\n' "$out" | grep -c -E '^   (libubox|ubus|uci) ') named commits"
done

# no [packages]: the pins, said
replay sim/scenarios/malformed-before.scn
[ $rc = 0 ] || bad "malformed-before.scn: exit status $rc: $out"
printf '%s\n' "$out" | grep -q "^on the pins (sim/scenarios/malformed-before.scn has no \[packages\])" ||
    bad "a scenario without [packages] does not say it replays on the pins: $out"

# a commit no source holds
unknown=build-replay/unknown-commit.$$.scn
sed 's/729f47fd/0badc0de/' sim/scenarios/versions/malformed-before-2017.scn >"$unknown"
replay "$unknown"
line=$(printf '%s\n' "$out" | grep '^replay: ')
[ "$rc" = 125 ] || bad "a commit no source holds: exit status $rc, not 125"
case $line in
"replay: libubox20170601 names libubox commit 0badc0de, which the sources of libubox ("*") do not hold as one commit; --pins replays on the pins anyway") ;;
*) bad "a commit no source holds is not refused naming the package and the commit: $out" ;;
esac
[ "$(printf '%s\n' "$line" | wc -l)" = 1 ] || bad "the refusal is not one line: $out"
replay --pins "$unknown"
printf '%s\n' "$out" | grep -q "^on the pins (--pins): .*the answer may differ from the router's" ||
    bad "--pins does not say the answer may differ: $out"
[ $rc = 1 ] || bad "--pins on the 2017 scenario: exit status $rc, not 1 (the pins answer otherwise): $out"
rm -f "$unknown"

# the commit that changed the 2017 answer
start=$(date +%s)
replay --bisect sim/scenarios/versions/malformed-before-2017.scn
[ $rc = 0 ] || bad "--bisect: exit status $rc: $out"
printf '%s\n' "$out" | grep -q '^libubox: 66195ae of 2020-05-26, "blobmsg: fix missing length checks" changed the answer:$' ||
    bad "--bisect does not name libubox's 66195ae: $out"
if ! printf '%s\n' "$out" | grep -q '^   before it: wan26 true, wan22 false$' ||
    ! printf '%s\n' "$out" | grep -q '^   from it:   wan26 false, wan22 true$'; then
    bad "--bisect does not give the answers before and after: $out"
fi
echo "   --bisect of malformed-before-2017.scn in $(($(date +%s) - start)) s:"
printf '%s\n' "$out" | grep -v '^   [a-z]* [0-9a-f]* of ' | sed 's/^/     /'
exit $fail
