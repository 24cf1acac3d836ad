#!/bin/sh
# SPDX-License-Identifier: ISC
# The virtual router's command line: --help and --list answer, a bad option
# or machine is refused in one line (a machine with the list of machines)
# before anything is made, and a cache folder someone else could write is
# refused. Run from the build folder.
# the conditions are evaluated by expect, once the command has run
# shellcheck disable=SC2016
set -u
vrouter=$1
work=$(mktemp -d vrouter-args.XXXXXX)
fail=0
expect() { # what, status wanted, status got, condition
    if [ "$3" != "$2" ] || ! eval "$4"; then
        echo "$1: exit status $3 (wanted $2); said: $(head -c 300 "$work/out") $(head -c 300 "$work/err")"
        fail=1
    fi
}
run() { # args...: out, err, status, with every folder it would make inside $work
    WANPROBE_VM_WORK=$work/build WANPROBE_VM_CACHE=$work/cache "$vrouter" "$@" >"$work/out" 2>"$work/err"
}
run --help
expect "--help" 0 $? 'grep -q "^usage: vrouter/vrouter" "$work/out" && [ ! -s "$work/err" ]'
run --list
expect "--list" 0 $? 'grep -q "^  mips-be-6.1 .* mips$" "$work/out" && [ "$(grep -c "x86_64,i686" "$work/out")" -ge 3 ]'
run --bogus
expect "an unknown option" 2 $? '[ "$(cat "$work/err")" = "vrouter: unknown option '"'"'--bogus'"'"'; vrouter --help gives the usage" ]'
run x86_61
expect "a misspelled machine" 2 $? 'head -n 1 "$work/err" | grep -qx "vrouter: no machine '"'"'x86_61'"'"'; the machines are:" && grep -q "^  x86-6.1 " "$work/err"'
[ -e "$work/cache" ] || [ -e "$work/build" ] && { echo "a refused command line made a folder"; fail=1; }
# a cache folder that others may write: refused before anything is used
mkdir -p "$work/cache" && chmod 0777 "$work/cache"
run x86-6.1
expect "a shared cache folder" 1 $? 'grep -q "^vrouter: the cache folder .*/cache must be owned by .* and writable by no one else" "$work/err" && [ "$(wc -l <"$work/err")" = 1 ]'
[ -z "$(ls -A "$work/cache")" ] || { echo "something was put in the shared cache folder"; fail=1; }
rm -rf "$work"
[ "$fail" = 0 ] && echo "vrouter arguments: all good"
exit "$fail"
