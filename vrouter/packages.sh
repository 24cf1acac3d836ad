# SPDX-License-Identifier: ISC
# shellcheck shell=bash
# Debian's packages through a private apt configuration, unpacked into
# the cache's entries: the kernels and json-c.
# Sourced by vrouter/vrouter after its settings, which it reads.

# --- Debian packages, fetched with a private apt configuration -------------
# The machine's apt stays untouched: own source list, lists and cache, one
# folder for each release, processor and kind (bin or src), used by one run
# at a time.
apt_in() { # release arch bin|src command args...: the command under that configuration
    local d=$cache/apt/$1-$2 arch=$2 opts
    [ "$3" = src ] && d=$d-src
    opts=(-o "Dir::Etc::SourceList=$d/sources.list" -o Dir::Etc::SourceParts=/dev/null
        -o "Dir::State=$d/state" -o "Dir::State::status=$d/state/status" -o "Dir::Cache=$d/cache"
        -o "APT::Architecture=$arch" -o "APT::Architectures::=$arch" -o Acquire::Languages=none
        -o Debug::NoLocking=1 -o APT::Sandbox::User=root
        # indexes kept compressed and no binary caches: 100 MiB less per
        # release and processor where the machine's apt keeps them
        -o Acquire::GzipIndexes=true -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache=)
    # the lists' folder and its locks are this user's alone, or made again;
    # each release's lists are checked in their turn
    mine_or_gone "$cache/apt" "the package lists" -maxdepth 1 ! \( -type d ! -path "$cache/apt" \) || return 1
    mkdir -p "$cache/apt" && chmod 755 "$cache/apt" || return 1
    with_lock "$d.lock" "another run, which is using the package lists of $1 $2" apt_locked "$d" "$1" "$3" "${opts[@]}" -- "${@:4}"
}
apt_locked() { # folder release bin|src apt-options... -- command args...
    local d=$1 rel=$2 kind=$3 opts=()
    shift 3
    while [ "$1" != -- ]; do
        opts+=("$1")
        shift
    done
    shift
    apt_update "$d" "$rel" "$kind" "${opts[@]}" >&2 || return 1
    "$1" "${opts[@]}" "${@:2}"
}

# The indexes of a day ago at most: the mirror drops superseded kernels.
# Lists an earlier run fetched are used only from a folder that is this
# user's alone, fetched from the source list written here.
apt_update() { # folder release bin|src apt-options...
    local d=$1 rel=$2 deb=deb mirror sources
    [ "$3" = src ] && deb='deb-src'
    shift 3
    # the mirror the machine's own sources name, and no other
    mirror=$(grep -rhE '^[[:space:]]*(URIs:|deb )' /etc/apt/sources.list /etc/apt/sources.list.d 2>/dev/null |
        grep -oE 'https?://[^ ]+/debian/?( |$)' | head -1 | tr -d ' ')
    [ -n "$mirror" ] || fail "the machine's apt sources (/etc/apt/sources.list, /etc/apt/sources.list.d) name no Debian mirror to fetch kernels from" || return 1
    mirror=${mirror%/}
    # the release and its point updates; the security archive's pool was
    # seen to lack packages that its index names
    sources=$(printf '%s %s %s main\n%s %s %s-updates main' "$deb" "$mirror" "$rel" "$deb" "$mirror" "$rel")
    mine_or_gone "$d" "the package lists of ${d##*/}" || return 1
    if [ -e "$d" ] && [ "$(cat "$d/sources.list" 2>/dev/null)" != "$sources" ]; then
        say "the package lists of ${d##*/}: made again, as their source list is not the one written here"
        rm -rf "$d" || return 1
    fi
    [ -n "$(find "$d/updated" -mmin -1440 2>/dev/null)" ] && return 0
    mkdir -p "$d/state/lists/partial" "$d/cache/archives/partial" || return 1
    : >"$d/state/status"
    printf '%s\n' "$sources" >"$d/sources.list"
    apt-get "$@" -qq update >"$d/update.log" 2>&1 || {
        tail -5 "$d/update.log"
        return 1
    }
    touch "$d/updated"
}

# the package that a metapackage depends on, matching a pattern
dependency() { # release arch package pattern
    local deps
    deps=$(apt_in "$1" "$2" bin apt-cache depends "$3") || return 1
    awk -v pat="$4" '$1 ~ /Depends:/ && $2 ~ pat { print $2; exit }' <<<"$deps"
}

