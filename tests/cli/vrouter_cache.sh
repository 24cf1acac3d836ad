#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# The virtual router's cache under two runs at once, runs killed part-way,
# and entries loosened or changed: every run passes, making again what it
# cannot use, and nothing half made or open to others is used. One machine,
# x86-6.1, on caches of the test's own; the package lists the main run
# fetched are copied in, the packages are downloaded again.
#   tests/vrouter_cache.sh SCRATCH-FOLDER
# Checks (each failure says which):
#   together  two runs at once on one empty cache, then a third
#   killed    runs killed at 6, 20 and 45 s, then one that passes
#   loosened  a subfolder writable by others, a file changed, package lists
#             writable by others with a planted source list, a lock that is
#             a link: made again, nothing outside the cache changed
set -u
cd "$(dirname "$0")/../.." || exit 1
scratch=$1
main_cache=${WANPROBE_VM_CACHE:-${XDG_CACHE_HOME:-${HOME:-/root}/.cache}/wanprobe-vm}
machine=x86-6.1
fail=0
bad() {
    echo "   FAIL: $*"
    fail=1
}
# A run whose build of the tree failed tested nothing of the cache: said
# once, as the tree's fault, and the test stops. The line is the virtual
# router's own, read from where it is written.
build_failed=$(sed -n 's/^build_failed="\(.*\)"$/\1/p' vrouter/machine.sh)
[ -n "$build_failed" ] || { echo "   no build_failed line in vrouter/machine.sh"; exit 1; }
tree_failed() { # log
    local line
    line=$(grep -m 1 -F "$build_failed" "$1") || return 1
    echo "   not tested: ${line#"${line%%"$build_failed"*}"} (the tree's own code, not the cache)" >"$scratch/tree-failed"
}
rm -rf "$scratch" && mkdir -p "$scratch" || exit 1
scratch=$(cd "$scratch" && pwd)

