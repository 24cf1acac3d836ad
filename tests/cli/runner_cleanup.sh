#!/bin/sh
# SPDX-License-Identifier: ISC
# The runner leaves no process or file behind, also when the command fails
# or hangs; the command's /tmp/.uci is its own; a bad number stops it before
# anything runs; a machine without /etc/config still has none after. Run
# from the build folder.
set -u
run=$1
scenario=$2
work=$(mktemp -d runner-cleanup.XXXXXX)
report=$work/report
pids=$work/pids
uci_before=$(ls -ld /tmp/.uci 2>/dev/null)
config_before=$(ls -ld /etc/config 2>/dev/null)
fail=0
check() { # what, expected status, command...
    what=$1 want=$2
    shift 2
    "$run" --command-status --timeout 1 --report "$report" "$scenario" -- "$@" >/dev/null 2>&1
    got=$?
    pid=$(sed -n 's/^daemon_pid //p' "$report")
    if [ "$got" != "$want" ]; then echo "$what: status $got, expected $want"; fail=1; fi
    if [ -n "$pid" ] && [ "$pid" -gt 0 ] && kill -0 "$pid" 2>/dev/null; then echo "$what: daemon $pid still running"; fail=1; fi
}
check "command succeeds" 0 sh -c 'test -S /var/run/ubus/ubus.sock && test -d /etc/config && test -d /tmp/.uci'
check "command fails" 3 sh -c 'exit 3'
check "command writes to the private folders" 0 sh -c 'touch /tmp/.uci/x /etc/config/x /var/run/x'
check "command hangs" 124 sh -c "echo \$\$ >$pids; sleep 30 & echo \$! >>$pids; sleep 30"
alive() { # pid: running, not a zombie waiting for its reaper
    state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -c1)
    [ -n "$state" ] && [ "$state" != Z ]
}
while read -r p; do
    n=0
    while alive "$p" && [ $n -lt 20 ]; do sleep 0.1; n=$((n + 1)); done
    if alive "$p"; then echo "hung command's process $p still running"; kill "$p"; fail=1; fi
done <"$pids"
if [ "$(ls -ld /tmp/.uci 2>/dev/null)" != "$uci_before" ]; then echo "/tmp/.uci of the machine changed"; fail=1; fi
if [ "$(ls -ld /etc/config 2>/dev/null)" != "$config_before" ]; then echo "/etc/config of the machine changed"; fail=1; fi
for f in /etc/config/x /var/run/x; do
    if [ -e "$f" ]; then echo "$f left on the machine"; fail=1; fi
done
# a number it cannot read stops it before anything runs
ran=$(cd "$work" && pwd)/ran
for t in abc 1.5x -1 0; do
    out=$("$run" --timeout "$t" "$scenario" -- sh -c "touch $ran" 2>&1)
    got=$?
    if [ "$got" != 125 ] || [ -e "$ran" ] || [ "$out" != "run: --timeout takes a number of seconds above 0, not '$t'" ]; then
        echo "--timeout $t: status $got, said '$out'"
        fail=1
    fi
done
rm -rf "$work"
[ "$fail" = 0 ] && echo "runner cleanup: all good"
exit "$fail"