# A package's files, unpacked into a fresh folder of their own: a link that
# leads out of it refuses the package, and an absolute one, which would name
# the machine's own folders, is not kept (Debian's headers have two, in
# lib/modules, that nothing here reads).
unpack_deb() { # deb folder [pattern...]
    local deb=$1 into=$2 link
    shift 2
    rm -rf "$into" && mkdir -p "$into" || return 1
    if [ $# = 0 ]; then
        dpkg-deb -x "$deb" "$into" || return 1
    else
        dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$into" --wildcards "$@" || return 1
    fi
    while IFS= read -r -d '' link; do
        case $(readlink "$link") in
        /*) rm -f "$link" ;;
        esac
    done < <(find "$into" -type l -print0)
    links_inside "$into" || fail "$(basename "$deb"): not unpacked"
}

# Downloads a package into the entry's own folder, checks it against the
# SHA-256 that Debian's signed index gives, unpacks it into a folder of its
# own and merges it into a folder of the entry; only the paths given (tar
# patterns) when there are any. The package and its checksum go to the
# entry's .packages, for its seal. The .deb file does not stay.
unpack() { # entry-folder release arch folder package [pattern...]
    local e=$1 rel=$2 arch=$3 into=$4 pkg=$5 dl=$1/.download deb want got
    shift 5
    rm -rf "$dl" && mkdir -p "$dl" "$into" || return 1
    (cd "$dl" && apt_in "$rel" "$arch" bin apt-get -qq download "$pkg" >"$dl/download.log" 2>&1) || {
        tail -5 "$dl/download.log"
        return 1
    }
    want=$(apt_in "$rel" "$arch" bin apt-cache show --no-all-versions "$pkg" | awk '$1 == "SHA256:" { print $2; exit }')
    for deb in "$dl"/*.deb; do
        [ -e "$deb" ] || fail "no package $pkg was downloaded" || return 1
        got=$(sha256sum <"$deb" | cut -d' ' -f1)
        [ -n "$want" ] && [ "$got" = "$want" ] ||
            fail "$(basename "$deb"): SHA-256 $got, not the ${want:-none} of Debian's index" || return 1
        du -k "$deb" | awk '{ print $1 }' >>"$work/downloaded-kib"
        unpack_deb "$deb" "$dl/unpacked" "$@" || return 1
        cp -a "$dl/unpacked/." "$into/" || return 1
        printf 'package %s %s\n' "$(basename "$deb")" "$got" >>"$e/.packages"
        rm -rf "$dl/unpacked" "$deb"
    done
}

# A kernel: its image, its headers, their common part and the build
# machine's own kbuild tools of the same version.
fetch_kernel() { # result release arch flavour -> result[version headers image]
    local -n fetched=$1
    local rel=$2 arch=$3 flavour=$4 kdir=$cache/kernel-$2-$4 kver
    cache_entry "$kdir" "the $rel $flavour kernel" fetch_kernel_packages "$rel" "$arch" "$flavour" || return 1
    kver=$(sealed_value "$kdir")
    # shellcheck disable=SC2034 # the caller's variable, by name
    fetched=([version]="$kver" [headers]="$kdir/root/usr/src/linux-headers-$kver-$flavour"
        [image]="$(find "$kdir/image/boot" -name 'vmlinu*' | head -1)")
}

fetch_kernel_packages() { # release arch flavour folder entry
    local rel=$1 arch=$2 flavour=$3 kdir=$4 image kver series host kbuild
    image=$(dependency "$rel" "$arch" "linux-image-$flavour" '^linux-image-')
    [ -n "$image" ] || fail "no kernel image linux-image-$flavour in Debian $rel for $arch" || return 1
    kver=${image#linux-image-}
    kver=${kver%-"$flavour"}
    kver=${kver%-unsigned}
    say "kernel $kver-$flavour (Debian $rel, $arch): image, headers, kbuild ..."
    unpack "$kdir" "$rel" "$arch" "$kdir/image" "$image" './boot/vmlinu*' || return 1
    unpack "$kdir" "$rel" "$arch" "$kdir/root" "linux-headers-$kver-$flavour" || return 1
    unpack "$kdir" "$rel" "$arch" "$kdir/root" "linux-headers-$kver-common" || return 1
    series=$(echo "$kver" | cut -d. -f1,2)
    host=$(dpkg --print-architecture)
    # named by the series before Debian 13, by the whole version since
    kbuild=linux-kbuild-$kver
    apt_in "$rel" "$host" bin apt-cache show "$kbuild" >/dev/null 2>&1 || kbuild=linux-kbuild-$series
    unpack "$kdir" "$rel" "$host" "$kdir/root" "$kbuild" || return 1
    # the headers name /usr/src absolutely
    sed -i "s#/usr/src/#$kdir/root/usr/src/#g" "$kdir/root/usr/src/linux-headers-$kver-$flavour/Makefile"
    newer_libc "$kdir" "$rel" "$host" || return 1
    (cd "$kdir" && find image/boot -name 'vmlinu*' | head -1) >"$kdir/.needs"
    echo "root/usr/src/linux-headers-$kver-$flavour/Makefile" >>"$kdir/.needs"
    echo "$kver" >"$kdir/.value"
}

# The options of a kernel built here, over its board's defconfig:
# big-endian, and what the boot needs (an initramfs, devtmpfs); its own
# modules are left out, as they only cost build time.
readonly built_options=(--enable CPU_BIG_ENDIAN --disable CPU_LITTLE_ENDIAN --enable DEVTMPFS --enable BLK_DEV_INITRD
    --enable RD_GZIP)

# A kernel built from Debian's own source package, for a processor Debian
# has no kernel package for; built once and kept, keyed by the source
# package's version and the options.
build_kernel() { # result release defconfig kernel-arch cross-prefix -> result[version headers image]
    local -n built=$1
    local rel=$2 defconfig=$3 karch=$4 cross=$5 host srcpkg version key kdir
    host=$(dpkg --print-architecture)
    srcpkg=$(apt_in "$rel" "$host" bin apt-cache search --names-only '^linux-source-[0-9.]+$' |
        awk '{ print $1 }' | sort -V | tail -1)
    [ -n "$srcpkg" ] || fail "no kernel source package in Debian $rel" || return 1
    version=$(apt_in "$rel" "$host" bin apt-cache show --no-all-versions "$srcpkg" | awk '$1 == "Version:" { print $2; exit }')
    # the source, the options and this recipe
    key=$(printf '%s %s %s %s\n%s\n' "$srcpkg" "$version" "$karch" "$defconfig" "${built_options[*]}" |
        cat - <(declare -f compile_kernel kmake) | sha256sum | cut -c1-16)
    kdir=$cache/kernel-built-$karch-$key
    cache_entry "$kdir" "the $karch kernel built from $srcpkg $version" \
        compile_kernel "$rel" "$host" "$srcpkg" "$version" "$defconfig" "$karch" "$cross" || return 1
    # shellcheck disable=SC2034 # the caller's variable, by name
    built=([version]="$(sealed_value "$kdir")" [headers]="$kdir/obj" [image]="$kdir/obj/vmlinux")
}

# The source package's kernel, built in the folder's obj.
compile_kernel() { # release host-arch source-package version defconfig kernel-arch cross-prefix folder entry
    local rel=$1 host=$2 srcpkg=$3 version=$4 defconfig=$5 karch=$6 cross=$7 kdir=$8 src log
    log=$work/logs/$(basename "$9").log
    say "kernel from $srcpkg $version ($karch, $defconfig), built once and kept (a few minutes; $log) ..."
    unpack "$kdir" "$rel" "$host" "$kdir/deb" "$srcpkg" || return 1
    tar -xJf "$kdir"/deb/usr/src/linux-source-*.tar.xz -C "$kdir" || return 1
    rm -rf "$kdir/deb"
    src=$(find "$kdir" -maxdepth 1 -type d -name 'linux-source-*' | head -1)
    mkdir -p "$work/logs"
    {
        kmake "$src" "$kdir/obj" "$karch" "$cross" "$defconfig" &&
            "$src/scripts/config" --file "$kdir/obj/.config" "${built_options[@]}" &&
            sed -i 's/^\(CONFIG_[A-Za-z0-9_]*\)=m$/# \1 is not set/' "$kdir/obj/.config" &&
            kmake "$src" "$kdir/obj" "$karch" "$cross" olddefconfig &&
            kmake "$src" "$kdir/obj" "$karch" "$cross" -j "$jobs" vmlinux modules
    } >"$log" 2>&1 || {
        tail -20 "$log"
        return 1
    }
    # what a module build needs stays (1.6 GiB less): the configuration, the
    # generated headers, the host tools, Module.symvers and the image, and
    # of the source its Makefiles, scripts and headers
    find "$kdir/obj" \( -name '*.o' -o -name '.*.cmd' -o -name '.*.o.d' -o -name '.tmp_vmlinux*' \) \
        -not -path "$kdir/obj/scripts/*" -delete
    (cd "$src" && find . -mindepth 1 -maxdepth 1 -not -name Makefile -not -name scripts -not -name include \
        -not -name arch -not -name Kbuild -not -name Kconfig -not -name COPYING -exec rm -rf {} + &&
        find arch -mindepth 1 -maxdepth 1 -not -name "$karch" -not -name Kconfig -exec rm -rf {} +)
    printf '%s\n' obj/vmlinux obj/Makefile >"$kdir/.needs"
    cp "$kdir/obj/include/config/kernel.release" "$kdir/.value"
}
kmake() { # source object-folder kernel-arch cross-prefix make-args...
    make -C "$1" O="$2" ARCH="$3" CROSS_COMPILE="$4" "${@:5}"
}

# Kbuild tools made for a newer C library than this machine's run under
# that release's own, unpacked beside them and used through its loader,
# never installed.
newer_libc() { # kernel-folder release host-arch
    local kdir=$1 have tools=() t need loader libdir
    have=$(ldd --version 2>/dev/null | awk 'NR == 1 { print $NF }')
    while IFS= read -r t; do
        need=$(strings -a "$t" | grep -o '^GLIBC_2\.[0-9]*$' | sed 's/GLIBC_//' | sort -V | tail -1)
        [ -n "$need" ] && [ "$(printf '%s\n%s\n' "$need" "$have" | sort -V | tail -1)" != "$have" ] && tools+=("$t")
    done < <(find "$kdir/root/usr/lib" -type f -perm -u+x -exec sh -c 'head -c 4 "$1" | grep -q ELF' _ {} \; -print)
    [ ${#tools[@]} = 0 ] && return 0
    say "its kbuild tools need a newer C library than ${have}: Debian $2's, unpacked beside them"
    unpack "$kdir" "$2" "$3" "$kdir/libc" libc6 || return 1
    loader=$(find "$kdir/libc" -name 'ld-linux*.so*' | head -1)
    libdir=$(dirname "$(find "$kdir/libc" -name 'libc.so.6' | head -1)")
    [ -n "$loader" ] && [ -n "$libdir" ] || fail "no loader in Debian $2's libc6" || return 1
    for t in "${tools[@]}"; do
        mv "$t" "$t.real"
        # shellcheck disable=SC2016 # $0 and $@ are the wrapper's own
        printf '#!/bin/sh\nexec "%s" --library-path "%s:/usr/lib/%s:/lib/%s" "$0.real" "$@"\n' \
            "$loader" "$libdir" "$(gcc -dumpmachine)" "$(gcc -dumpmachine)" >"$t"
        chmod +x "$t"
    done
}

# Packages unpacked into an entry, whole.
unpack_entry() { # release arch package [pattern...] folder entry
    local args=("$@") n=$#
    local into=${args[n - 2]}
    unpack "$into" "$1" "$2" "$into" "${args[@]:2:n-4}" && echo whole >"$into/.value"
}

# json-c for a processor Debian has no packages for: from Debian's source
# package, built with the probe's toolchain file, kept once whole.
build_jsonc() { # result toolchain-file -> result[include library]
    local -n built_jsonc=$1
    local into=$cache/json-c-built-${2%.cmake}
    # shellcheck disable=SC2034 # the caller's variable, by name
    built_jsonc=([include]="$into/root/include" [library]="$into/root/lib/libjson-c.a")
    cache_entry "$into" "json-c for $2" compile_jsonc "$2"
}
compile_jsonc() { # toolchain-file folder entry
    local into=$2 log
    mkdir -p "$work/logs" "$into/src"
    log=$work/logs/$(basename "$3").log
    {
        (cd "$into/src" && apt_in bookworm "$(dpkg --print-architecture)" src apt-get -qq source --download-only json-c) &&
            (cd "$into/src" && sha256sum ./*.dsc ./*.tar.*) | awk '{ print "package " substr($2, 3) " " $1 }' >"$into/.packages" &&
            tar -xzf "$into"/src/json-c_*.orig.tar.gz -C "$into/src" &&
            cmake -S "$(find "$into/src" -mindepth 1 -maxdepth 1 -type d | head -1)" -B "$into/build" \
                -DCMAKE_TOOLCHAIN_FILE="$top/cmake/$1" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF \
                -DBUILD_STATIC_LIBS=ON -DBUILD_TESTING=OFF -DBUILD_APPS=OFF -DDISABLE_WERROR=ON \
                -DCMAKE_INSTALL_PREFIX="$into/root" -DCMAKE_INSTALL_LIBDIR=lib &&
            cmake --build "$into/build" -j "$jobs" && cmake --install "$into/build"
    } >"$log" 2>&1 || {
        tail -10 "$log"
        return 1
    }
    rm -rf "$into/src" "$into/build"
    printf '%s\n' root/lib/libjson-c.a root/include/json-c/json.h >"$into/.needs"
    echo built >"$into/.value"
}

# json-c from Debian's packages: the machine's own, or another processor's.
fetch_jsonc() { # result arch triple -> result[include library]
    local -n fetched_jsonc=$1
    local d=$cache/json-c-$2
    if [ "$2" = "$(dpkg --print-architecture)" ]; then
        fetched_jsonc=([include]=/usr/include [library]="/usr/lib/$(gcc -dumpmachine)/libjson-c.a")
    else
        fetched_jsonc=([include]="$d/usr/include" [library]="$d/usr/lib/$3/libjson-c.a")
        cache_entry "$d" "json-c for $2" unpack_entry bookworm "$2" libjson-c-dev './usr/include/*' './usr/lib/*.a' ||
            return 1
    fi
    [ -e "${fetched_jsonc[library]}" ] || fail "no ${fetched_jsonc[library]}"
}
