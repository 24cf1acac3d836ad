#!/bin/sh
# SPDX-License-Identifier: ISC
# Every command of the project answers --help with its usage on standard
# output and exit status 0, and names an unknown option in a line of its
# own with a non-zero exit status, before it does anything else.
set -u
top=$1 run=$2 scenario=$3 ubusd=$4 objectd=$5
fail=0
for cmd in "$run" "$scenario" "$ubusd" "$objectd" "$top/.ci/run" "sh $top/router/capture" "$top/vrouter/vrouter" "$top/scripts/demo" "$top/scripts/test" \
    "$top/scripts/lint" "$top/scripts/mutate" "$top/scripts/replay" "$top/bench/run"; do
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
# a word beginning with - where an interface name belongs, or none at all
refused() { # expected first line of standard error, command...
    want=$1
    shift
    said=$("$@" 2>&1 >/dev/null)
    rc=$?
    if [ $rc = 0 ] || [ "$(printf '%s\n' "$said" | head -n 1)" != "$want" ]; then
        echo "$*: exit status $rc, said '$said', wanted '$want'"
        fail=1
    fi
}
refused "capture: no interface name; usage: capture [--no-mask] [--probe PATH] IFNAME" sh "$top/router/capture" --no-mask
refused "capture: unknown option '--mask-off'; capture --help gives the usage" sh "$top/router/capture" --mask-off eth0
refused "capture: '-eth0' is no interface name; capture --help gives the usage" sh "$top/router/capture" -- -eth0
refused "capture: one interface name only; usage: capture [--no-mask] [--probe PATH] IFNAME" sh "$top/router/capture" a b
# the programs parse with getopt: its words, then the usage line
usage_line="usage: run [OPTION...] SCENARIO -- COMMAND [ARG...]; run --help gives the options"
refused "run: unrecognized option '--bogus'" "$run" --bogus x.scn -- true
refused "run: option '--timeout' requires an argument" "$run" --timeout
refused "run: option '--no-inet' doesn't allow an argument" "$run" --no-inet=1 x.scn -- true
said=$("$run" --bogus x.scn -- true 2>&1 >/dev/null | sed -n 2p)
[ "$said" = "$usage_line" ] || { echo "run --bogus: second line '$said', wanted '$usage_line'"; fail=1; }
refused "wanprobe-scripted-ubusd: unrecognized option '--bogus'" "$ubusd" --bogus
refused "wanprobe-scripted-ubusd: option '--socket' requires an argument" "$ubusd" --scenario x.scn --socket
refused "wanprobe-objectd: unrecognized option '--bogus'" "$objectd" --bogus
refused "wanprobe-objectd: option '--socket' requires an argument" "$objectd" --scenario x.scn --socket
# a value after = or as the next word, alike
for form in --timeout=5 "--timeout 5" --socket=/var/run/ubus.sock "--socket /var/run/ubus.sock"; do
    # shellcheck disable=SC2086 # the form's words
    out=$("$run" $form --command-status "$top/sim/scenarios/dslite.scn" -- sh -c 'echo ran' 2>&1)
    [ "$out" = ran ] || { echo "run $form: said '$out', wanted 'ran'"; fail=1; }
done
refused "scenario: unknown command 'tilte'; scenario --help gives the usage" "$scenario" tilte x.scn
refused "scenario: files takes a scenario and a folder; scenario --help gives the usage" "$scenario" files x.scn
[ "$fail" = 0 ] && echo "every command takes --help and names a bad option"
exit "$fail"
