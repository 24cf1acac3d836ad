#!/bin/sh
# The probe needs the C library and, when linked against the router's
# shared libraries, those three; never a C++ runtime.
set -u
bin=$1
standins=$2
needed=$(readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
echo "NEEDED: $needed"
case "$needed" in
*libstdc++*|*libgcc_s*) echo "C++ runtime in NEEDED"; exit 1 ;;
esac
if [ "$standins" = FALSE ] || [ "$standins" = OFF ] || [ "$standins" = 0 ]; then
    for lib in libubus.so libubox.so libuci.so; do
        case "$needed" in *"$lib"*) ;; *) echo "$lib missing from NEEDED"; exit 1 ;; esac
    done
fi
exit 0
