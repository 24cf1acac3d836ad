#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# The test command's steps, a function each; CTest runs one a test
# (tests/steps/CMakeLists.txt names them, with what each needs):
#   scripts/steps.sh FUNCTION [ARG...]
# WANPROBE_STEP names the step, WANPROBE_STEP_CORES its share of the cores.
# Exit status 0 passed, 3 skipped (a tool missing), else failed; a step
# asked for by name (WANPROBE_NAMED_STEPS) fails where it would skip.
# shellcheck disable=SC2317 # the functions are run by name, from CTest
set -u
cd "$(dirname "$0")/.." || exit 1
. scripts/deps.sh
builds_with_ninja
router_libs_beside .
name=${WANPROBE_STEP:?which step}
J=${WANPROBE_STEP_CORES:-2}
[ "$J" -ge 2 ] 2>/dev/null || J=2
# what the step's tests skipped, for the end table
logs=build/steps
mkdir -p "$logs"
rm -f "$logs/$name.skips"
# its lines for CTest, and in its log for the end of the run
exec > >(tee "$logs/$name.log") 2>&1

build() { # dir, cmake arguments...
    configured_build "$1" cmake -S . -B "$1" -DWANPROBE_WERROR=ON "${@:2}"
}

# A preset's build, in the folder the preset names.
build_preset() { # preset, its folder
    configured_build "$2" cmake --preset "$1"
}

configured_build() { # dir, configure command...
    dir=$1
    shift
    mkdir -p "$dir"
    echo "   building $dir ..."
    "$@" >"$dir/configure.log" 2>&1 || {
        # the error once, without CMake's call stack
        grep -v -E '^(Call Stack|  [^ ].*\(.*\)$|-- Configuring incomplete|See also)' "$dir/configure.log" | tail -20
        return 1
    }
    grep 'wanprobe:' "$dir/configure.log" | sed 's/^-- /   /'
    cmake --build "$dir" -j "$J" >"$dir/build.log" 2>&1 || {
        grep -E 'error|Error' "$dir/build.log" | head -30
        echo "   (the whole build log: $dir/build.log)"
        return 1
    }
    # every build's probe, for every processor, hardened alike
    if [ -e "$dir/wanprobe" ]; then
        hardening=$(tests/toolchain/check_hardening.sh "$dir/wanprobe") || { echo "   $dir/wanprobe: $hardening"; return 1; }
        echo "   $dir/wanprobe: $hardening"
    fi
}

# Runs ctest in dir, its output in dir/LOG: a summary line when all pass;
# when not, the failing tests and the first reasons of the first few, from
# CTest's JUnit file. Notes the tests that skipped and why; a selection
# that finds no test fails.
tests() { # dir, log name, ctest arguments...
    dir=$1 log=$1/$2
    shift 2
    echo "   running the tests ..."
    # from a folder of the step's own, so that steps testing one build at
    # once keep their records apart
    runs=$dir/ctest-$name
    mkdir -p "$runs" && echo "subdirs(\"$PWD/$dir\")" >"$runs/CTestTestfile.cmake"
    junit=$PWD/$runs/junit.xml
    rm -f "$junit"
    (cd "$runs" && ctest -j "$J" --no-tests=error --output-on-failure --output-junit "$junit" "$@") >"$log" 2>&1
    rc=$?
    # what CTest's JUnit file says: the summary, what skipped, what failed
    if [ -s "$junit" ]; then
        python3 tests/steps/junit_report.py step "$junit" "$name" "$logs/$name.skips"
    else
        grep -E 'No tests were found' "$log" || echo "   no test result"
    fi
    [ "$rc" != 0 ] && echo "   (all output: $log)"
    return "$rc"
}

host_tests() {
    build build -DCMAKE_BUILD_TYPE=MinSizeRel && tests build test.log
}

lint() {
    # the compile commands of a folder of its own, which configure alone
    # gives, so that it needs no other step's build
    mkdir -p build-lint
    echo "   configuring build-lint/ for its compile commands ..."
    cmake -S . -B build-lint -DCMAKE_BUILD_TYPE=MinSizeRel -DWANPROBE_WERROR=ON >build-lint/configure.log 2>&1 ||
        { tail -20 build-lint/configure.log; return 1; }
    WANPROBE_LINT_BUILD=build-lint scripts/lint
}

# stripped size of a binary, in bytes
stripped_size() {
    strip -o "$1.stripped" "$1" 2>/dev/null || objcopy --strip-all "$1" "$1.stripped"
    wc -c <"$1.stripped"
    rm -f "$1.stripped"
}

