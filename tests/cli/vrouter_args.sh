#!/bin/sh
# SPDX-License-Identifier: ISC
# The virtual router's command line: --help and --list answer, a bad option
# or machine is refused in one line (a machine with the list of machines)
# before anything is made, and a cache or work folder someone else could
# write, or that holds another user's file, is refused. Run from the build
# folder.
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
chmod 0755 "$work/cache"
# a work folder with another user's file in it (a planted link, say): refused
mkdir -p "$work/build/host" && ln -s /nonexistent "$work/build/host/build.log" && chown -h nobody "$work/build/host/build.log" 2>/dev/null &&
    {
        run x86-6.1
        expect "another user's file in the work folder" 1 $? 'grep -q "^vrouter: the work folder .*/build must be owned by .* (.*/build/host/build.log: nobody" "$work/err" && [ "$(wc -l <"$work/err")" = 1 ]'
    }
# a work folder reached through a link: refused
rm -rf "$work/build" && mkdir "$work/real" && ln -s real "$work/build"
run x86-6.1
expect "a work folder reached through a link" 1 $? 'grep -q "^vrouter: the work folder .*/build is reached through a link" "$work/err"'
rm -f "$work/build"
rm -rf "$work"
[ "$fail" = 0 ] && echo "vrouter arguments: all good"
exit "$fail"
