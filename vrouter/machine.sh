# SPDX-License-Identifier: ISC
# shellcheck shell=bash
# One machine: what goes into it (probes, module, init, initramfs, the
# scenarios' rows), its boot, and the comparison of its answers.
# Sourced by vrouter/vrouter after its settings, which it reads.

# The line a build of the tree's own code that fails ends with: the tree's
# fault, which the cache's test tells apart from its own.
build_failed="a build this run needs failed, not the run itself:"

# --- what goes into the machine -------------------------------------------
triple_of() { # toolchain file -> target triple ("" native)
    [ "$1" = - ] && return 0
    sed -n 's/^set(WANPROBE_CROSS_TRIPLE \(.*\))$/\1/p' "$top/cmake/$1"
}

# Where a probe is built: alone, or with the bus daemon for its processor.
probe_dir() { # probe [daemon]
    echo "$work/probe-$1${2:+-daemon}"
}

# The probe linked statically with the router's libraries inside; given json-c, the
# scripted bus daemon for the same processor too, and the router's own
# ubusd with the object server where they build. Machines that run at
# once and share a probe build it once, one after the other.
build_probe() { # probe [json-c-include json-c-library]
    local b
    b=$(probe_dir "$1" "${2:+daemon}")
    mkdir -p "$b"
    with_lock "$b.lock" "the $1 probe's build by another machine" build_probe_in "$b" "$@"
}

