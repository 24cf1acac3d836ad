#!/bin/sh
# SPDX-License-Identifier: ISC
# The test command's steps have one list, tests/steps/CMakeLists.txt:
# scripts/test --list prints it, and docs/tests.md says what each step
# holds under its name.
#   test_steps.sh TOP
set -u
top=$1
fail=0
list=$("$top/scripts/test" --list) || { echo "scripts/test --list failed"; exit 1; }
[ "$(echo "$list" | grep -c .)" -ge 10 ] || { echo "scripts/test --list printed: $list"; fail=1; }
# a family of steps (vrouter.MACHINE) by its first name
for name in $(echo "$list" | awk '{ sub(/\..*/, "", $1); print $1 }' | sort -u); do
    grep -q "\`$name\`" "$top/docs/tests.md" || { echo "docs/tests.md does not name the step $name"; fail=1; }
done
[ $fail = 0 ] && echo "$(echo "$list" | grep -c .) steps, each named in docs/tests.md"
exit $fail
