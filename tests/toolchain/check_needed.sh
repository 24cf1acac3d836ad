#!/bin/sh
# SPDX-License-Identifier: ISC
# The probe needs the C library and the router's three shared libraries;
# never a C++ runtime.
#   check_needed.sh BINARY SANITIZED
set -u
bin=$1
sanitized=$2
needed=$(readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
echo "NEEDED: $needed"
case "$needed" in
*libstdc++*|*libgcc_s*) echo "C++ runtime in NEEDED"; exit 1 ;;
esac
case "$sanitized" in ON|TRUE|1) exit 0 ;; esac # the sanitizer runtimes come on top
# The dynamic loader is part of the C library: where the stack protector's
# guard lives in it (MIPS, ARM), the probe names it too.
# shellcheck disable=SC2086 # one name a line
needed=$(printf '%s\n' $needed | grep -v -E '^ld(-linux[-a-z0-9_]*)?\.so(\.[0-9]+)?$' | sort | tr '\n' ' ')
# glibc's C library is libc.so.6, musl's libc.so
# shellcheck disable=SC2086 # one name a line
libc=$(printf '%s\n' $needed | grep -E '^libc\.so(\.6)?$')
[ -n "$libc" ] || { echo "no C library in NEEDED"; exit 1; }
want=$(printf '%s\n' "$libc" libubox.so libubus.so libuci.so | sort | tr '\n' ' ')
[ "$needed" = "$want" ] || { echo "expected exactly: $want"; exit 1; }
