#!/bin/sh
# SPDX-License-Identifier: ISC
# The test command's steps have one list, tests/steps/CMakeLists.txt:
# scripts/test --list prints it, and docs/tests.md says what each step
# holds under its name. Configured by `cmake --preset steps` alone, they
# come with the resources file the test presets name.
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
# the presets on the steps as `scripts/test --list` configured them above,
# with `cmake --preset steps`
resources=$top/build/steps-ctest/resources.json
python3 -c 'import json, sys; r = json.load(open(sys.argv[1]))["local"][0]; assert r["cores"][0]["slots"] >= 2 and r["mem"][0]["slots"] >= 6' \
    "$resources" || { echo "the steps' configure wrote no usable $resources"; fail=1; }
for preset in all ci; do
    (cd "$top" && ctest --preset "$preset" -N >/dev/null 2>&1) ||
        { echo "ctest --preset $preset cannot list the steps that cmake --preset steps configured"; fail=1; }
done
[ $fail = 0 ] && echo "$(echo "$list" | grep -c .) steps, each named in docs/tests.md; their presets stand alone"
exit $fail
