#!/bin/sh
# The probe needs the C library and, when linked against the router's
# shared libraries, those three; never a C++ runtime.
#   check_needed.sh BINARY USES_STANDINS SANITIZED
set -u
bin=$1
standins=$2
sanitized=$3
needed=$(readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
echo "NEEDED: $needed"
case "$needed" in
*libstdc++*|*libgcc_s*) echo "C++ runtime in NEEDED"; exit 1 ;;
esac
case "$sanitized" in ON|TRUE|1) exit 0 ;; esac # the sanitizer runtimes come on top
case "$standins" in
FALSE|OFF|0) want="libc.so.6 libubox.so libubus.so libuci.so " ;;
*) want="libc.so.6 " ;;
esac
[ "$needed" = "$want" ] || { echo "expected exactly: $want"; exit 1; }