# The host build's libraries as an installed prefix holds them, found.
prefix_tests() {
    rm -rf build-prefix && mkdir -p build-prefix
    build build-prefix/probe -DCMAKE_BUILD_TYPE=MinSizeRel -DWANPROBE_ROUTER_LIBS=FOUND \
        -DCMAKE_PREFIX_PATH="$PWD/build/router-libs/staging/usr" || return 1
    size=$(stripped_size build-prefix/probe/wanprobe)
    echo "   NEEDED: $(readelf -d build-prefix/probe/wanprobe | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')"
    echo "   stripped: $size bytes (at most 16384)"
    [ "$size" -le 16384 ] || return 1
    tests build-prefix/probe test.log
}

# The router's libraries as they stood in 2017 and 2019, built from their
# history into a staging folder as an SDK's; the probe built there with
# CMake and with the README's compiler line, and run; and replays on the
# versions a scenario's packages name.
sdk_tests() {
    for when in 2017 2019; do
        d=build-sdk-$when
        rm -rf "$d" && mkdir -p "$d"
        echo "   the router's libraries as of $when in $d/libs/router-libs/staging ..."
        router_libs_in "$d/libs" -DWANPROBE_ROUTER_LIBS_AS_OF="$when" || return 1
        build "$d/probe" -DCMAKE_BUILD_TYPE=MinSizeRel -DWANPROBE_ROUTER_LIBS=FOUND -DWANPROBE_TESTS=OFF \
            -DCMAKE_PREFIX_PATH="$PWD/$d/libs/router-libs/staging/usr" || return 1
    done
    echo "   the README's compiler line against the 2017 libraries:"
    tests/toolchain/sdk_line.sh "$PWD/build-sdk-2017/libs/router-libs/staging/usr" "$PWD/build-sdk-2017/line" ||
        return 1
    # their bus library's socket, as on routers built before October 2020;
    # the one row those libraries answer otherwise, on its own
    for probe in build-sdk-2017/probe build-sdk-2019/probe build-sdk-2017/line; do
        WANPROBE_E2E_SOCKET=/var/run/ubus.sock WANPROBE_E2E_PROBE="$PWD/$probe/wanprobe" \
            tests build "e2e-$(echo "$probe" | tr / -).log" -R '^e2e\.' -E 'malformed_before' || return 1
        old_libraries_row "$probe/wanprobe" || return 1
    done
    # a replay on the libraries a scenario's packages name, and the bisect
    # of the commit that changed an answer, with a cache of the step's own
    echo "   scripts/replay on the versions of sim/scenarios/versions/ and its --bisect:"
    tests/cli/replay_check.sh "$PWD" "$PWD/build-sdk-replay" || return 1
}

# The 2017 and 2019 libraries read a reply's fields past a malformed one,
# where today's stop: there the probe finds the proto after it.
old_libraries_row() { # probe
    out=$(build/sim/wanprobe-run --socket /var/run/ubus.sock --command-status sim/scenarios/malformed-before.scn -- \
        "$1" wan22 2>&1)
    if [ "$out" = false ]; then
        echo "   $1: malformed-before.scn answers false, past the malformed field, as those libraries read"
    else
        echo "   $1: malformed-before.scn answered '$out', not false as those libraries read"
        return 1
    fi
}

# A probe with one deliberate fault, from a copy of the sources in
# DIR/canary/NAME (never in the tree), on DIR's router libraries: a
# checking step's tests must report it, or the step is blind; the
# checker's reports go to DIR/canary/NAME/reports/. Fails when the fault
# no longer fits the sources.
canary_probe() { # dir, name, file, sed script, cmake arguments...
    local dir=$1 cname=$2 file=$3 script=$4 tree
    shift 4
    tree=$dir/canary/$cname/tree
    rm -rf "$dir/canary/$cname" && mkdir -p "$tree" "$dir/canary/$cname/reports"
    git ls-files -z -c -o --exclude-standard | grep -z -v -E '^build' | xargs -0 cp --parents -t "$tree" 2>/dev/null
    sed -e "$script" "$file" >"$tree/$file"
    if cmp -s "$file" "$tree/$file"; then
        echo "   the canary '$cname' no longer fits $file ($script): mend it in scripts/steps.sh"
        return 1
    fi
    if ! { cmake -S "$tree" -B "$dir/canary/$cname/build" -DWANPROBE_TESTS=OFF -DWANPROBE_ROUTER_LIBS=FOUND \
        -DCMAKE_PREFIX_PATH="$PWD/$dir/router-libs/staging/usr" "$@" >"$dir/canary/$cname/build.log" 2>&1 &&
        cmake --build "$dir/canary/$cname/build" --target wanprobe >>"$dir/canary/$cname/build.log" 2>&1; }; then
        echo "   the canary '$cname' did not build (all output: $dir/canary/$cname/build.log)"
        return 1
    fi
}

