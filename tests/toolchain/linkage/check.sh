#!/bin/sh
# SPDX-License-Identifier: ISC
# check.sh CXX INCLUDE_DIR "LIBRARIES" OUT_DIR SOURCE_DIR
# bare.cpp must fail to link with an undefined blobmsg_parse; via_libubus.cpp must link.
set -u
cxx=$1 inc=$2 lib=$3 out=$4 src=$5
# shellcheck disable=SC2086 # the library list is split on purpose
if "$cxx" -I"$inc" "$src/via_libubus.cpp" $lib -o "$out/via_libubus" 2>"$out/via_libubus.log"; then
    echo "through <libubus.h>: links"
else
    cat "$out/via_libubus.log"
    exit 1
fi
# shellcheck disable=SC2086
if "$cxx" -I"$inc" "$src/bare.cpp" $lib -o "$out/bare" 2>"$out/bare.log"; then
    echo "bare <libubox/blobmsg.h> linked, but the router's libubox would refuse it"
    exit 1
fi
grep -q "undefined reference to .blobmsg_parse" "$out/bare.log" || { cat "$out/bare.log"; exit 1; }
echo "bare <libubox/blobmsg.h>: undefined reference to blobmsg_parse, as on the router"
