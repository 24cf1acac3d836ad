#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# The README on a fresh machine: a Debian minbase root of this machine's
# release (debootstrap, from this machine's apt sources), with git and the
# loop's packages downloaded but not installed, kept in the user's cache;
# in a throwaway overlay of it, a clone of this tree, then the quick start
# and the loop as a new user runs them, in a clean environment; git status
# clean afterwards. Skips (status 3) where it cannot run: not root, no
# debootstrap, no mirror, no overlay.
#   tests/cli/fresh_machine.sh WORK
set -u
top=$(cd "$(dirname "$0")/../.." && pwd)
work=$1
skip() {
    echo "   skipped: $*"
    exit 3
}
[ "$(id -u)" = 0 ] || skip "it runs as root (debootstrap, mounts); as another user it cannot"
debootstrap=$(command -v debootstrap || echo /usr/sbin/debootstrap)
[ -x "$debootstrap" ] || skip "needs debootstrap (CI=true installs it; or: sudo apt-get install debootstrap)"
. /etc/os-release
release=${VERSION_CODENAME:-}
[ -n "$release" ] || skip "this machine names no Debian release in /etc/os-release"
# the machine's own mirror: the first one its sources name for the release
mirror=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources 2>/dev/null |
    awk -v rel="$release" '
        /^deb / && $3 == rel { print $2; exit }
        /^URIs:/ { uri = $2 } /^Suites:/ && uri != "" { for (i = 2; i <= NF; i++) if ($i == rel) { print uri; exit } }')
[ -n "$mirror" ] || skip "no apt source of $release on this machine to take the root from"
. "$top/scripts/deps.sh"
packages=$(list_needs loop | cut -d: -f2 | sort -u | tr '\n' ' ')

# The root, once for a release, its package list and this script's way of
# making it: made in a temporary folder beside it under a lock, then
# renamed into place whole.
cache=${XDG_CACHE_HOME:-${HOME:-/root}/.cache}/wanprobe-fresh
key=$(printf '%s\n' "$release" "$mirror" "$packages" "$(sed -n '/^make_root()/,/^}/p' "$0")" | sha256sum | cut -c1-16)
root=$cache/$release-$key
make_root() { # folder
    "$debootstrap" --variant=minbase --include=git "$release" "$1" "$mirror" >"$1.log" 2>&1 || return 1
    cp /etc/resolv.conf "$1/etc/resolv.conf"
    # shellcheck disable=SC2086 # one package a word
    chroot "$1" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
        apt-get install -y -qq --no-install-recommends --download-only $packages >>"$1.log" 2>&1
}
mkdir -p "$cache" && chmod 700 "$cache" || exit 1
exec 9>"$cache/.lock"
flock 9
if [ ! -d "$root" ]; then
    echo "   making the fresh root of $release from $mirror in $cache (once) ..."
    t0=$(date +%s)
    tmp=$(mktemp -d "$cache/.new.XXXXXX")
    if ! make_root "$tmp/root"; then
        tail -5 "$tmp/root.log" | sed 's/^/     /'
        rm -rf "$tmp"
        skip "debootstrap could not make a root of $release from $mirror (no mirror reachable?)"
    fi
    mv "$tmp/root" "$root" && rm -rf "$tmp"
    echo "   made in $(($(date +%s) - t0)) s"
    # roots of another list go, unless a run is using one
    for old in "$cache/$release"-*; do
        { [ "$old" != "$root" ] && [ -d "$old" ]; } || continue
        (flock -n -x 7 && rm -rf "$old") 7>"$old.lock"
    done
fi
# in use until this run ends: kept from the clean-up above
exec 8>"$root.lock"
flock -s 8
flock -u 9

# The throwaway copy: an overlay over the root, in a mount namespace of
# its own, entered with pivot_root (not chroot: the tests make namespaces
# of their own, which a chroot forbids).
rm -rf "$work" && mkdir -p "$work/upper" "$work/scratch" "$work/root" || exit 1
# the tree where it stands here, so that the router's libraries' sources
# beside it (../shared/router-libs), or those WANPROBE_ROUTER_LIBS_FROM
# names, are where they are here
where=$top
beside=${WANPROBE_ROUTER_LIBS_FROM:-$(cd "$top/.." && pwd)/shared/router-libs}
named=()
[ -n "${WANPROBE_ROUTER_LIBS_FROM:-}" ] && named=("WANPROBE_ROUTER_LIBS_FROM=$WANPROBE_ROUTER_LIBS_FROM")
git clone -q "$top" "$work/clone" || exit 1
cat >"$work/inside.sh" <<EOF
set -u
cd '$where' || exit 1
echo "   \\\$ scripts/demo"
scripts/demo >/tmp/demo.log 2>&1 || { tail -15 /tmp/demo.log; echo "   the quick start failed"; exit 1; }
tail -n 1 /tmp/demo.log | sed 's/^/     /'
echo "   \\\$ cmake --workflow --preset host"
cmake --workflow --preset host >/tmp/loop.log 2>&1 || { grep -E 'wanprobe:|Error|FAILED|Failed|tests passed' /tmp/loop.log | tail -25; echo "   the loop failed"; exit 1; }
grep -E 'tests passed' /tmp/loop.log | sed 's/^/     /'
left=\$(git status --porcelain)
[ -z "\$left" ] || { echo "   git status is not clean afterwards:"; echo "\$left" | head; exit 1; }
echo "   git status clean afterwards"
EOF
t0=$(date +%s)
# shellcheck disable=SC2016 # expanded by the inner shell
unshare -m --propagation private bash -c '
    set -e
    r=$1/root
    mount -t overlay overlay -o "lowerdir=$2,upperdir=$1/upper,workdir=$1/scratch" "$r" 2>/dev/null || exit 4
    mkdir -p "$r$3" "$r/dev" "$r/proc" "$r/sys" "$r/.old"
    mount --rbind /dev "$r/dev"
    mount -t proc proc "$r/proc"
    mount -t sysfs sys "$r/sys"
    mount --bind "$1/clone" "$r$3"
    if [ -d "$4" ]; then mkdir -p "$r$4" && mount --bind -o ro "$4" "$r$4"; fi
    cp "$1/inside.sh" "$r/inside.sh"
    cd "$r"
    pivot_root . .old
    umount -l /.old
    shift 4
    exec env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root TERM=dumb "$@" \
        /bin/bash /inside.sh
' fresh "$work" "$root" "$where" "$beside" "${named[@]}"
rc=$?
[ "$rc" = 4 ] && { rm -rf "$work"; skip "no overlay mount here (a kernel or sandbox without overlayfs)"; }
echo "   the fresh machine took $(($(date +%s) - t0)) s"
rm -rf "$work"
exit "$rc"