# The step's own tests on a canary probe, rows RE: they must fail, and
# one of the checker's reports must hold TEXT. "seen", or "blind" and why.
canary_seen() { # dir, name, rows, text, what
    local dir=$1 cname=$2 rows=$3 text=$4 what=$5
    if WANPROBE_E2E_PROBE="$PWD/$dir/canary/$cname/build/wanprobe" tests "$dir" "canary-$cname.log" -R "$rows" \
        >/dev/null; then
        echo "   blind: the canary probe with $what passed $rows (all output: $dir/canary-$cname.log)"
        return 1
    fi
    if ! grep -q -r -F "$text" "$dir/canary/$cname/reports"; then
        echo "   blind: the canary probe with $what failed $rows, but no report says \"$text\" ($dir/canary-$cname.log)"
        return 1
    fi
    echo "   canary seen: $what reported (\"$text\")"
}

# The sanitizers, after their canary: a write one byte past one of the
# probe's own stack buffers, on a row whose value fills it.
sanitizer_tests() {
    build build-asan -DCMAKE_BUILD_TYPE=Debug -DWANPROBE_SANITIZE=ON || return 1
    canary_probe build-asan stack-overflow src/wan_protocol.cpp \
        's/copyOptionValue(ptr.o, wanType, sizeof wanType);/copyOptionValue(ptr.o, wanType, sizeof wanType + 1);/' \
        -DCMAKE_BUILD_TYPE=Debug -DWANPROBE_SANITIZE=ON || return 1
    ASAN_OPTIONS=log_path=$PWD/build-asan/canary/stack-overflow/reports/asan \
        canary_seen build-asan stack-overflow '^e2e\.Probe/Table\.Answer/long_wan_type_wan22( |$)' \
        "AddressSanitizer: stack-buffer-overflow" "a write one byte past a stack buffer" || return 1
    tests build-asan test.log
}

# valgrind's memcheck: its findings, and blocks of the libraries left
# possibly lost (libuci holds its elements by pointers into their middle)
# or definitely lost, are failures; a library's own blocks made outside
# the probe's calls (in its constructors, through the loader) are not.
valgrind_wrapper="valgrind -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite,possible"
valgrind_wrapper="$valgrind_wrapper --suppressions=$PWD/tests/valgrind/outside-the-probe.supp"

# memcheck, after its canaries: a read of an uninitialised byte, and a
# configuration context never given back to the library.
valgrind_tests() {
    canary_probe build uninitialised src/wan_protocol.cpp 's/memset(wanType, 0, sizeof wanType);//' \
        -DCMAKE_BUILD_TYPE=MinSizeRel || return 1
    canary_probe build never-freed src/wan_protocol.cpp \
        '/copyOptionValue(ptr.o, wanType, sizeof wanType);/{n;s/uci_free_context(ctx);/(void)ctx;/;}' \
        -DCMAKE_BUILD_TYPE=MinSizeRel || return 1
    for c in "uninitialised|option_missing_wan22|uninitialised value|a read of an uninitialised byte" \
        "never-freed|dslite_wan26|are possibly lost|a configuration context never freed"; do
        IFS='|' read -r cname row text what <<<"$c"
        WANPROBE_E2E_WRAPPER="$valgrind_wrapper --log-file=$PWD/build/canary/$cname/reports/valgrind-%p" \
            canary_seen build "$cname" "^e2e\\.Probe/Table\\.Answer/$row( |\$)" "$text" "$what" || return 1
    done
    WANPROBE_E2E_WRAPPER=$valgrind_wrapper tests build valgrind.log -R '^e2e\.'
}

