#!/bin/sh
# SPDX-License-Identifier: ISC
# The mutation tester's own test: a mutant that the table must kill is
# reported killed, a known equivalent one survives and is accepted, and the
# same survivor not in the equivalence file makes it fail, naming it.
# usage: mutate_check.sh WORK_DIR (a folder in a build tree)
set -u
cd "$(dirname "$0")/../.." || exit 1
work=$1
mkdir -p "$work"
fail=0
# shellcheck disable=SC2016 # the keys quote the code in backticks
killed='src/main.cpp: main: `{ answer ( "true" ) ; return` string "true": character 0 '"'t' -> 'u'"
# shellcheck disable=SC2016
equivalent='src/main.cpp: answerErrorLate: `; if ( write ( 1 , word , sizeof word - 1 ) < 0 ) { }` condition negated'
run() { # log, arguments...
    log=$1
    shift
    python3 tests/mutate/mutate.py --work "$work" --jobs 1 --no-retry --tests '^e2e\.Probe/Table' "$@" >"$log" 2>&1
}
expect() { # what, log, status wanted, status got, lines that must be in the log...
    what=$1 log=$2 want=$3 got=$4
    shift 4
    [ "$got" = "$want" ] || { echo "$what: exit status $got, expected $want (log: $log)"; fail=1; }
    for line in "$@"; do
        grep -qF -- "$line" "$log" || { echo "$what: no line '$line' (log: $log)"; fail=1; }
    done
}

run "$work/list.log" --list
expect "--list" "$work/list.log" 0 $? "$killed" "$equivalent"
# an entry that matches no mutant is named, and fails the run
# shellcheck disable=SC2016 # the keys quote the code in backticks
{ cat tests/mutate/mutants-equivalent.txt && echo 'src/main.cpp: main: `no such code` 1 -> 0 -- left behind'; } >"$work/orphan.txt"
run "$work/orphan.log" --list --equivalent "$work/orphan.txt"
# shellcheck disable=SC2016
expect "an entry of no mutant" "$work/orphan.log" 1 $? \
    'mutate: listed as equivalent, but no mutant has this key: src/main.cpp: main: `no such code` 1 -> 0'
# the keys survive the sources reformatted with another column limit (the
# string literals kept whole: a literal split in two is two other mutants)
python3 -B - "$work" <<'EOF' || fail=1
import os, subprocess, sys
sys.path.insert(0, "tests/mutate")
import mutate
for f in ("src/main.cpp", "src/wan_protocol.cpp", "src/wan_protocol.h"):
    text = open(f).read()
    narrow = subprocess.run(["clang-format", "--style={BasedOnStyle: LLVM, IndentWidth: 2, ColumnLimit: 60, BreakStringLiterals: false}"],
                            input=text, capture_output=True, text=True, check=True).stdout
    if narrow == text:
        sys.exit("%s: the other format changed nothing" % f)
    keys = [mu.key for mu in mutate.mutants_of(f, text)]
    again = [mu.key for mu in mutate.mutants_of(f, narrow)]
    if keys != again:
        lost = sorted(set(keys) - set(again))
        sys.exit("%s: %d keys change with the format, the first: %s" % (f, len(lost), lost[:1]))
EOF
run "$work/unknown.log" --only 'no such mutant'
expect "--only of no mutant" "$work/unknown.log" 2 $? "mutate: no mutant no such mutant (see --list)"

run "$work/killed.log" --only "$killed"
expect "a mutant the table kills" "$work/killed.log" 0 $? "killed     #" "-- by e2e.Probe/Table.Answer/" \
    "mutants: 1 of 1 killed"
[ "$(tail -n 1 "$work/killed.log")" = "mutants: 1 of 1 killed" ] || { echo "the last line is not the count"; fail=1; }

run "$work/equivalent.log" --only "$equivalent"
expect "a known equivalent" "$work/equivalent.log" 0 $? "equivalent #" "    why: " "mutants: 0 of 1 killed"

: >"$work/none-equivalent.txt"
run "$work/unlisted.log" --only "$equivalent" --equivalent "$work/none-equivalent.txt"
expect "a survivor not listed" "$work/unlisted.log" 1 $? "SURVIVED   #" "    key: $equivalent" \
    "+    if (!(write(1, word, sizeof word - 1) < 0)) {" "survivors not in " "mutants: 0 of 1 killed"

# the copy is back as the tree is
if ! cmp -s src/main.cpp "$work/slot-1/tree/src/main.cpp"; then
    echo "the copy's src/main.cpp is left mutated"
    fail=1
fi
[ $fail = 0 ] && echo "   the tester reports killed, equivalent and unlisted survivors as due"
exit $fail
