#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Two set-ups at once on a fresh machine: the one that finds the package
# manager's lock held says that it waits, waits, and then installs.
# Runs as root with apt-get only (exit status 77: skipped).
#   apt_lock.sh TOP SCRATCH_DIR
set -u
top=$1 scratch=$2
if [ "$(id -u)" != 0 ] || ! command -v apt-get >/dev/null || ! command -v python3 >/dev/null; then
    echo "skipped: needs root, apt-get and python3"
    exit 77
fi
rm -rf "$scratch" && mkdir -p "$scratch" || exit 1
cd "$scratch" || exit 1
# apt's own lock, a POSIX record lock, held for 20 s by another process
python3 -c 'import fcntl, sys, time
f = open("/var/lib/dpkg/lock-frontend", "w")
fcntl.lockf(f, fcntl.LOCK_EX)
print("held", flush=True)
time.sleep(20)' >held.log &
holder=$!
while ! grep -q held held.log 2>/dev/null; do sleep 0.1; done
t0=$(date +%s)
# a package that is there, named for a command that is not: an install with nothing to change
out=$(. "$top/scripts/deps.sh" && need_packages no-such-command-wanprobe:coreutils 2>&1)
rc=$?
took=$(($(date +%s) - t0))
kill "$holder" 2>/dev/null
wait "$holder" 2>/dev/null
fail=0
[ $rc = 0 ] || { echo "the install failed (exit status $rc): $out"; fail=1; }
echo "$out" | grep -q "waiting for it" || { echo "the install did not say that it waits: $out"; fail=1; }
[ "$took" -ge 15 ] || { echo "the install took $took s, so it did not wait for the lock held for 20 s"; fail=1; }
[ $fail = 0 ] && echo "the install waited $took s for the lock, said so, and succeeded" && cd / && rm -rf "$scratch"
exit $fail
