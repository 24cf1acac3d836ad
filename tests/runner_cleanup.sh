#!/bin/sh
# The runner leaves no process, folder or socket behind, also when the
# command fails or hangs.
set -u
run=$1
scenario=$2
report=$(mktemp)
fail=0
check() { # what, expected status, command...
    what=$1 want=$2
    shift 2
    "$run" --timeout 1 --report "$report" "$scenario" -- "$@" >/dev/null 2>&1
    got=$?
    dir=$(sed -n 's/^tmpdir //p' "$report")
    pid=$(sed -n 's/^daemon_pid //p' "$report")
    if [ "$got" != "$want" ]; then echo "$what: status $got, expected $want"; fail=1; fi
    if [ -z "$dir" ] || [ -e "$dir" ]; then echo "$what: folder '$dir' left behind"; fail=1; fi
    if [ -n "$pid" ] && [ "$pid" -gt 0 ] && kill -0 "$pid" 2>/dev/null; then echo "$what: daemon $pid still running"; fail=1; fi
}
check "command succeeds" 0 sh -c 'test -S /var/run/ubus.sock && test -d /etc/config'
check "command fails" 3 sh -c 'exit 3'
check "command hangs" 124 sh -c 'sleep 30 & sleep 30'
if pgrep -f 'sleep 30' >/dev/null; then echo "hung command's children still running"; pkill -f 'sleep 30'; fail=1; fi
rm -f "$report"
[ "$fail" = 0 ] && echo "runner cleanup: all good"
exit "$fail"
