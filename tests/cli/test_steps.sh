#!/bin/sh
# SPDX-License-Identifier: ISC
# The test command's steps have one list, tests/steps/CMakeLists.txt:
# scripts/test --list prints it, and docs/tests.md says what each step
# holds under its name. Configured alone, as `cmake --preset steps` does,
# they come with the resources file the test presets name.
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
alone=$(mktemp -d "$PWD/steps-alone.XXXXXX") # in the build folder
if cmake -S "$top" -B "$alone" -DWANPROBE_STEPS=ON >"$alone/configure.log" 2>&1; then
    python3 -c 'import json, sys; r = json.load(open(sys.argv[1]))["local"][0]; assert r["cores"][0]["slots"] >= 2 and r["mem"][0]["slots"] >= 6' \
        "$alone/resources.json" || { echo "the steps configured alone have no usable resources.json"; fail=1; }
    ctest --test-dir "$alone" -N -L all --resource-spec-file "$alone/resources.json" >/dev/null 2>&1 ||
        { echo "ctest cannot list the steps configured alone"; fail=1; }
else
    echo "the steps do not configure alone:"
    tail -5 "$alone/configure.log"
    fail=1
fi
rm -rf "$alone"
[ $fail = 0 ] && echo "$(echo "$list" | grep -c .) steps, each named in docs/tests.md; configured alone, with their resources"
exit $fail