fuzz() {
    mkdir -p build-fuzz
    echo "   building the fuzz targets with clang ..."
    CC=clang CXX=clang++ cmake -S . -B build-fuzz -DWANPROBE_FUZZ=ON -DWANPROBE_TESTS=OFF -DWANPROBE_WERROR=ON \
        -DCMAKE_BUILD_TYPE=Debug >build-fuzz/configure.log 2>&1 || { tail -20 build-fuzz/configure.log; return 1; }
    cmake --build build-fuzz -j "$J" --target fuzz_frames fuzz_reply fuzz_config fuzz_scenario >build-fuzz/build.log 2>&1 ||
        { grep -E 'error' build-fuzz/build.log | head -30; return 1; }
    ok=0
    secs=${WANPROBE_FUZZ_SECONDS:-20}
    for t in frames reply config scenario; do
        echo "   fuzz_$t for $secs s ..."
        work=$(mktemp -d "build-fuzz/corpus-$t.XXXXXX")
        # the scenario reader's corpus: the committed scenarios and captures
        corpus=("tests/fuzz/corpus/$t" "tests/fuzz/regressions/$t")
        [ "$t" = scenario ] && corpus=(sim/scenarios sim/scenarios/captured "tests/fuzz/regressions/$t")
        # new inputs go to the scratch folder; the committed corpus and regressions are only read
        if build-fuzz/tests/fuzz/"fuzz_$t" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
            -artifact_prefix="build-fuzz/crash-$t-" "$work" "${corpus[@]}" >"build-fuzz/$t.log" 2>&1; then
            echo "   fuzz_$t: $(grep -E '^Done' "build-fuzz/$t.log")"
        else
            echo "   fuzz_$t found a fault (all output: build-fuzz/$t.log):"
            grep -E -m 20 'ERROR|SUMMARY|#[0-9]+ 0x|artifact' "build-fuzz/$t.log"
            ok=1
        fi
        rm -rf "$work"
    done
    # the masking's property on generated files from a seed of this run's
    # (the host build's test; about 40 files a second)
    seed=$(date +%s)
    echo "   the masking's property: $((secs * 40)) generated files from seed $seed ..."
    if WANPROBE_MASK_SEED=$seed WANPROBE_MASK_FILES=$((secs * 40)) build/tests/mask_rule_test \
        --gtest_filter=MaskRule.HoldsOnGeneratedFiles >build-fuzz/masking.log 2>&1; then
        echo "   the masking's property held"
    else
        echo "   the masking's property failed (all output: build-fuzz/masking.log); put the file it names in"
        echo "   tests/fuzz/regressions/masking/ as NAME.conf and NAME.changes:"
        grep -m 3 -E '^file ' build-fuzz/masking.log
        ok=1
    fi
    return "$ok"
}

# The mutation tester's own test (a whole run is no step: it takes long).
mutate_self_test() {
    echo "   a mutant the table kills, a known equivalent, an unlisted survivor (its own copy of the tree) ..."
    tests/mutate/mutate_check.sh build/mutate-check
}

cross_e2e() { # arch triple probe log
    WANPROBE_E2E_PROBE="$3" WANPROBE_E2E_DRIVER="$PWD/build-$1/sim/libwanprobe-fakedrv.so" \
        WANPROBE_E2E_EMULATOR="qemu-$1 -L /usr/$2" tests build "$4" -R '^e2e\.'
}

# The probe, the router's libraries and the driver built against musl, run
# natively by the glibc daemon, runner and tests.
musl_tests() {
    if ! command -v musl-gcc >/dev/null; then
        lacks musl-tools
    fi
    build_preset musl build-musl || return 1
    if ! grep -q 'strlcpy from the C library;' build-musl/configure.log ||
        nm build-musl/wanprobe | grep -v ' U ' | grep -q strlcpy; then
        echo "   the probe does not take strlcpy from musl"
        return 1
    fi
    echo "   build-musl/wanprobe: $(describe build-musl/wanprobe), strlcpy from musl"
    needed=$(tests/toolchain/check_needed.sh build-musl/wanprobe OFF) || { echo "$needed"; return 1; }
    echo "   $needed"
    WANPROBE_E2E_PROBE="$PWD/build-musl/wanprobe" WANPROBE_E2E_DRIVER="$PWD/build-musl/sim/libwanprobe-fakedrv.so" \
        WANPROBE_E2E_LIBC=musl tests build e2e-musl.log -R '^e2e\.'
}

# A 32-bit probe, the router's libraries and the driver, run natively on this 64-bit
# kernel: the code only a 32-bit probe runs, against the kernels the
# simulated driver plays.
i386_tests() {
    if ! command -v i686-linux-gnu-g++ >/dev/null; then
        lacks g++-i686-linux-gnu
    fi
    build_preset i686 build-i686 || return 1
    echo "   build-i686/wanprobe: $(describe build-i686/wanprobe)"
    WANPROBE_E2E_PROBE="$PWD/build-i686/wanprobe" WANPROBE_E2E_DRIVER="$PWD/build-i686/sim/libwanprobe-fakedrv.so" \
        tests build e2e-i686.log -R '^e2e\.'
}

