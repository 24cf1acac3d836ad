# shellcheck shell=bash
# SPDX-License-Identifier: ISC
# Sourced by the README's commands: makes sure the named tools are there.
# As root, installs what is missing from Debian's packages; otherwise names
# the packages to install and stops.
# usage: need_packages "command-or-path:package" ...
need_packages() {
    missing=""
    for pair in "$@"; do
        what=${pair%%:*}
        pkg=${pair#*:}
        case "$what" in
        /*) [ -e "$what" ] && continue ;;
        *) command -v "$what" >/dev/null 2>&1 && continue ;;
        esac
        case " $missing " in *" $pkg "*) ;; *) missing="$missing $pkg" ;; esac
    done
    [ -z "$missing" ] && return 0
    if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
        echo "== installing Debian packages:$missing (this can take a minute)"
        export DEBIAN_FRONTEND=noninteractive
        mkdir -p build
        log=build/packages.log
        # another install may hold the package manager's lock: wait for it, and say so
        wait_lock=-oDPkg::Lock::Timeout=900
        if apt_lock_held; then
            echo "   another install holds the package manager's lock: waiting for it, up to 15 minutes ..."
        fi
        apt-get "$wait_lock" update -qq >"$log" 2>&1 || { tail -5 "$log"; }
        # shellcheck disable=SC2086
        apt-get "$wait_lock" install -y -qq --no-install-recommends $missing >>"$log" 2>&1 || {
            tail -10 "$log" >&2
            echo "could not install:$missing (all output: $log)" >&2
            return 1
        }
        return 0
    fi
    echo "missing:$missing" >&2
    echo "install them with: sudo apt-get install$missing   (or run this command as root)" >&2
    return 1
}

# What a list of scripts/packages.list needs, and the lists above it, as
# need_packages takes them ("what:package"), one a line.
list_needs() { # list
    awk -v want="$1" '
        /^#/ || NF < 3 { next }
        { rank[$1] = rank[$1] ? rank[$1] : ++n }
        { line[NR] = $1; pair[NR] = $2 ":" $3 }
        END {
            if (!(want in rank)) exit 1
            for (i = 1; i <= NR; i++) if (i in line && rank[line[i]] <= rank[want]) print pair[i]
        }' "$(dirname "${BASH_SOURCE[0]:-$0}")/packages.list"
}

# need_packages for a list of scripts/packages.list, and the extra pairs given.
need_list() { # list [what:package ...]
    local pairs
    pairs=$(list_needs "$1") || { echo "no list '$1' in scripts/packages.list" >&2; return 1; }
    shift
    # shellcheck disable=SC2086 # one pair a word
    need_packages $pairs "$@"
}

# Whether another process holds the package manager's lock now.
apt_lock_held() {
    lslocks -n -o PATH 2>/dev/null | grep -q -E '^/var/lib/(dpkg/lock-frontend|dpkg/lock|apt/lists/lock)$'
}

# the machine's cores (not "jobs", which would hide the shell's builtin)
core_count() { nproc 2>/dev/null || echo 2; }

# The router's libraries are built from their sources: from the folder of
# their git bundles beside the project's (../shared/router-libs) where there
# is one and no other is named, else from their upstream addresses.
router_libs_beside() { # the project's folder
    local beside=$1/../shared/router-libs
    if [ -z "${WANPROBE_ROUTER_LIBS_FROM:-}" ] && [ -d "$beside" ]; then
        WANPROBE_ROUTER_LIBS_FROM=$(cd "$beside" && pwd)
        export WANPROBE_ROUTER_LIBS_FROM
    fi
    return 0
}

# New build folders use Ninja, as the presets do: it takes its jobs from the
# machine. A folder made before keeps the generator it was made with.
builds_with_ninja() {
    command -v ninja >/dev/null 2>&1 && export CMAKE_GENERATOR=Ninja
    return 0
}

# The router's libraries alone, built from their pinned sources into
# DIR/router-libs/staging/usr, as a router SDK's staging folder holds them.
# usage: router_libs_in DIR [cmake arguments...]
router_libs_in() {
    dir=$1
    shift
    mkdir -p "$dir"
    cmake -S . -B "$dir" -DWANPROBE_TESTS=OFF -DWANPROBE_ROUTER_LIBS=SOURCES -DCMAKE_BUILD_TYPE=MinSizeRel "$@" \
        >"$dir/configure.log" 2>&1 || {
        grep -E 'wanprobe:|Error' "$dir/configure.log" | tail -10
        return 1
    }
}

# The command line of a command that takes no option but --help and at most
# `takes` plain words: the usage on standard output with --help, a bad word
# named in one line with exit status 2.
# usage: command_line NAME TAKES "USAGE" "$@"
command_line() {
    name=$1 takes=$2 text=$3
    shift 3
    for a in "$@"; do
        case $a in
        --help | -h)
            printf '%s\n' "$text"
            exit 0
            ;;
        -*)
            echo "$name: unknown option '$a'; $name --help gives the usage" >&2
            exit 2
            ;;
        esac
    done
    if [ $# -gt "$takes" ]; then
        echo "$name: $([ "$takes" = 0 ] && echo "takes no argument" || echo "at most $takes argument(s)"), not '$*'; $name --help gives the usage" >&2
        exit 2
    fi
}
