# SPDX-License-Identifier: ISC
# shellcheck shell=bash
# The virtual router's cache: entries made whole, one run at a time, and
# checked before each use.
# Sourced by vrouter/vrouter after its settings, which it reads.

# --- the cache: entries made whole, one run at a time ----------------------
# Runs a command holding a lock file; while another run holds it, waits and
# says for what.
# The lock file is opened for appending, never truncated, and only as this
# user's own file: a link or another user's file in its place goes first
# (its folder is this user's alone, checked before, so none comes back).
with_lock() { # lock-file what-it-waits-for command args...
    local f=$1 what=$2 fd rc
    shift 2
    if [ -L "$f" ] || { [ -e "$f" ] && [ -n "$(not_mine "$f")" ]; }; then
        rm -f "$f" || return 1
    fi
    exec {fd}>>"$f" || return 1
    if ! flock -n "$fd"; then
        say "waiting for $what ..." >&2
        flock "$fd" || {
            exec {fd}>&-
            return 1
        }
    fi
    "$@"
    rc=$?
    exec {fd}>&-
    return $rc
}

# The first file or folder under a path (itself included) that is not this
# user's alone: another user's, or writable by group or others; a link
# counts by its owner. Nothing when all are.
not_mine() { # path [find's depth options...]
    local me p=$1
    me=$(id -u)
    shift
    find "$p" "$@" \( \( -type l ! -user "$me" \) -o \( ! -type l \( ! -user "$me" -o -perm /022 \) \) \) -print -quit
}

# A folder of the cache that is not this user's alone is removed, to be
# made again; says so. Nothing happens to a folder that is.
mine_or_gone() { # folder what [find's depth options...]
    local loose
    [ -e "$1" ] || [ -L "$1" ] || return 0
    loose=$(not_mine "$1" "${@:3}")
    [ -z "$loose" ] && return 0
    say "$2: made again, as ${loose#"$(dirname "$1")"/} is not $(id -un)'s alone ($(stat -c '%U, mode %a' "$loose"))"
    rm -rf "$1" || fail "cannot remove $1"
}

# A folder's contents as one checksum: names, modes, link targets, bytes.
tree_sum() { # folder
    (
        cd "$1" || exit 1
        find . -path ./.sealed -prune -o \( -type l -printf 'link %p %l\n' \) -o \( -type f -printf 'file %m %p\n' \) |
            LC_ALL=C sort
        find . -path ./.sealed -prune -o -type f -print0 | LC_ALL=C sort -z | xargs -0 -r sha256sum
    ) | sha256sum | cut -d' ' -f1
}

# Why an entry cannot be used as it is, or nothing: it must be sealed, each
# file and folder this user's and writable by no one else, each package of
# its seal with a SHA-256, each file its seal needs there, and its contents
# as the seal records them.
entry_problem() { # entry
    local e=$1 loose kind a b
    [ -e "$e/.sealed" ] || {
        echo "it has no seal"
        return
    }
    loose=$(not_mine "$e")
    if [ -n "$loose" ]; then
        echo "${loose#"$e"/} is not $(id -un)'s alone ($(stat -c '%U, mode %a' "$loose"))"
        return
    fi
    grep -qx 'format 2' "$e/.sealed" || {
        echo "its seal is of an older format"
        return
    }
    while read -r kind a b; do
        case $kind in
        package) [[ $b =~ ^[0-9a-f]{64}$ ]] || {
            echo "its seal gives the package $a no SHA-256"
            return
        } ;;
        need) [ -e "$e/$a" ] || {
            echo "it has no $a"
            return
        } ;;
        esac
    done <"$e/.sealed"
    [ "$(sed -n 's/^tree //p' "$e/.sealed")" = "$(tree_sum "$e")" ] || echo "its files do not match its seal"
}
sealed_value() { sed -n 's/^value //p' "$1/.sealed"; } # entry

# No link in a folder leads out of it, through any other link.
links_inside() { # folder
    local d link target
    d=$(cd "$1" && pwd -P) || return 1
    while IFS= read -r -d '' link; do
        target=$(realpath -m "$link")
        case $target in
        "$d" | "$d"/*) ;;
        *) fail "the link ${link#"$d"/} leads out of the folder ($(readlink "$link"))" || return 1 ;;
        esac
    done < <(find "$d" -type l -print0)
}

# Seals a whole folder made for an entry: the value, the packages it was
# made of (.packages), the files each machine needs (.needs) and the
# contents' checksum, in .sealed; refused when a needed file is missing.
seal() { # folder value
    local d=$1 n record sum
    if [ -e "$d/.needs" ]; then
        while read -r n; do
            [ -e "$d/$n" ] || fail "no $n, which a machine needs: not sealed" || return 1
        done <"$d/.needs"
    fi
    record=$(
        printf 'format 2\nvalue %s\n' "$2"
        [ -e "$d/.packages" ] && cat "$d/.packages"
        [ -e "$d/.needs" ] && sed 's/^/need /' "$d/.needs"
    )
    rm -f "$d/.packages" "$d/.needs" "$d/.value"
    sum=$(tree_sum "$d") || return 1
    printf '%s\ntree %s\n' "$record" "$sum" >"$d/.sealed"
}

# The entry folder, as it is when it can be used; else made by the command
# in a fresh temporary folder beside it, which is checked, sealed and
# renamed into place whole. The command takes that folder and the entry's
# path, writes its seal's value to .value there, and leaves paths to the
# entry's own (text files naming the temporary folder are mended). Only one
# run makes an entry at a time; a killed run's temporary folder goes.
cache_entry() { # entry what command args...
    with_lock "$1.lock" "another run, which is making $2" make_entry "$@"
}
make_entry() { # entry what command args...
    local e=$1 what=$2 why tmp
    shift 2
    if [ -e "$e" ]; then
        why=$(entry_problem "$e")
        [ -z "$why" ] && return 0
        say "$what: made again, as $why"
        rm -rf "$e" || fail "cannot remove $e" || return 1
    fi
    rm -rf "$e".tmp.*
    tmp=$(mktemp -d "$e.tmp.XXXXXX") || return 1
    if "$@" "$tmp" "$e" && rm -rf "$tmp/.download" && relocate "$tmp" "$e" && links_inside "$tmp" &&
        seal "$tmp" "$(cat "$tmp/.value")" && mv -T "$tmp" "$e"; then
        return 0
    fi
    rm -rf "$tmp"
    fail "$what: not made"
}
relocate() { # folder new-path: text files that name the folder name the new path instead
    grep -rlIZF -- "$1" "$1" | xargs -0 -r sed -i "s#$1#$2#g"
}