build_probe_in() { # folder probe [json-c-include json-c-library]
    local b=$1 p=$2 tc args targets=(wanprobe)
    shift
    tc=$(probe_field "$p" 2)
    args=(-DCMAKE_BUILD_TYPE=MinSizeRel -DWANPROBE_ROUTER_LIBS=SOURCES -DWANPROBE_WERROR=ON -DCMAKE_EXE_LINKER_FLAGS=-static)
    [ "$tc" != - ] && args+=(-DCMAKE_TOOLCHAIN_FILE="$top/cmake/$tc")
    if [ $# = 3 ]; then
        args+=(-DWANPROBE_TARGET_ONLY=OFF -DWANPROBE_TESTS=ON -DJSONC_INCLUDE_DIR="$2" -DJSONC_LIBRARY="$3")
        targets+=(wanprobe-scripted-ubusd)
    else
        args+=(-DWANPROBE_TARGET_ONLY=ON)
    fi
    say "building the $p probe$([ $# = 3 ] && echo ' and the bus daemon') (static) ..."
    mkdir -p "$b"
    # the object server where the router's daemon built beside the libraries
    { cmake -S "$top" -B "$b" "${args[@]}" &&
        { [ $# != 3 ] || [ ! -x "$b/router-libs/staging/usr/sbin/ubusd" ] || targets+=(wanprobe-objectd); } &&
        cmake --build "$b" -j "$jobs" --target "${targets[@]}"; } >"$b/build.log" 2>&1 || {
        tail -20 "$b/build.log"
        say "$build_failed the $p probe (all output: $b/build.log)"
        return 1
    }
}

# The reference driver against the kernel's headers, by its build system,
# in the folder given.
build_module() { # result folder kernel-headers kernel-arch cross-prefix -> result: the module
    local -n module_out=$1
    local src=$2 hdr=$3 karch=$4 cross=$5 log=$2.log newer=()
    rm -rf "$src" && mkdir -p "$src"
    cp "$top/driver/wanprobe_drv.c" "$top/driver/Makefile" "$src/" || return 1
    # Debian 11's headers ask for a gcc 10 that Debian 12 has not: gcc 12
    # builds them. Kernels built with a newer gcc: their function alignment
    # by the older option, and no BTF, which this pahole cannot make for them
    grep -q '^CONFIG_CC_HAS_MIN_FUNCTION_ALIGNMENT=y' "$hdr/include/config/auto.conf" 2>/dev/null &&
        ! echo 'int x;' | "${cross}gcc" -fmin-function-alignment=8 -x c -c -o /dev/null - 2>/dev/null &&
        newer=(CONFIG_CC_HAS_MIN_FUNCTION_ALIGNMENT= CONFIG_DEBUG_INFO_BTF_MODULES=)
    make -C "$hdr" M="$src" ARCH="$karch" CROSS_COMPILE="$cross" CC="${cross}gcc" "${newer[@]}" modules \
        >"$log" 2>&1 || {
        tail -20 "$log"
        return 1
    }
    if grep -i 'warning' "$log"; then
        fail "the module built with warnings ($log)" || return 1
    fi
    # shellcheck disable=SC2034 # the caller's variable, by name
    module_out=$src/wanprobe_drv.ko
}

# The host build's scenario command, the simulated router's reader.
build_scenario_command() {
    mkdir -p "$work/host"
    { cmake -S "$top" -B "$work/host" -DCMAKE_BUILD_TYPE=MinSizeRel -DWANPROBE_TESTS=ON &&
        cmake --build "$work/host" -j "$jobs" --target wanprobe-scenario; } >"$work/host/build.log" 2>&1 || {
        tail -20 "$work/host/build.log"
        say "$build_failed the scenario reader (all output: $work/host/build.log)"
        return 1
    }
}

# The init and a trivial program to set the probes' cost beside, both
# static, for the machine's processor.
build_init() { # compiler root log
    {
        "$1" -static -Os -Wall -Wextra -Werror -o "$2/init" "$here/init.c" &&
            echo 'int main(void) { return 0; }' | "$1" -static -Os -x c -o "$2/bin/trivial" -
    } >"$3" 2>&1 || {
        cat "$3"
        return 1
    }
}

# The machine's initramfs, made from the folder root, with the guest's
# scenarios.
initramfs() { # root initrd compiler module probes...
    local r=$1 initrd=$2 cc=$3 module=$4 p d
    shift 4
    rm -rf "$r" && mkdir -p "$r"/{bin,dev,proc,sys,tmp,etc/config,var/run,vm}
    build_init "$cc" "$r" "$r.init.log" || return 1
    cp "$module" "$r/vm/"
    d=$(probe_dir "$1" daemon)
    cp "$d/sim/wanprobe-scripted-ubusd" "$d/wanprobe" "$r/bin/" && mv "$r/bin/wanprobe" "$r/bin/wanprobe-$1" || return 1
    if [ -x "$d/router-libs/staging/usr/sbin/ubusd" ] && [ -x "$d/sim/wanprobe-objectd" ]; then
        cp "$d/router-libs/staging/usr/sbin/ubusd" "$d/sim/wanprobe-objectd" "$r/bin/" || return 1
        # the daemon looks up each client's user and group by its id
        echo 'root:x:0:0:root:/:/bin/init' >"$r/etc/passwd"
        echo 'root:x:0:' >"$r/etc/group"
    fi
    for p in "${@:2}"; do cp "$(probe_dir "$p")/wanprobe" "$r/bin/wanprobe-$p" || return 1; done
    echo "$@" >"$r/vm/probes"
    cp -a "$guest/." "$r/vm/"
    (cd "$r" && find . | cpio -o -H newc --quiet | gzip -1) >"$initrd"
}

# The scenarios a real kernel can play, each with what it says, as the
# simulated router's reader gives it: its files, its driver's interfaces as
# the module's parameters, the rows "SCENARIO IFNAME" for the guest, and
# "SCENARIO IFNAME WORD [STANDARD-ERROR]" for the comparison in the file
# expected. Those that only the simulated router can play are named.
guest_scenarios() { # folder expected
    local vm=$1 expected=$2 file name only lines left=""
    rm -rf "$vm" && mkdir -p "$vm" || return 1
    : >"$vm/rows"
    : >"$expected"
    for file in "$top"/sim/scenarios/*.scn "$top"/sim/scenarios/captured/*.scn; do
        name=${file#"$top/sim/scenarios/"}
        name=${name%.scn}
        name=${name//\//-}
        only=$("$scenario" simulated-only "$file") || return 1
        if [ -n "$only" ]; then
            left="$left${left:+; }$name ($only)"
            continue
        fi
        cp "$file" "$vm/$name.scn"
        "$scenario" files "$file" "$vm/$name" || return 1
        "$scenario" daemon "$file" >"$vm/$name/daemon" || return 1
        "$scenario" driver "$file" | awk '{ n = n s $1; w = w s $2; e = e s $3; s = "," }
            END { if (n != "") printf "names=%s words=%s errors=%s\n", n, w, e }' >"$vm/$name/driver.args"
        lines=$("$scenario" expect "$file") || return 1
        printf '%s\n' "$lines" | awk -v s="$name" 'NF { print s, $1 }' >>"$vm/rows"
        printf '%s\n' "$lines" | awk -v s="$name" 'NF { print s, $0 }' >>"$expected"
    done
    [ -z "$left" ] || say "left out, as only the simulated router plays them: $left"
}

# What a run cost in the guest, as its kernel counted: the median peak
# resident memory and time of each probe's runs and of the trivial program's,
# on the console and in $work/costs.txt.
costs() { # machine console probes...
    local m=$1 txt=$2 p line
    shift 2
    line=$(for p in "$@" trivial; do
        awk -v p="$p" '$1 == "wanprobe-cost" && $2 == p { kib[++n] = $3; us[n] = $4 }
            function median(a, n,    i, j, t) {
                for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
                return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
            }
            END { if (n) printf "%s %d KiB %.1f ms; ", p, median(kib, n), median(us, n) / 1000 }' "$txt"
    done)
    say "$m: peak memory and time of a run (medians): ${line%; }"
    with_lock "$work/costs.lock" "the costs file" record_cost "$m" "${line%; }"
}

record_cost() { # machine line
    sed -i "/^$1 /d" "$work/costs.txt" 2>/dev/null
    printf '%s %s\n' "$1" "$2" >>"$work/costs.txt"
}

# --- one machine ------------------------------------------------------------
# Builds what goes into the machine, in its folder: its kernel, its probes,
# the module and the initramfs.
prepare_machine() { # result machine release arch flavour kernel-arch module-cross probes...
    # -> result[version image initrd]
    local -n prepared=$1
    local m=$2 rel=$3 arch=$4 flavour=$5 karch=$6 cross=${7:+$7-} dir=$work/$2 tc initcc p module
    local -A kernel jsonc
    shift 7
    tc=$(probe_field "$1" 2)
    initcc=$(triple_of "$tc")
    case $flavour in
    source:*)
        # no Debian kernel for it, and no user space either
        build_kernel kernel "$rel" "${flavour#source:}" "$karch" "$cross" && build_jsonc jsonc "$tc" || return 1
        ;;
    *)
        fetch_kernel kernel "$rel" "$arch" "$flavour" &&
            fetch_jsonc jsonc "$(probe_field "$1" 3)" "$initcc" || return 1
        ;;
    esac
    build_probe "$1" "${jsonc[include]}" "${jsonc[library]}" || return 1
    for p in "${@:2}"; do build_probe "$p" || return 1; done
    build_module module "$dir/driver" "${kernel[headers]}" "$karch" "$cross" || return 1
    initramfs "$dir/root" "$dir/initrd.gz" "${initcc:+$initcc-}gcc" "$module" "$@" || return 1
    # shellcheck disable=SC2034 # the caller's variable, by name
    prepared=([version]="${kernel[version]}" [image]="${kernel[image]}" [initrd]="$dir/initrd.gz")
}

# Boots the machine; its console, without carriage returns, in LOG.txt.
boot() { # what log kernel-arch console kernel-image initrd qemu...
    local what=$1 log=$2 karch=$3 console=$4 kimg=$5 initrd=$6 accel=tcg qrc
    shift 6
    [ "$karch" = x86 ] && [ "$(uname -m)" = x86_64 ] && [ "${WANPROBE_VM_ACCEL:-}" = kvm ] && accel=kvm
    say "booting $what, $accel ..."
    # in the run's own process group, so that stopping the run stops qemu
    timeout --foreground 120 "$@" -accel "$accel" -m 256 -nographic -no-reboot -monitor none -serial stdio \
        -kernel "$kimg" -initrd "$initrd" -append "console=$console panic=-1 quiet" </dev/null >"$log" 2>&1
    qrc=$?
    tr -d '\r' <"$log" >"$log.txt"
    return $qrc
}

run_machine() { # machine
    local m=$1 rel arch flavour karch bits modcross console probes qemu plist t0 secs qrc txt boot_s release rc counts
    local daemon
    local -A machine
    read -r _ rel arch flavour karch bits modcross console probes qemu <<<"$(machine_row "$m")"
    IFS=, read -r -a plist <<<"$probes"
    [ "$modcross" = - ] && modcross=""
    mkdir -p "$work/$m"
    prepare_machine machine "$m" "$rel" "$arch" "$flavour" "$karch" "$modcross" "${plist[@]}" || return 1
    if [ "$prepare_only" = 1 ]; then
        say "$m: prepared (kernel ${machine[version]}, $work/$m)"
        return 0
    fi
    t0=$(date +%s.%N)
    # shellcheck disable=SC2086 # the qemu command line, word by word
    boot "$m: kernel ${machine[version]}" "$work/$m/console.log" "$karch" "$console" "${machine[image]}" "${machine[initrd]}" $qemu
    qrc=$?
    secs=$(echo "$(date +%s.%N) $t0" | awk '{ printf "%.1f", $1 - $2 }')
    txt=$work/$m/console.log.txt
    if ! grep -q '^wanprobe-vm: done' "$txt"; then
        fail "$m did not finish (qemu exit status $qrc after $secs s); the console's last lines ($work/$m/console.log):" || true
        tail -15 "$txt" | sed 's/^/     | /' >&2
        return 1
    fi
    boot_s=$(sed -n 's/.*wanprobe-vm: up after \(.*\) s$/\1/p' "$txt")
    release=$(sed -n 's/^wanprobe-vm: kernel \([^ ]*\) .*/\1/p' "$txt")
    if grep -q '^wanprobe-vm: driver not' "$txt" || ! grep -q '^wanprobe-vm: driver loaded' "$txt"; then
        fail "$m: the driver did not load:" || true
        grep '^wanprobe-vm: driver not' "$txt" | head -5 >&2
        return 1
    fi
    counts=$(compare "$m" "$txt" "$answers" "$release" "$bits" "${plist[@]}")
    rc=$?
    daemon=$(sed -n 's/^wanprobe-vm: bus daemon \(.*\)$/\1/p' "$txt")
    case $daemon in
    router) daemon="the router's ubusd, scripted where a scenario says so" ;;
    *) daemon="the scripted daemon only (no router's ubusd built for it)" ;;
    esac
    say "$m: kernel $release up after ${boot_s:-?} s, whole run $secs s, $counts rows as expected, on $daemon"
    costs "$m" "$txt" "${plist[@]}"
    return $rc
}

# Each row's answer, exit status and standard error against what the
# scenarios expect; "OK of N" on standard output, each miss on standard error.
compare() { # machine console expected release kernel-bits probes...
    local m=$1 txt=$2 expected=$3 release=$4 kbits=$5 ok=0 n=0 series p pbits broken s iface want werr wst got gst gword gerr
    shift 5
    series=$(echo "$release" | awk -F. '{ printf "%d%03d", $1, $2 }')
    for p in "$@"; do
        pbits=$(probe_field "$p" 4)
        broken=0
        [ "$kbits" = 64 ] && [ "$pbits" = 32 ] && [ "$series" -lt "$compat_fixed" ] && broken=1
        while read -r s iface want werr; do
            n=$((n + 1))
            if [ "$broken" = 1 ] && [ "$want" != error ]; then
                want=error werr=$lost
            fi
            wst=${exit_status[$want]}
            got=$(grep -m1 "^wanprobe-row $p $s $iface " "$txt")
            read -r _ _ _ _ gst gword gerr <<<"$got"
            if [ "${gword:-}" = "$want" ] && [ "${gst:-}" = "$wst" ] && [ "${gerr:-}" = "$werr" ]; then
                ok=$((ok + 1))
            else
                [ -n "$got" ] && got="$gword ($gst)${gerr:+ \"$gerr\"}"
                echo "   $m $p $s $iface: expected $want ($wst)${werr:+ \"$werr\"}, got ${got:-no answer}" >&2
            fi
        done <"$expected"
    done
    echo "$ok of $n"
    [ "$ok" = "$n" ]
}