# How to get what a skipped step lacks; with the install asked for, what
# is still missing is the install list's fault, not the user's.
how_to_get() { # what [its Debian packages]
    if [ "${CI:-}" = true ] || [ "${WANPROBE_CROSS:-}" = 1 ]; then
        echo "   ($1 is not in the list that CI=true and WANPROBE_CROSS=1 install, in scripts/test: a fault of the test command)"
    else
        echo "   (CI=true or WANPROBE_CROSS=1 installs ${2:+it: }$1${2:+; or: sudo apt-get install $2})"
    fi
}

# A step that cannot run here: what it lacks, how to get it, status 3.
lacks() { # packages
    echo "   skipped: needs $1"
    how_to_get "$1" "$1"
    return 3
}

describe() { # binary: class, byte order, machine
    readelf -h "$1" | awk -F: '/Class|Data|Machine/ { gsub(/^ +/, "", $2); printf "%s%s", sep, $2; sep = ", " } END { print "" }'
}

cross_tests() { # arch triple
    arch=$1 triple=$2
    if ! command -v "$triple-g++" >/dev/null || ! command -v "qemu-$arch" >/dev/null; then
        lacks "g++-$triple qemu-user"
    fi
    toolchain=$PWD/cmake/toolchain-$triple.cmake
    build_preset "$arch" "build-$arch" || return 1
    echo "   build-$arch/wanprobe: $(describe "build-$arch/wanprobe")"
    cross_e2e "$arch" "$triple" "$PWD/build-$arch/wanprobe" "e2e-$arch.log" || return 1

    # as with a router SDK: those libraries in a root that the toolchain searches
    root=$PWD/build-$arch/router-libs/staging
    rm -rf "build-$arch-sdk" && mkdir -p "build-$arch-sdk"
    echo "   the same libraries found in the toolchain's root build-$arch/router-libs/staging ..."
    build "build-$arch-sdk/probe" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_FIND_ROOT_PATH="$root" \
        -DWANPROBE_ROUTER_LIBS=FOUND -DWANPROBE_TESTS=OFF -DCMAKE_BUILD_TYPE=MinSizeRel || return 1
    needed=$(tests/toolchain/check_needed.sh "build-$arch-sdk/probe/wanprobe" OFF) || { echo "$needed"; return 1; }
    echo "   $needed"
    echo "   the README's compiler line with $triple-g++, against the same root:"
    CXX=$triple-g++ CC=$triple-gcc tests/toolchain/sdk_line.sh "$root/usr" "$PWD/build-$arch-sdk/line" || return 1
    cross_e2e "$arch" "$triple" "$PWD/build-$arch-sdk/probe/wanprobe" "e2e-$arch-sdk.log"
}

# The README's quick start and loop on a fresh Debian root of this
# machine's release, kept in the user's cache; skipped where that cannot
# be made or entered (not root, no debootstrap, no mirror, no overlay).
fresh_machine() {
    tests/cli/fresh_machine.sh build/fresh-machine
}

docs_commands() {
    # the virtual router's commands in a work folder of their own, not the
    # machines', which one run at a time may use
    WANPROBE_VM_WORK=$PWD/build-vm-docs python3 tests/cli/doc_commands.py
}

# One machine of the virtual router, in a work folder of its own, so that
# machines run at once as CTest's tests; they share the cache.
vrouter_machine() { # machine
    WANPROBE_VM_WORK=$PWD/build-vm/steps/$1 vrouter/vrouter "$1"
    rc=$?
    [ "$rc" = 3 ] && how_to_get "the tool named above"
    return "$rc"
}

vrouter_cache() {
    echo "   the cache: two runs at once, killed runs, loosened entries (x86-6.1, about 3 minutes) ..."
    if ! command -v qemu-system-x86_64 >/dev/null; then
        lacks qemu-system-x86
    fi
    tests/cli/vrouter_cache.sh build-vm-cache
}

case $(type -t "${1:-}") in
function) ;;
*)
    echo "steps: no step function '${1:-}'" >&2
    exit 2
    ;;
esac
echo "== $name: $*"
"$@"
rc=$?
if [ $rc = 3 ]; then
    case " ${WANPROBE_NAMED_STEPS:-} " in *" $name "* | *" ${name%%.*} "*)
        echo "   $name was asked for by name, so a skip is a failure: it needs what the line above names"
        rc=1
        ;;
    esac
fi
exit $rc
