#!/bin/sh
# SPDX-License-Identifier: ISC
# The probe is hardened as a router SDK builds its packages: full RELRO,
# immediate binding, the stack protector and a stack that is not executable.
#   check_hardening.sh BINARY
set -u
bin=$1
fail=0
readelf -lW "$bin" | grep -q 'GNU_RELRO' || { echo "no RELRO segment"; fail=1; }
readelf -dW "$bin" | grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' || { echo "no immediate binding (BIND_NOW)"; fail=1; }
stack=$(readelf -lW "$bin" | awk '$1 == "GNU_STACK" { print $(NF - 1) }')
[ "$stack" = RW ] || { echo "the stack is not RW but '${stack:-not marked}' (GNU_STACK)"; fail=1; }
nm -D "$bin" 2>/dev/null | grep -q '__stack_chk_fail' || nm "$bin" 2>/dev/null | grep -q '__stack_chk_fail' ||
    { echo "no stack protector (__stack_chk_fail)"; fail=1; }
[ $fail = 0 ] && echo "full RELRO, BIND_NOW, stack protector, GNU_STACK RW"
exit $fail