# An empty cache but for the package lists the main run has.
fresh_cache() { # folder
    mkdir -p "$1/apt" && chmod 755 "$1"
    [ -d "$main_cache/apt/bookworm-amd64" ] && cp -a "$main_cache/apt/bookworm-amd64" "$1/apt/"
    rm -f "$1"/apt/*/*.lock
}
# The machine run on a cache, in a build folder, in a session of its own;
# what a killed compiler leaves in TMPDIR stays in the scratch folder.
start() { # cache work log args...
    local cache=$1 work=$2 log=$3
    shift 3
    mkdir -p "$scratch/tmp"
    TMPDIR=$scratch/tmp WANPROBE_VM_CACHE=$cache WANPROBE_VM_WORK=$work setsid vrouter/vrouter "$@" >"$log" 2>&1 &
}
# Entries in place that are not whole: no seal, or a temporary folder.
half_made() { # cache
    local e
    for e in "$1"/kernel-* "$1"/json-c-*; do
        [ -d "$e" ] || continue
        case $e in
        *.tmp.*) echo "${e#"$1"/} (a temporary folder)" ;;
        *) [ -e "$e/.sealed" ] || echo "${e#"$1"/} (no seal)" ;;
        esac
    done
}

together() {
    local c=$scratch/together/cache i pids=() rc
    fresh_cache "$c"
    for i in 1 2; do
        start "$c" "$scratch/together/work$i" "$scratch/together/run$i.log" "$machine"
        pids+=($!)
    done
    for i in 1 2; do
        wait "${pids[$((i - 1))]}"
        rc=$?
        [ $rc = 0 ] || tree_failed "$scratch/together/run$i.log" ||
            bad "together: run $i at once with another, exit status $rc ($scratch/together/run$i.log)"
    done
    [ -e "$scratch/tree-failed" ] && return 1
    grep -q 'waiting for another run' "$scratch"/together/run*.log ||
        bad "together: neither run waited for the other"
    start "$c" "$scratch/together/work1" "$scratch/together/run3.log" "$machine"
    wait $!
    rc=$?
    [ $rc = 0 ] || bad "together: the third run, exit status $rc ($scratch/together/run3.log)"
    grep -q 'downloaded this run: 0 MiB' "$scratch/together/run3.log" ||
        bad "together: the third run downloaded again ($scratch/together/run3.log)"
    return "$fail"
}

killed() {
    local c=$scratch/killed/cache t pid rc left
    fresh_cache "$c"
    for t in 6 20 45; do
        start "$c" "$scratch/killed/work" "$scratch/killed/run-$t.log" "$machine"
        pid=$!
        sleep "$t"
        kill -KILL -- "-$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
        sleep 1
        # a killed process not yet reaped by init is no process of the run
        if ps -eo pgid=,stat= | awk -v g="$pid" '$1 == g && $2 !~ /^Z/ { found = 1 } END { exit !found }'; then
            bad "killed: after $t s, a process of the run is still there"
            kill -KILL -- "-$pid"
        fi
        left=$(half_made "$c" | grep -v 'a temporary folder')
        [ -z "$left" ] || bad "killed: after $t s, half made in place: $left"
    done
    start "$c" "$scratch/killed/work" "$scratch/killed/run.log" "$machine"
    wait $!
    rc=$?
    [ $rc = 0 ] || tree_failed "$scratch/killed/run.log" ||
        bad "killed: the run after the killed ones, exit status $rc ($scratch/killed/run.log)"
    left=$(half_made "$c")
    [ -z "$left" ] || bad "killed: left in the cache: $left"
    return "$fail"
}

loosened() {
    local c=$scratch/together/cache entry=$scratch/together/cache/kernel-bookworm-amd64 log=$scratch/loosened
    [ -e "$entry/.sealed" ] || {
        bad "loosened: no entry $entry to loosen"
        return
    }
    chmod o+w "$entry/image"
    # the lists another user could write, planted with a source list of
    # theirs, and the lists' lock a link to a file outside the cache
    local lists=$c/apt/bookworm-amd64
    chmod 0777 "$lists"
    printf 'deb [trusted=yes] file:%s bookworm main\n' "$scratch/planted" >"$lists/sources.list"
    touch "$lists/updated"
    echo keep >"$scratch/victim"
    rm -f "$lists.lock" && ln -s "$scratch/victim" "$lists.lock"
    start "$c" "$log-work" "$log-1.log" --prepare "$machine"
    wait $! || bad "loosened: a run on a loosened entry failed ($log-1.log)"
    grep -q "made again, as image is not $(id -un)'s alone" "$log-1.log" ||
        bad "loosened: a subfolder writable by others was not made again ($log-1.log)"
    grep -q "the package lists of bookworm-amd64: made again, as bookworm-amd64 is not $(id -un)'s alone" \
        "$log-1.log" || bad "loosened: package lists writable by others were used ($log-1.log)"
    ! grep -q planted "$lists/sources.list" || bad "loosened: the planted source list is still in use"
    [ "$(cat "$scratch/victim")" = keep ] || bad "loosened: the lock's link emptied a file outside the cache"
    [ ! -L "$lists.lock" ] || bad "loosened: the lock is still a link"
    echo '# changed' >>"$(find "$entry/root/usr/src" -maxdepth 2 -name Makefile -path '*-amd64/*' | head -1)"
    start "$c" "$log-work" "$log-2.log" --prepare "$machine"
    wait $! || bad "loosened: a run on a changed entry failed ($log-2.log)"
    grep -q 'made again, as its files do not match its seal' "$log-2.log" ||
        bad "loosened: a changed file was not found ($log-2.log)"
    start "$c" "$log-work" "$log-3.log" --prepare "$machine"
    wait $! || bad "loosened: a run after them failed ($log-3.log)"
    grep -q 'made again' "$log-3.log" && bad "loosened: a whole entry was made again ($log-3.log)"
    return "$fail"
}

t0=$(date +%s)
together &
a=$!
killed &
b=$!
wait $a || fail=1
[ -e "$scratch/tree-failed" ] || loosened || fail=1
wait $b || fail=1
if [ -e "$scratch/tree-failed" ]; then
    cat "$scratch/tree-failed"
    exit 1
fi
if [ "$fail" = 0 ]; then
    echo "   the cache held under two runs at once, killed runs and loosened entries ($(($(date +%s) - t0)) s)"
    rm -rf "$scratch"
fi
exit "$fail"
